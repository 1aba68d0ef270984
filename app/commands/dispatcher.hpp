// The command dispatcher: the one door through which the pages call the back end. Each call is
// looked up by its exact command name, its arguments are read in the row's order with the strict
// JSON reader, the body runs, and exactly one answer goes back: JSON text on success, one English
// sentence on failure.
//
//   auto faces = std::make_shared<commands::Registry>();
//   faces->put_each(opened.faces);             // what the bodies may name: the manager's faces, ...
//   commands::Dispatcher dispatcher{faces};    // every family registered
//   shell::Shell shell{dispatcher.shell_handler(), ...};
//
// A family of commands registers its rows from its own file (docs/commands.md). A body answers a
// typed value (`zorv::Expected<T>`: a record, a list of them, a number, a flag or a text, void for
// null) and the table writes its JSON text, so the answer the page gets and the answer the page's
// copy of the commands declares come from the one type:
//
//   void register_queue_commands(Table& table)
//   {
//       table.plain("list_queues", [](Call const&, NoArgs, Queues const& list) -> zorv::Expected<std::vector<Queue>> { ... });
//       table.blocking("delete_queue", [](Call const&, QueueIdArgs const& a, Queues& list) -> zorv::Expected<void> {
//           ...
//           return null_answer();
//       });
//       table.async("delete_completed", [](Call, NoArgs, std::shared_ptr<DownloadEdits> edits) -> rt::Task<zorv::Expected<std::uint64_t>> { ... });
//   }
//
// Plain rows run on the calling thread (the window thread) to the end and only read memory.
// Blocking rows run the same kind of body on the blocking pool; asynchronous rows run as a task
// on the runtime the registry holds. Both return to the shell at once; the answer follows later.
// A body never throws on purpose: an escaping exception is answered with its text.
#pragma once

#include "app/commands/faces.hpp"
#include "app/commands/registry.hpp"
#include "core/base/json.hpp"
#include "core/base/rt.hpp"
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

namespace zorv_core::play {
class PlayServer;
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
// What bodies may reach besides their arguments: the faces they name, resolved from the registry
// (registry.hpp) before they run. The program's own faces are in faces.hpp.

// Where asynchronous and blocking rows run: filed once the runtime runs, before which they answer
// "Zorv is still starting". Not on one of its threads.
void use_runtime(Registry& faces, rt::Runtime& runtime);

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
};

// A row as the dispatcher runs it: the body bound to the faces it names, which it finds in the
// registry.
using PlainBody = std::function<Answer(Call const& call, Registry const& faces)>;
// Runs as a task; the std::function stays in the table for the program's life, so a lambda's
// captures outlive the coroutine. It holds the faces it found until its body is over.
using AsyncBody = std::function<rt::Task<Answer>(Call call, std::shared_ptr<Registry const> faces)>;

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

namespace detail {

template <class F>
struct body_params : body_params<decltype(&F::operator())> {
};
// The parameters of a body: `type` without references and qualifiers (the call and the record of
// the arguments), `declared` as written (the faces keep their const).
template <class C, class R, class... P>
struct body_params<R (C::*)(P...) const> {
    using type = std::tuple<std::remove_cvref_t<P>...>;
    using declared = std::tuple<P...>;
    using result = R;
};
template <class R, class... P>
struct body_params<R (*)(P...)> {
    using type = std::tuple<std::remove_cvref_t<P>...>;
    using declared = std::tuple<P...>;
    using result = R;
};
template <class R, class... P>
struct body_params<R(P...)> : body_params<R (*)(P...)> {
};

// The parameters of a body after its call and arguments: the faces it names.
template <class Tuple>
struct named_faces {
    using type = std::tuple<>;
};
template <class C, class A, class... N>
struct named_faces<std::tuple<C, A, N...>> {
    using type = std::tuple<N...>;
};

template <class T>
struct is_shared : std::false_type {
};
template <class T>
struct is_shared<std::shared_ptr<T>> : std::true_type {
};

// A face as a body names it: a reference to it (`T&`, `T const&`) or a shared pointer, for a task
// that keeps it across its awaits. `type` is what the registry files it under.
template <class P>
struct face_param {
    using type = std::remove_reference_t<P>;
    static type& give(std::shared_ptr<type> const& held) { return *held; }
};
template <class P>
requires is_shared<std::remove_cvref_t<P>>::value struct face_param<P> {
    using type = typename std::remove_cvref_t<P>::element_type;
    static std::shared_ptr<type> const& give(std::shared_ptr<type> const& held) { return held; }
};

// The sentence of a body whose face of type F is not there.
template <class F>
constexpr std::string_view missing_sentence()
{
    if constexpr (std::is_same_v<std::remove_const_t<F>, zorv_core::play::PlayServer>) {
        return PlayerMissing;
    } else {
        return ManagerMissing;
    }
}

// The faces a body names, found in its order; the sentence of the first that is missing.
template <class... P>
using Found = std::tuple<std::shared_ptr<typename face_param<P>::type>...>;

template <class... P>
zorv::Expected<Found<P...>> find_faces(Registry const& faces)
{
    Found<P...> found;
    std::optional<std::string_view> missing;
    auto one = [&]<std::size_t I>() {
        using F = typename face_param<std::tuple_element_t<I, std::tuple<P...>>>::type;
        if (missing) return;
        std::get<I>(found) = faces.find<F>();
        if (!std::get<I>(found)) missing = missing_sentence<F>();
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) { (one.template operator()<I>(), ...); }
    (std::index_sequence_for<P...>{});
    if (missing) return zorv::unexpected(std::string{*missing});
    return found;
}

// Calls `body` with the call, the arguments and the faces found, each as its parameter names it.
template <class... P, class B, class C, class A>
decltype(auto) call_with(B const& body, C&& call, A&& args, Found<P...> const& found)
{
    return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto)
    {
        return body(std::forward<C>(call), std::forward<A>(args), face_param<P>::give(std::get<I>(found))...);
    }
    (std::index_sequence_for<P...>{});
}

template <class Tuple>
struct with_faces;
template <class... P>
struct with_faces<std::tuple<P...>> {
    static auto find(Registry const& faces) { return find_faces<P...>(faces); }
    template <class B, class C, class A>
    static decltype(auto) call(B const& body, C&& call, A&& args, Found<P...> const& found)
    {
        return call_with<P...>(body, std::forward<C>(call), std::forward<A>(args), found);
    }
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

}  // namespace detail

// The command table: name -> row. Rows are added while the dispatcher is built; a second row
// under one name replaces the first (a family that lands later takes over a placeholder).
//
// Every row is written one way: its kind, its name, and a body that takes the call, the record of
// its arguments (described by `json_record`; `NoArgs` for none) and the faces it uses:
//
//   table.plain("list_downloads", [](Call const&, NoArgs, DownloadReads const& downloads) -> zorv::Expected<Rows> {...});
//   table.blocking("start_queue", [](Call const&, QueueIdArgs const& a, Queues& list, RunControl const& runs) -> ...);
//   table.async("redownload", [](Call call, IdArgs a, std::shared_ptr<DownloadEdits> edits) -> rt::Task<zorv::Expected<void>> {...});
//
// The arguments are read key by key in the order of their description, with the strict readers of
// `Args` and their sentences; a std::optional member is a key that may be left out or null, any
// other member is required. Then each face the body names after them is found in the registry by
// its type, in the order named: `T&` or `T const&`, or `std::shared_ptr<T>` for one that a task
// keeps across its awaits (a task holds every face it found until it is over). When one is not
// there the call answers `ManagerMissing` (`PlayerMissing` for the player's state) and the body
// does not run. A body of the call alone reads its own arguments (tests, and a row that must look
// at its caller first); such a row names the record it reads as `Declared`, so that the page's
// copy of the commands still sees its arguments. What the body answers is the T of the
// `zorv::Expected<T>` it returns (a described record or one its codec writes, a std::vector or
// std::optional of one, a number, flag or text, a `KeptText` of one; void for null): the table
// writes the value's JSON text, and the page's copy of the commands is written from the same type.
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
        AsyncBody on_pool = [run = std::move(run)](Call call,
                                                   std::shared_ptr<Registry const> faces) -> rt::Task<Answer> {
            auto job = [&run, call = std::move(call), faces = std::move(faces)] { return run(call, *faces); };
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
            return [body = std::move(body)](Call const& call, Registry const&) -> Answer {
                return detail::write_answer(body(call));
            };
        } else {
            using Faces =
                detail::with_faces<typename detail::named_faces<typename detail::body_params<F>::declared>::type>;
            return [body = std::move(body)](Call const& call, Registry const& faces) -> Answer {
                auto args = call.args.template record<A>();
                if (!args) return fail(std::move(args.error()));
                auto const found = Faces::find(faces);
                if (!found) return fail(found.error());
                return detail::write_answer(Faces::call(body, call, *args, *found));
            };
        }
    }

    template <class F>
    static AsyncBody bind_async(F body)
    {
        using Params = typename detail::body_params<F>::type;
        using A = typename detail::args_of<Params>::type;
        if constexpr (std::tuple_size_v<Params> == 1) {
            return [body = std::move(body)](Call call, std::shared_ptr<Registry const>) -> rt::Task<Answer> {
                auto run = body(std::move(call));
                co_return detail::write_answer(co_await std::move(run));
            };
        } else {
            using Faces =
                detail::with_faces<typename detail::named_faces<typename detail::body_params<F>::declared>::type>;
            return [body = std::move(body)](Call call, std::shared_ptr<Registry const> faces) -> rt::Task<Answer> {
                auto args = call.args.template record<A>();
                if (!args) co_return fail(std::move(args.error()));
                // Held here until the body is over: a face put in its place meanwhile cannot go
                // away under it.
                auto const found = Faces::find(*faces);
                if (!found) co_return fail(found.error());
                auto run = Faces::call(body, std::move(call), std::move(*args), *found);
                co_return detail::write_answer(co_await std::move(run));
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
    // Registers every family, over the faces of `faces`.
    explicit Dispatcher(std::shared_ptr<Registry> faces);
    // With a table built by the caller (tests register single families or fakes).
    Dispatcher(std::shared_ptr<Registry> faces, Table table);

    // Runs the call: false for an unknown name (the caller answers "Command {name} not found"),
    // true otherwise, with the answer sent through `reply` now (plain) or later (asynchronous).
    bool invoke(std::string name, Caller caller, Payload payload, Reply reply) const;

    // The shell's command handler: a call with JSON arguments, an unknown name answered with
    // "Command {name} not found".
    std::function<void(zorv_platform::desktop::CommandCall, zorv_platform::desktop::Reply)> shell_handler() const;

    Table const& table() const { return table_; }
    Registry& faces() const { return *faces_; }

private:
    std::shared_ptr<Registry> faces_;
    Table table_;
};

// Runs a call to its end on the calling thread, waiting for an asynchronous row's task: for
// tests, and for callers outside the runtime. Unknown names answer "Command {name} not found".
Answer call_and_wait(Dispatcher const& dispatcher, std::string name, std::string args_json, Caller caller = {});

}  // namespace zorv_lib::commands
