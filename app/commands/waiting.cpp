// Rows whose subsystem is not part of the program yet. Each answers, after reading its
// arguments as the real row will, a sentence that says what is missing; the family that brings
// the subsystem registers its rows after these and replaces them.
#include "app/commands/dispatcher.hpp"

#include <string_view>

namespace zorv_lib::commands {

namespace {

constexpr std::string_view PlayerMissing = "the media player is not part of this version of Zorv yet";
constexpr std::string_view GrabberMissing = "the site grabber is not part of this version of Zorv yet";
constexpr std::string_view ToolsMissing = "yt-dlp management is not part of this version of Zorv yet";
constexpr std::string_view IntegrationMissing = "browser integration is not part of this version of Zorv yet";

// One argument to read before the sentence: its key and how to read it.
enum class Kind { id, u32, text, any, object };
struct Key {
    std::string_view name;
    Kind kind;
};

zorv::Expected<void> read_keys(Args const& args, std::initializer_list<Key> keys)
{
    for (auto const& key : keys) {
        std::string const name{key.name};
        switch (key.kind) {
        case Kind::id:
            if (auto v = args.required<std::uint64_t>(name); !v) return zorv::unexpected(v.error());
            break;
        case Kind::u32:
            if (auto v = args.required<std::uint32_t>(name); !v) return zorv::unexpected(v.error());
            break;
        case Kind::text:
            if (auto v = args.required<std::string>(name); !v) return zorv::unexpected(v.error());
            break;
        case Kind::any:
            if (auto v = args.required<json::Value>(name); !v) return zorv::unexpected(v.error());
            break;
        case Kind::object:
            if (auto v = args.required<json::Value, json::AnyObject>(name); !v) return zorv::unexpected(v.error());
            break;
        }
    }
    return {};
}

void plain_waiting(Table& table, std::string name, std::string_view sentence, std::initializer_list<Key> keys)
{
    std::vector<Key> const held{keys};
    table.plain(std::move(name), [sentence, held](Call const& call) -> Answer {
        for (auto const& key : held) {
            if (auto read = read_keys(call.args, {key}); !read) return fail(read.error());
        }
        return fail(std::string{sentence});
    });
}

void async_waiting(Table& table, std::string name, std::string_view sentence, std::initializer_list<Key> keys)
{
    std::vector<Key> const held{keys};
    table.async(std::move(name), [sentence, held](Call call) -> rt::Task<Answer> {
        for (auto const& key : held) {
            if (auto read = read_keys(call.args, {key}); !read) co_return fail(read.error());
        }
        co_return fail(std::string{sentence});
    });
}

}  // namespace

void register_waiting_commands(Table& table)
{
    // The media player.
    async_waiting(table, "play_download", PlayerMissing, {{"id", Kind::id}});
    async_waiting(table, "play_info", PlayerMissing, {{"id", Kind::id}});
    plain_waiting(table, "play_status", PlayerMissing, {{"id", Kind::id}});
    async_waiting(table, "play_probe", PlayerMissing, {{"id", Kind::id}});
    async_waiting(table, "play_remux", PlayerMissing, {{"id", Kind::id}, {"request", Kind::object}});
    plain_waiting(table, "play_subtitles", PlayerMissing,
                  {{"id", Kind::id}, {"run", Kind::id}, {"stream", Kind::u32}, {"from", Kind::id}});
    async_waiting(table, "play_with", PlayerMissing, {{"id", Kind::id}, {"appPath", Kind::text}});
    plain_waiting(table, "media_players", PlayerMissing, {});

    // The site grabber.
    plain_waiting(table, "grabber_start", GrabberMissing, {{"project", Kind::object}});
    // Stopping a run that does not exist is no failure.
    table.plain("grabber_stop", [](Call const& call) -> Answer {
        if (auto id = call.args.required<std::uint64_t>("id"); !id) return fail(id.error());
        return null_answer();
    });
    // No run exists without the grabber.
    table.plain("grabber_state", [](Call const& call) -> Answer {
        if (auto id = call.args.required<std::uint64_t>("id"); !id) return fail(id.error());
        return fail("no such grabber run");
    });
    plain_waiting(table, "grabber_save_project", GrabberMissing, {{"path", Kind::text}, {"project", Kind::object}});
    plain_waiting(table, "grabber_load_project", GrabberMissing, {{"path", Kind::text}});

    // yt-dlp.
    async_waiting(table, "tool_status", ToolsMissing, {});
    async_waiting(table, "install_tool", ToolsMissing, {});
    async_waiting(table, "update_tool", ToolsMissing, {});

    // Browser integration.
    plain_waiting(table, "install_integration", IntegrationMissing, {});
}

}  // namespace zorv_lib::commands
