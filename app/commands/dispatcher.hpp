// The command dispatcher: the one door through which the pages call the back end. Each call is
// looked up by its exact command name, its arguments are read in the row's order with the strict
// JSON reader, the body runs, and exactly one answer goes back: JSON text on success, one English
// sentence on failure.
//
//   auto context = std::make_shared<commands::Context>();
//   context->use_opened(opened);               // what the bodies may reach: the manager's faces, ...
//   commands::Dispatcher dispatcher{context};  // every family registered
//   shell::Shell shell{dispatcher.shell_handler(), ...};
//
// A family of commands registers its rows from its own file (docs/commands.md). A body answers a
// typed value (`zorv::Expected<T>`: a record, a list of them, a number, a flag or a text, void for
// null) and the table writes its JSON text, so the answer the page gets and the answer the page's
// copy of the commands declares come from the one type:
//
//   void register_queue_commands(Table& table)
//   {
//       table.plain("list_queues", [](Call const&, NoArgs, Queues& list) -> zorv::Expected<std::vector<Queue>> { ... });
//       table.blocking("delete_queue", [](Call const&, QueueIdArgs const& a, Queues& list) -> zorv::Expected<void> {
//           ...
//           return null_answer();
//       });
//       table.async("delete_completed", [](Call, NoArgs, std::shared_ptr<Runs> runs) -> rt::Task<zorv::Expected<std::uint64_t>> { ... });
//   }
//
// Plain rows run on the calling thread (the window thread) to the end and only read memory.
// Blocking rows run the same kind of body on the blocking pool; asynchronous rows run as a task
// on the context's runtime. Both return to the shell at once; the answer follows later.
// A body never throws on purpose: an escaping exception is answered with its text.
#pragma once

#include "app/shell/updater.hpp"
#include "core/adds/probe.hpp"
#include "core/base/json.hpp"
#include "core/base/rt.hpp"
#include "core/manager/faces.hpp"
#include "platform/desktop/web_window.hpp"
#include "platform/expected.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zorv_core::adds {
class Intake;
class RefreshTarget;
}  // namespace zorv_core::adds
namespace zorv_core::opening {
struct Opened;
}
namespace zorv_core::status {
class Service;
}
namespace zorv_core::settings {
class Snapshot;
}
namespace zorv_core::queues {
class Queues;
}
namespace zorv_core::importexport {
class PendingLinkLists;
}
namespace zorv_core::play {
class PlayServer;
}
namespace zorv_platform {
class Opener;
}

namespace zorv_lib::commands {

namespace json = zorv_core::json;
namespace rt = zorv_core::rt;

// ---------------------------------------------------------------------------------------------
// Answers.

// The JSON text of a success, or the sentence of a failure: what goes back to the page. Bodies do
// not write it; the table writes it from the value they answer.
using Answer = zorv::Expected<std::string>;
// Takes the one answer of a call. Any thread, exactly once.
using Reply = std::function<void(Answer)>;

// The failure of a body, whatever it answers on success.
inline zorv::Unexpected<std::string> fail(std::string sentence) { return zorv::unexpected(std::move(sentence)); }
// The success of a body that answers null.
inline zorv::Expected<void> null_answer() { return {}; }
// A value as the body's answer.
template <class T>
zorv::Expected<std::decay_t<T>> answer(T&& value)
{
    return std::forward<T>(value);
}

// The text of a T that the code keeping the T writes from it and keeps current itself, shared
// with every reader: for a record too large to be written again on each call or event. A grabber
// run's state is one; its list of files only grows, and reading it back to write it again would
// cost a large run tens of milliseconds per event. Answered and sent as it stands.
template <class T>
struct KeptText {
    std::shared_ptr<std::string const> text;  // never null
};

// ---------------------------------------------------------------------------------------------
// Arguments.

// The payload of one call and its strict readers. Reading a key follows one set of rules for
// every command, so the sentences are the same everywhere:
//   - a byte body: refused, naming the command and the key, because only JSON carries keys;
//   - a required key missing: "command {command} missing required key {key}";
//   - a value that does not fit, a key given twice in the object, or text that is not JSON:
//     "invalid args `{key}` for command `{command}`: {the reader's refusal}";
//   - an optional key missing or null: none;
//   - keys that no argument reads are ignored.
// A payload that is JSON but not an object (the shell sends "null" for a call without arguments)
// holds no keys. Values are read from their own text, so records refuse repeated names and
// integers keep their exact kind (u64 and u32 refuse negatives, fractions and strings).
class Args {
public:
    // From the JSON text of the call's arguments.
    static Args from_json(std::string command, std::string text);
    // From the raw byte body of a call (the dropped files).
    static Args from_bytes(std::string command, std::vector<std::uint8_t> body);

    std::string const& command() const { return command_; }
    bool is_bytes() const { return bytes_.has_value(); }
    // The byte body; empty for a JSON payload.
    std::span<std::uint8_t const> bytes() const;
    // The JSON text as the page sent it; empty for a byte body.
    std::string const& text() const { return text_; }

    // A key that must be there. `C` names a codec when the type's own rules do not fit.
    template <class T, class C = json::Codec<T>>
    zorv::Expected<T> required(std::string_view key) const
    {
        auto slice = find(key, true);
        if (!slice) return zorv::unexpected(std::move(slice.error()));
        T out{};
        if (auto error = read_slice<T, C>(**slice, out)) return zorv::unexpected(invalid(key, *error));
        return out;
    }

    // A key that may be left out or null.
    template <class T, class C = json::Codec<T>>
    zorv::Expected<std::optional<T>> optional(std::string_view key) const
    {
        auto slice = find(key, false);
        if (!slice) return zorv::unexpected(std::move(slice.error()));
        if (!*slice || is_null(**slice)) return std::optional<T>{};
        T out{};
        if (auto error = read_slice<T, C>(**slice, out)) return zorv::unexpected(invalid(key, *error));
        return std::optional<T>{std::move(out)};
    }

    // The arguments of a described record, read key by key in the description's order: a
    // std::optional member may be left out or null, every other one is required. The first
    // refusal is the answer, in the words of `required` and `optional`.
    template <json::Described A>
    zorv::Expected<A> record() const
    {
        static constexpr auto Desc = json_record(json::Tag<A>{});
        A out{};
        for (auto const& member : Desc.members) {
            bool const may_leave_out = leaves_out(member);
            auto slice = find(member.name, !may_leave_out);
            if (!slice) return zorv::unexpected(std::move(slice.error()));
            if (!*slice || (may_leave_out && is_null(**slice))) continue;
            json::Reader reader{**slice};
            if (!member.read(reader, out) || !reader.finish()) {
                return zorv::unexpected(invalid(member.name, reader.error()));
            }
        }
        return out;
    }

    // The sentence for a value that does not fit.
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    struct Member {
        std::string key;
        std::size_t begin = 0;
        std::size_t end = 0;
        bool repeated = false;
    };

    // The value's text for `key`; none when missing. Fails on a byte body, on a missing required
    // key, on a repeated key and on a payload that is not JSON.
    zorv::Expected<std::optional<std::string_view>> find(std::string_view key, bool required) const;
    static bool is_null(std::string_view value);

    // Whether a member is a std::optional: the only members whose empty value is written as null
    // (free JSON arguments are json::Box, whose empty value is an object).
    template <class A>
    static bool leaves_out(json::Member<A> const& member)
    {
        std::string text;
        json::Writer writer{text};
        member.write(writer, A{});
        return text == "null";
    }

    template <class T, class C>
    static std::optional<std::string> read_slice(std::string_view value, T& out)
    {
        json::Reader reader{value};
        if (!C::read(reader, out) || !reader.finish()) return reader.error();
        return std::nullopt;
    }

    std::string command_;
    std::string text_;
    std::optional<std::vector<std::uint8_t>> bytes_;
    std::vector<Member> members_;
    std::optional<std::string> syntax_error_;  // the payload was not JSON
};

// ---------------------------------------------------------------------------------------------
// What bodies may reach besides their arguments.

// The window side of the program as the commands see it. The shell implements it on the desktop;
// tests put a recording fake in. Every function is called on the main thread (asynchronous
// bodies get there through `Context::on_main`).
class Desktop {
public:
    virtual ~Desktop() = default;

    // "Quit Zorv": sends the main window to the tray when the desktop shows one (`tray`, the answer
    // of tray_present asked beforehand; downloads and the back end carry on), else ends the
    // program; `confirmed` when the user already agreed to stop the running downloads.
    virtual void quit_app(bool confirmed, bool tray) = 0;
    // Whether the desktop shows a tray: a question to the session bus that may wait half a
    // second, so asked on the blocking pool, never on the main thread.
    virtual bool tray_present() = 0;
    // Lets the hidden main window's page go.
    virtual void release_main_window() = 0;
    // The main window's page shows a question (true) or no longer shows one (false): while it
    // does, the main window stays in front of every other window of the program with the focus.
    virtual void main_question(bool open) = 0;
    // Opens, or brings forward, the window of `kind` (of download `id` for a per-download one).
    virtual zorv::Expected<void> open_window(std::string const& kind, std::optional<std::uint64_t> id) = 0;
    // Closes the window with that label; a label without a window is no failure.
    virtual zorv::Expected<void> close_window(std::string const& label) = 0;
    // Runs a script in the window with that label; false when there is no such window.
    virtual bool eval_in_window(std::string const& label, std::string const& script) = 0;
    // Takes the interface language: its table, the tray menu, the current language.
    virtual void set_ui_language(std::string const& code) = 0;
    // The clipboard's text; none when it holds no text.
    virtual std::optional<std::string> clipboard_text() = 0;
    // Plays the file when one is given and it plays, else the kind's system sound. It looks at the
    // file and may preroll it for seconds: any thread but the main one.
    virtual void play_sound(std::string const& kind, std::optional<std::string> const& file) = 0;
};

// The updater's two slots that commands read: the update the last check found, and the stop
// signal of a running update download. The updater fills them; the commands only look and take.
struct UpdaterSlots {
    std::mutex mutex;
    // The stored update; none when no update is known.
    std::optional<updater::UpdateInfo> pending;
    // Sends the stop signal to the running update download; true when it was still listening.
    // Empty while no download runs. Taken out (emptied) by the one who sends.
    std::function<bool()> cancel;
    // Set while an update is being installed.
    std::atomic<bool> installing{false};
    // One check (the answer is the found update's record or null) and the install, once the
    // updater runs; empty until then, and the two commands answer that the updater is missing.
    std::function<rt::Task<zorv::Expected<std::optional<updater::UpdateInfo>>>()> check;
    std::function<rt::Task<zorv::Expected<void>>()> install;
};

// Everything the bodies may reach besides their arguments. Filled while the program is assembled,
// before the first window exists; a member that is empty has no subsystem behind it yet, and the
// bodies that need it answer a sentence saying so. Lives as long as the dispatcher.
struct Context {
    // The download manager's faces, once it is open (`use_faces`); each keeps it alive.
    std::shared_ptr<zorv_core::manager::EventSink const> events;
    std::shared_ptr<zorv_core::manager::SettingsInForce const> settings_in_force;
    std::shared_ptr<zorv_core::clock::Clock const> clock;
    std::shared_ptr<zorv_core::manager::DownloadReads const> downloads;
    std::shared_ptr<zorv_core::manager::Downloads> records;
    std::shared_ptr<zorv_core::manager::PlayerSession> player_session;
    std::shared_ptr<zorv_core::store::NamedTexts> texts;
    std::shared_ptr<zorv_core::store::SegmentReader> segments;
    std::shared_ptr<zorv_core::manager::Runs> runs;
    // Valid while any of the manager's faces is held.
    zorv_core::manager::SourceContext sources{};
    std::shared_ptr<zorv_core::manager::BrowserRegistry> browsers;
    std::shared_ptr<zorv_core::media::tools::ToolHost> tools;
    std::shared_ptr<zorv_core::grabber_task::GrabberRuns> grabber;
    // What the opening put together beside the manager; none until it opened.
    std::shared_ptr<zorv_core::queues::Queues> queues;
    std::shared_ptr<zorv_core::status::Service> service;
    std::shared_ptr<zorv_core::adds::Intake> intake;
    std::shared_ptr<zorv_core::adds::RefreshTarget> refresh;
    // The settings in force; when null, the manager's (`manager_settings`).
    zorv_core::settings::Snapshot* settings = nullptr;
    zorv_core::settings::Snapshot* manager_settings = nullptr;
    std::shared_ptr<Desktop> desktop;
    // Opens downloads' files and folders and starts programs on them; none: the desktop's own.
    std::shared_ptr<zorv_platform::Opener> opener;
    // Where imported links become a pending link list; none: the manager's pending link lists.
    std::shared_ptr<zorv_core::importexport::PendingLinkLists> link_lists;
    std::shared_ptr<UpdaterSlots> updater;
    // The media modules the probes of added addresses read streams and video pages with; filled
    // when the manager opens. Empty members answer that the module is not there.
    zorv_core::adds::MediaProbes media{};
    // The player's state (its play sessions, ready table and loopback server), one per program,
    // made beside the manager; null until then.
    std::shared_ptr<zorv_core::play::PlayServer> player;
    // The program's data folder ($XDG_DATA_HOME/zorv).
    std::filesystem::path data_dir;
    // What set-up found beside the program: the browsers' host program and the shipped extension
    // files; none when missing.
    std::optional<std::filesystem::path> host_program;
    std::optional<std::filesystem::path> extension_source;
    std::string version;
    // What this build can do: update itself (it has an update key) and send usage reports (it has
    // a report address). The pages offer neither the update check nor the statistics prompt without.
    bool can_update = false;
    bool sends_usage_reports = false;
    // Where asynchronous rows run; none: they answer that the program is still starting.
    std::optional<rt::RuntimeHandle> runtime;
    // Runs work on the main thread at its next turn. Empty: on the calling thread (tests).
    std::function<void(std::function<void()>)> post_to_main;
    // The value of an environment variable (the self-test mode reads ZORV_SELFTEST); tests
    // replace it. Empty: the process environment.
    std::function<std::optional<std::string>(std::string const& name)> environment;

    // Runs the asynchronous rows on `runtime` from now on. Not on one of its threads.
    void use_runtime(rt::Runtime& runtime);
    // Takes the manager's faces, for a context without the rest of the opening (tests).
    void use_faces(zorv_core::manager::Faces const& faces);
    // Takes the manager's faces and what the opening put together beside it.
    void use_opened(zorv_core::opening::Opened const& opened);
    // The settings in force, or null when neither the manager nor a snapshot is there.
    zorv_core::settings::Snapshot* settings_snapshot() const;
    std::optional<std::string> env(std::string const& name) const;
};

// The sentence of a body whose subsystem is not there yet.
inline constexpr std::string_view ManagerMissing = "the download manager is not running";

// Runs `work` on the main thread and gives its value back to the awaiting task.
template <class F>
auto on_main(Context const& context, F work) -> rt::Task<decltype(work())>
{
    using T = decltype(work());
    if (!context.post_to_main) co_return work();
    auto [tx, rx] = rt::channel<std::optional<T>>();
    auto run = [tx = std::move(tx), work = std::move(work)]() mutable { tx.send(std::optional<T>{work()}); };
    context.post_to_main(std::move(run));
    auto got = co_await rx.receive();
    if (!got || !*got) throw std::runtime_error("the window thread dropped the work");
    co_return std::move(**got);
}

// ---------------------------------------------------------------------------------------------
// Calls and rows.

struct Caller {
    std::string label;   // the calling window's label, from its web view
    bool window = true;  // false when the call does not come from a window
};

// One call as a body sees it.
struct Call {
    std::string name;
    Caller caller;
    Args args;
    std::shared_ptr<Context> context;  // never null

    Context& ctx() const { return *context; }
};

using PlainBody = std::function<Answer(Call const& call)>;
// Runs as a task; the std::function stays in the table for the program's life, so a lambda's
// captures outlive the coroutine. Take the call by value.
using AsyncBody = std::function<rt::Task<Answer>(Call call)>;

// How a row runs.
enum class RowKind {
    plain,     // on the window thread to the end; reads memory only
    blocking,  // on the blocking pool: it may wait on the disk, the store, the credential store or D-Bus
    async,     // as a task that awaits (the network, the window thread, other tasks)
};

// A row's argument record as `json::shape_of` describes it: its name, its members' JSON kinds
// ("null" for one that may be left out) or the shapes of the records they hold, and the members
// not written while empty. What the page's copy of the commands is checked against.
using ArgsShape = json::Value (*)();
// A row's answer: {"kind": a JSON kind} or a record's shape as above, with "list" (an array of
// them) and "nullable" (or null).
using AnswerShape = json::Value (*)();

struct Row {
    std::string name;
    std::variant<PlainBody, AsyncBody> body;
    RowKind kind = RowKind::plain;
    // None for a row whose body reads its own arguments and declares no record for them.
    ArgsShape args = nullptr;
    // What the body answers, from its type.
    AnswerShape answer = nullptr;
    bool is_async() const { return body.index() == 1; }
};

// The arguments of a row that takes none.
struct NoArgs {};
constexpr auto json_record(json::Tag<NoArgs>) { return json::record<NoArgs>("NoArgs"); }
// What a row whose call carries the raw bytes of a body declares as its arguments.
struct ByteBody {};
constexpr auto json_record(json::Tag<ByteBody>) { return json::record<ByteBody>("ByteBody"); }

// What a body may ask for beside its call and arguments, looked up in the context before it runs;
// when it is not there the call answers `ManagerMissing` and the body does not run.
namespace reach {
std::shared_ptr<zorv_core::manager::EventSink const> events(Context const& context);
std::shared_ptr<zorv_core::manager::SettingsInForce const> settings_in_force(Context const& context);
std::shared_ptr<zorv_core::clock::Clock const> clock(Context const& context);
std::shared_ptr<zorv_core::manager::DownloadReads const> downloads(Context const& context);
std::shared_ptr<zorv_core::manager::Downloads> records(Context const& context);
std::shared_ptr<zorv_core::manager::PlayerSession> player_session(Context const& context);
std::shared_ptr<zorv_core::store::NamedTexts> texts(Context const& context);
std::shared_ptr<zorv_core::store::SegmentReader> segments(Context const& context);
std::shared_ptr<zorv_core::manager::Runs> runs(Context const& context);
std::shared_ptr<zorv_core::media::tools::ToolHost> tools(Context const& context);
std::shared_ptr<zorv_core::grabber_task::GrabberRuns> grabber(Context const& context);
zorv_core::queues::Queues* queues(Context const& context);
zorv_core::settings::Snapshot* settings(Context const& context);
zorv_core::adds::Intake* intake(Context const& context);
zorv_core::adds::RefreshTarget* refresh(Context const& context);
std::shared_ptr<zorv_core::status::Service> service(Context const& context);
}  // namespace reach

namespace detail {

template <class F>
struct body_params : body_params<decltype(&F::operator())> {
};
template <class C, class R, class... P>
struct body_params<R (C::*)(P...) const> {
    using type = std::tuple<std::remove_cvref_t<P>...>;
    using result = R;
};
template <class R, class... P>
struct body_params<R (*)(P...)> {
    using type = std::tuple<std::remove_cvref_t<P>...>;
    using result = R;
};
template <class R, class... P>
struct body_params<R(P...)> : body_params<R (*)(P...)> {
};

// The third parameter of a body, when it has one: what it needs from the context.
template <class Tuple>
struct need_of {
    using type = void;
};
template <class C, class A, class N>
struct need_of<std::tuple<C, A, N>> {
    using type = N;
};

// The record of a body's arguments: its second parameter.
template <class Tuple>
struct args_of {
    using type = NoArgs;
};
template <class C, class A, class... N>
struct args_of<std::tuple<C, A, N...>> {
    using type = A;
};

template <class A>
json::Value args_shape()
{
    return json::shape_of<A>();
}

template <class T>
struct is_optional : std::false_type {
};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
};
template <class T>
struct is_vector : std::false_type {
};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {
};

template <class T>
struct is_kept : std::false_type {
};
template <class T>
struct is_kept<KeptText<T>> : std::true_type {
    using type = T;
};

template <class T>
json::Value answer_shape()
{
    json::Value out = json::Value::object();
    if constexpr (is_kept<T>::value) {
        out = answer_shape<typename is_kept<T>::type>();
    } else if constexpr (std::is_void_v<T>) {
        out["kind"] = "null";
    } else if constexpr (is_optional<T>::value) {
        out = answer_shape<typename T::value_type>();
        out["nullable"] = true;
    } else if constexpr (is_vector<T>::value) {
        out = answer_shape<typename T::value_type>();
        out["list"] = true;
    } else if constexpr (json::Described<T>) {
        out = args_shape<T>();
    } else if constexpr (requires { json::Codec<T>::shape(); }) {
        // A record its own codec writes and describes.
        out = json::Codec<T>::shape();
    } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
        // A record its own codec writes: its members as its empty record shows them.
        json::Value const empty = json::Codec<T>::to_value(T{});
        json::Value members = json::Value::object();
        for (auto const& [name, value] : empty.items()) members[name] = std::string{json::detail::kind_name(value)};
        out["record"] = "";
        out["members"] = std::move(members);
    } else if constexpr (std::is_same_v<T, bool>) {
        out["kind"] = "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
        out["kind"] = "number";
    } else {
        static_assert(std::is_same_v<T, std::string>, "an answer is a record, a list, a number, a flag or a text");
        out["kind"] = "string";
    }
    return out;
}

// The shape of a body's arguments: the declared record, else its second parameter's; none for a
// body of the call alone.
template <class Declared, class F>
constexpr ArgsShape shape_of()
{
    using Params = typename body_params<F>::type;
    if constexpr (!std::is_void_v<Declared>) {
        return &args_shape<Declared>;
    } else if constexpr (std::tuple_size_v<Params> == 1) {
        return nullptr;
    } else {
        return &args_shape<typename args_of<Params>::type>;
    }
}

// The value of what a body returns: `zorv::Expected<T>`, awaited in a task for an asynchronous row.
template <class R>
struct answered {
    static_assert(sizeof(R) == 0, "a body returns zorv::Expected<T>, or rt::Task<zorv::Expected<T>> for a task");
};
template <class T>
struct answered<zorv::Expected<T>> {
    using type = T;
};
template <class T>
struct answered<rt::Task<zorv::Expected<T>>> {
    using type = T;
};
template <class F>
using answered_t = typename answered<typename body_params<F>::result>::type;

// The shape of an answer or an event's payload of type T (void: null).
template <class T>
constexpr AnswerShape answer_of()
{
    return &answer_shape<T>;
}

// The page's JSON text of a body's value, written from its type as `answer_shape` describes it.
template <class T>
Answer write_answer(zorv::Expected<T>&& result)
{
    if (!result) return zorv::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>) {
        return std::string{"null"};
    } else if constexpr (is_kept<T>::value) {
        return *result->text;
    } else {
        return json::to_text(*result);
    }
}

// Looks the need up; none when the context lacks it.
template <class N>
auto find_need(Context const& context)
{
    if constexpr (std::is_same_v<N, std::shared_ptr<zorv_core::manager::EventSink const>>) {
        return reach::events(context);
    } else if constexpr (std::is_same_v<N, zorv_core::manager::EventSink>) {
        return reach::events(context).get();
    } else if constexpr (std::is_same_v<N, std::shared_ptr<zorv_core::manager::SettingsInForce const>>) {
        return reach::settings_in_force(context);
    } else if constexpr (std::is_same_v<N, zorv_core::manager::SettingsInForce>) {
        return reach::settings_in_force(context).get();
    } else if constexpr (std::is_same_v<N, std::shared_ptr<zorv_core::manager::DownloadReads const>>) {
        return reach::downloads(context);
    } else if constexpr (std::is_same_v<N, zorv_core::manager::DownloadReads>) {
        return reach::downloads(context).get();
    } else if constexpr (std::is_same_v<N, std::shared_ptr<zorv_core::manager::Downloads>>) {
        return reach::records(context);
    } else if constexpr (std::is_same_v<N, zorv_core::manager::Downloads>) {
        return reach::records(context).get();
    } else if constexpr (std::is_same_v<N, std::shared_ptr<zorv_core::manager::PlayerSession>>) {
        return reach::player_session(context);
    } else if constexpr (std::is_same_v<N, zorv_core::manager::PlayerSession>) {
        return reach::player_session(context).get();
    } else if constexpr (std::is_same_v<N, zorv_core::store::NamedTexts>) {
        return reach::texts(context).get();
    } else if constexpr (std::is_same_v<N, zorv_core::store::SegmentReader>) {
        return reach::segments(context).get();
    } else if constexpr (std::is_same_v<N, std::shared_ptr<zorv_core::manager::Runs>>) {
        return reach::runs(context);
    } else if constexpr (std::is_same_v<N, zorv_core::manager::Runs>) {
        return reach::runs(context).get();
    } else if constexpr (std::is_same_v<N, std::shared_ptr<zorv_core::media::tools::ToolHost>>) {
        return reach::tools(context);
    } else if constexpr (std::is_same_v<N, std::shared_ptr<zorv_core::grabber_task::GrabberRuns>>) {
        return reach::grabber(context);
    } else if constexpr (std::is_same_v<N, zorv_core::queues::Queues>) {
        return reach::queues(context);
    } else if constexpr (std::is_same_v<N, zorv_core::adds::Intake>) {
        return reach::intake(context);
    } else if constexpr (std::is_same_v<N, zorv_core::adds::RefreshTarget>) {
        return reach::refresh(context);
    } else if constexpr (std::is_same_v<N, std::shared_ptr<zorv_core::status::Service>>) {
        return reach::service(context);
    } else if constexpr (std::is_same_v<N, zorv_core::status::Service>) {
        return reach::service(context).get();
    } else {
        static_assert(std::is_same_v<N, zorv_core::settings::Snapshot>,
                      "a body needs one of the manager's faces, what the opening put beside it, or settings");
        return reach::settings(context);
    }
}

// The shared owner as it is, the others by reference.
template <class P>
decltype(auto) give(P& found)
{
    if constexpr (std::is_pointer_v<P>) {
        return *found;
    } else {
        return (found);
    }
}

}  // namespace detail

// The command table: name -> row. Rows are added while the dispatcher is built; a second row
// under one name replaces the first (a family that lands later takes over a placeholder).
//
// Every row is written one way: its kind, its name, and a body that takes the call, the record of
// its arguments (described by `json_record`; `NoArgs` for none) and what it needs from the context:
//
//   table.plain("list_downloads", [](Call const&, NoArgs, DownloadReads const& downloads) -> zorv::Expected<Rows> {...});
//   table.blocking("pause_downloads", [](Call const&, IdsArgs const& a, Runs& runs) -> zorv::Expected<void> {...});
//   table.async("redownload", [](Call call, IdArgs a, std::shared_ptr<Runs> runs) -> rt::Task<zorv::Expected<void>> {...});
//
// The arguments are read key by key in the order of their description, with the strict readers of
// `Args` and their sentences; a std::optional member is a key that may be left out or null, any
// other member is required. The need (the third parameter, when there is one) is one of the
// manager's faces (`DownloadReads const&`, `Runs&`, `EventSink const&` or `SettingsInForce const&`,
// shared pointers to them for a task,
// `std::shared_ptr<ToolHost>`, `std::shared_ptr<GrabberRuns>`), `Queues&`, `Intake&`,
// `RefreshTarget&`, `Service&` (`std::shared_ptr<Service>` for a task) or `Snapshot&`; without it
// the call answers `ManagerMissing`. A body of the call
// alone reads its own arguments (tests, and a row that must look at its caller first); such a
// row names the record it reads as `Declared`, so that the page's copy of the commands still sees
// its arguments. What the body answers is the T of the `zorv::Expected<T>` it returns (a
// described record or one its codec writes, a std::vector or std::optional of one, a number,
// flag or text, a `KeptText` of one; void for null): the table writes the value's JSON text, and
// the page's copy of the commands is written from the same type.
class Table {
public:
    template <class Declared = void, class F>
    void plain(std::string name, F body)
    {
        add(std::move(name), RowKind::plain, PlainBody{bind_plain(std::move(body))}, detail::shape_of<Declared, F>(),
            detail::answer_of<detail::answered_t<F>>());
    }

    template <class Declared = void, class F>
    void blocking(std::string name, F body)
    {
        auto run = bind_plain(std::move(body));
        AsyncBody on_pool = [run = std::move(run)](Call call) -> rt::Task<Answer> {
            auto job = [&run, call = std::move(call)] { return run(call); };
            co_return co_await rt::blocking(std::move(job));
        };
        add(std::move(name), RowKind::blocking, std::move(on_pool), detail::shape_of<Declared, F>(),
            detail::answer_of<detail::answered_t<F>>());
    }

    template <class Declared = void, class F>
    void async(std::string name, F body)
    {
        add(std::move(name), RowKind::async, AsyncBody{bind_async(std::move(body))}, detail::shape_of<Declared, F>(),
            detail::answer_of<detail::answered_t<F>>());
    }

    Row const* find(std::string_view name) const;
    std::size_t size() const { return rows_.size(); }
    std::vector<std::string> names() const;

private:
    void add(std::string name, RowKind kind, std::variant<PlainBody, AsyncBody> body, ArgsShape args,
             AnswerShape answer);

    template <class F>
    static PlainBody bind_plain(F body)
    {
        using Params = typename detail::body_params<F>::type;
        using A = typename detail::args_of<Params>::type;
        if constexpr (std::tuple_size_v<Params> == 1) {
            return [body = std::move(body)](Call const& call) -> Answer { return detail::write_answer(body(call)); };
        } else {
            using N = typename detail::need_of<Params>::type;
            return [body = std::move(body)](Call const& call) -> Answer {
                auto args = call.args.template record<A>();
                if (!args) return fail(std::move(args.error()));
                if constexpr (std::is_void_v<N>) {
                    return detail::write_answer(body(call, *args));
                } else {
                    auto need = detail::find_need<N>(call.ctx());
                    if (!need) return fail(std::string{ManagerMissing});
                    return detail::write_answer(body(call, *args, detail::give(need)));
                }
            };
        }
    }

    template <class F>
    static AsyncBody bind_async(F body)
    {
        using Params = typename detail::body_params<F>::type;
        using A = typename detail::args_of<Params>::type;
        if constexpr (std::tuple_size_v<Params> == 1) {
            return [body = std::move(body)](Call call) -> rt::Task<Answer> {
                auto run = body(std::move(call));
                co_return detail::write_answer(co_await std::move(run));
            };
        } else {
            using N = typename detail::need_of<Params>::type;
            return [body = std::move(body)](Call call) -> rt::Task<Answer> {
                auto args = call.args.template record<A>();
                if (!args) co_return fail(std::move(args.error()));
                if constexpr (std::is_void_v<N>) {
                    auto run = body(std::move(call), std::move(*args));
                    co_return detail::write_answer(co_await std::move(run));
                } else {
                    auto need = detail::find_need<N>(call.ctx());
                    if (!need) co_return fail(std::string{ManagerMissing});
                    auto run = body(std::move(call), std::move(*args), detail::give(need));
                    co_return detail::write_answer(co_await std::move(run));
                }
            };
        }
    }

    std::map<std::string, Row, std::less<>> rows_;
};

// One row per family, each in its own file under app/commands/.
void register_settings_commands(Table& table);     // settings.cpp
void register_queue_commands(Table& table);        // queues.cpp
void register_app_commands(Table& table);          // app.cpp: application, windows, files, sound
void register_selftest_commands(Table& table);     // selftest.cpp
void register_service_commands(Table& table);      // service.cpp: updates, service lock
void register_grabber_commands(Table& table);      // grabber.cpp: the site grabber's runs and project files
void register_download_commands(Table& table);     // downloads*.cpp
void register_add_commands(Table& table);          // adds*.cpp: probes, pending additions, adding
void register_integration_commands(Table& table);  // integration.cpp: the browser integration
void register_tool_commands(Table& table);         // tools.cpp: yt-dlp's status, install and update
void register_player_commands(Table& table);       // player.cpp: playing downloads, in the window or outside
// Every family above; families.cpp.
void register_all(Table& table);

// The 89 command names the front end may call, in the order of their areas.
std::span<std::string_view const> command_names();

// ---------------------------------------------------------------------------------------------
// The dispatcher.

struct Payload {
    std::variant<std::string, std::vector<std::uint8_t>> data{std::string{"null"}};
};

class Dispatcher {
public:
    // Registers every family.
    explicit Dispatcher(std::shared_ptr<Context> context);
    // With a table built by the caller (tests register single families or fakes).
    Dispatcher(std::shared_ptr<Context> context, Table table);

    // Runs the call: false for an unknown name (the caller answers "Command {name} not found"),
    // true otherwise, with the answer sent through `reply` now (plain) or later (asynchronous).
    bool invoke(std::string name, Caller caller, Payload payload, Reply reply) const;

    // The shell's command handler: a call with JSON arguments, an unknown name answered with
    // "Command {name} not found".
    std::function<void(zorv_platform::desktop::CommandCall, zorv_platform::desktop::Reply)> shell_handler() const;

    Table const& table() const { return table_; }
    Context& context() const { return *context_; }

private:
    std::shared_ptr<Context> context_;
    Table table_;
};

// Runs a call to its end on the calling thread, waiting for an asynchronous row's task: for
// tests, and for callers outside the runtime. Unknown names answer "Command {name} not found".
Answer call_and_wait(Dispatcher const& dispatcher, std::string name, std::string args_json, Caller caller = {});

}  // namespace zorv_lib::commands
