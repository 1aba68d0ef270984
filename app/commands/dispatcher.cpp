/*
 * Turns a named call into the run of one row of the command table and hands its answer to a reply
 * function. `invoke` finds the row, wraps the payload as `Args`, then either runs a plain body on
 * the calling thread or spawns an async one on the runtime kept in the registry. `use_runtime`
 * must therefore have stored its handle before async rows can run, while plain ones do not need
 * it. `Args` splits a JSON object once and later hands out slices of its own text. An exception
 * thrown by a body becomes a failed answer on both paths.
 */
#include "app/commands/dispatcher.hpp"

#include "platform/blocking.hpp"
#include "platform/log.hpp"

#include <cstdlib>
#include <exception>
#include <future>
#include <stdexcept>

namespace zorv_lib::commands {

namespace {

auto const& dispatcher_log() { return zorv::log::logger<"zorv_lib::commands">(); }

// Rethrowing is how the type behind the pointer is reached. The pointer must not be null; both
// callers take it from `current_exception` inside a handler.
std::string exception_text(std::exception_ptr const& error)
{
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        return "the command failed";
    }
}

// All parameters except `body` are owned by the coroutine frame, since the caller has moved on by
// the time this runs. The reply stands after the handler, so an exception thrown by the reply
// itself does not lead to a second one.
rt::Task<void> run_async(AsyncBody const* body, Call call, std::shared_ptr<Registry const> faces, Reply reply)
{
    Answer result = fail("the command failed");
    // Built before `call` is moved into the body, because the handler still needs the name.
    std::string const where = "command " + call.name;
    try {
        result = co_await (*body)(std::move(call), std::move(faces));
    } catch (...) {
        auto const error = std::current_exception();
        rt::report_failure(where, error);
        result = fail(exception_text(error));
    }
    reply(std::move(result));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Args

Args Args::from_json(std::string command, std::string text)
{
    Args args;
    args.command_ = std::move(command);
    args.text_ = std::move(text);

    // Only the top level is taken apart here: each member's value keeps its own text, which the
    // argument's reader reads later with its own rules.
    json::Reader reader{args.text_};
    int const c = reader.peek();
    if (c != '{') {
        // A top level that is not an object, such as `null`, is only checked for syntax. It leaves
        // no members, so `find` later reports required keys as missing and optional ones as
        // absent.
        if (!reader.skip_value() || !reader.finish()) args.syntax_error_ = reader.error();
        return args;
    }
    if (!reader.enter()) {
        args.syntax_error_ = reader.error();
        return args;
    }
    bool first = true;
    bool more = true;
    std::string key;
    while (true) {
        if (!reader.next_key(first, more, key)) break;
        if (!more) break;
        if (!reader.member_colon()) break;
        reader.peek();
        // Offsets are kept instead of views because `Args` is moved afterwards, and the characters
        // of a short string can move with it. In `{"id":7}` the value begins at 6 and ends at 7,
        // which `find` cuts out as `7`.
        std::size_t const begin = reader.offset();
        if (!reader.skip_value()) break;
        bool repeated = false;
        for (auto& m : args.members_) {
            if (m.key == key) {
                // A repeated key is no error yet: `find` refuses it only when a command asks for
                // it, so a repeated key that no command reads does no harm.
                m.repeated = true;
                repeated = true;
            }
        }
        if (!repeated) args.members_.push_back(Member{key, begin, reader.offset(), false});
    }
    // Reached without a failure only when the object ran out of members; what is left is to close
    // it and check that nothing follows.
    if (!reader.failed()) {
        reader.leave();
        if (reader.end_object()) reader.finish();
    }
    if (reader.failed()) args.syntax_error_ = reader.error();
    return args;
}

Args Args::from_bytes(std::string command, std::vector<std::uint8_t> body)
{
    Args args;
    args.command_ = std::move(command);
    args.bytes_ = std::move(body);
    return args;
}

// The span looks into this object's own buffer and must not outlive it. It is empty both for a
// text payload and for a body of no bytes.
std::span<std::uint8_t const> Args::bytes() const
{
    if (!bytes_) return {};
    return {bytes_->data(), bytes_->size()};
}

std::string Args::invalid(std::string_view key, std::string_view reason) const
{
    return "invalid args `" + std::string{key} + "` for command `" + command_ + "`: " + std::string{reason};
}

// Compares the exact slice, so the text `"null"` with its quotes does not count.
bool Args::is_null(std::string_view value) { return value == "null"; }

// Three outcomes: an error, an empty optional for an absent optional key, or a view into `text_`
// that lives as long as this object. A member whose value is `null` counts as found. A bytes
// payload or a syntax error fails every key, optional or not.
zorv::Expected<std::optional<std::string_view>> Args::find(std::string_view key, bool required) const
{
    if (bytes_) {
        return zorv::unexpected("command " + command_ + " expected a value for key " + std::string{key} +
                                " but the IPC call used a bytes payload");
    }
    if (syntax_error_) return zorv::unexpected(invalid(key, *syntax_error_));
    for (auto const& m : members_) {
        if (m.key != key) continue;
        if (m.repeated) return zorv::unexpected(invalid(key, json::duplicate_field(key)));
        return std::optional<std::string_view>{std::string_view{text_}.substr(m.begin, m.end - m.begin)};
    }
    if (required) return zorv::unexpected("command " + command_ + " missing required key " + std::string{key});
    return std::optional<std::string_view>{};
}

// ---------------------------------------------------------------------------------------------
// The runtime

void use_runtime(Registry& faces, rt::Runtime& on)
{
    // The handle is fetched from inside a task, where the runtime is the current one. The calling
    // thread waits until that task is over.
    auto handle = on.spawn([]() -> rt::Task<rt::RuntimeHandle> { co_return rt::RuntimeHandle::current(); }).wait();
    faces.put(std::make_shared<rt::RuntimeHandle const>(handle));
}

// ---------------------------------------------------------------------------------------------
// Table

void Table::add(std::string name, RowKind kind, std::variant<PlainBody, AsyncBody> body, ArgsShape args,
                AnswerShape answer)
{
    Row row{name, std::move(body), kind, args, answer};
    // A second row under the same name replaces the first without notice.
    rows_.insert_or_assign(std::move(name), std::move(row));
}

Row const* Table::find(std::string_view name) const
{
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> Table::names() const
{
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (auto const& [name, row] : rows_) out.push_back(name);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

Dispatcher::Dispatcher(std::shared_ptr<Registry> faces) : faces_{std::move(faces)} { register_all(table_); }

// Takes the table as given and does not call `register_all`, so it knows only the rows the caller
// put in.
Dispatcher::Dispatcher(std::shared_ptr<Registry> faces, Table table)
    : faces_{std::move(faces)}, table_{std::move(table)}
{
}

// False means that the name is unknown and `reply` was not called. On true the reply may already
// have run, on this very thread, before `invoke` returns.
bool Dispatcher::invoke(std::string name, Caller caller, Payload payload, Reply reply) const
{
    Row const* row = table_.find(name);
    if (row == nullptr) return false;

    // `name` is copied here and moved only into `call` below; the order matters.
    Args args = std::holds_alternative<std::string>(payload.data)
                    ? Args::from_json(name, std::move(std::get<std::string>(payload.data)))
                    : Args::from_bytes(name, std::move(std::get<std::vector<std::uint8_t>>(payload.data)));
    Call call{std::move(name), std::move(caller), std::move(args)};

    if (auto const* plain = std::get_if<PlainBody>(&row->body)) {
        Answer result = fail("the command failed");
        auto const waits_before = zorv_platform::blocking_violations();
        try {
            // A plain row runs on the window thread: nothing it calls may wait.
            zorv_platform::NoBlockingHere const mark;
            result = (*plain)(call, *faces_);
        } catch (...) {
            auto const error = std::current_exception();
            rt::report_failure("command " + call.name, error);
            result = fail(exception_text(error));
        }
        // A wait does not fail the command; it only leaves this line in the log.
        if (zorv_platform::blocking_violations() != waits_before) {
            dispatcher_log()->warn("command {} had to {} on the window thread", call.name,
                                   zorv_platform::last_blocking_violation());
        }
        // The no-blocking mark went out of scope with the try block, so it does not cover the
        // reply.
        reply(std::move(result));
        return true;
    }

    auto const* body = &std::get<AsyncBody>(row->body);
    auto const runtime = faces_->find<rt::RuntimeHandle const>();
    if (!runtime) {
        reply(fail("Zorv is still starting"));
        return true;
    }
    // The row outlives every task: the table lives as long as the dispatcher, which the
    // program keeps until the runtime is gone.
    auto replied = std::make_shared<std::atomic<bool>>(false);
    // The task and this function each hold a copy, and the shared flag joins them: the first
    // `exchange` yields false and replies, a later one yields true and drops its answer.
    auto once = [reply = std::move(reply), replied](Answer answer) {
        if (!replied->exchange(true)) reply(std::move(answer));
    };
    auto task = [body, call = std::move(call), faces = std::shared_ptr<Registry const>{faces_}, once]() mutable {
        return run_async(body, std::move(call), std::move(faces), once);
    };
    auto on = *runtime;
    auto handle = on.spawn(std::move(task));
    // A task that is over at once and has not answered never ran: the runtime has stopped.
    if (handle.finished() && !replied->load()) {
        dispatcher_log()->warn("command {} not run: the runtime has stopped", row->name);
        once(fail("Zorv is shutting down"));
    }
    return true;
}

std::function<void(zorv_platform::desktop::CommandCall, zorv_platform::desktop::Reply)> Dispatcher::shell_handler()
    const
{
    // The function holds a bare `this`, so the dispatcher must outlive it. The name is copied
    // because the message for an unknown command still needs it.
    return [this](zorv_platform::desktop::CommandCall call, zorv_platform::desktop::Reply reply) {
        std::string name = call.name;
        Caller caller{std::move(call.label), true};
        Payload payload{std::move(call.args_json)};
        if (!invoke(std::move(name), std::move(caller), std::move(payload), reply)) {
            reply(zorv::unexpected("Command " + call.name + " not found"));
        }
    };
}

// Blocks until the answer is there, so it must not be called on a thread the command needs in
// order to finish.
Answer call_and_wait(Dispatcher const& dispatcher, std::string name, std::string args_json, Caller caller)
{
    // Shared because the reply is copied, which a promise cannot be.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto reply = [promise](Answer answer) { promise->set_value(std::move(answer)); };
    std::string const unknown = "Command " + name + " not found";
    if (!dispatcher.invoke(std::move(name), std::move(caller), Payload{std::move(args_json)}, reply)) {
        return fail(unknown);
    }
    return future.get();
}

}  // namespace zorv_lib::commands
