#include "core/manager/finishing.hpp"

#include "core/base/folder_turn.hpp"
#include "core/base/local_names.hpp"
#include "core/base/text.hpp"
#include "core/http/http_date.hpp"
#include "core/manager/download_views.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

namespace zorv_core::manager {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace process = zorv_platform::process;

namespace {

zorv::Unexpected<std::string> failure(std::error_code const& error) { return zorv::unexpected(error_text(error)); }

zorv::Unexpected<std::string> failure(std::errc error) { return failure(std::make_error_code(error)); }

// Linux reports a rename across file systems as EXDEV, whose number is 18 on Windows' C runtime
// as well; either form of the error sends the move to the copy.
bool crosses_file_systems(std::error_code const& error)
{
    return error == std::errc::cross_device_link || error.value() == 18;
}

// Makes room for a new copy at `temporary`: an earlier copy that a failed move left there is
// removed; anything else at the name (a link, a folder, a device) is not ours, so it stays and
// the move fails.
zorv::Expected<void> clear_old_copy(fs::path const& temporary)
{
    std::error_code error;
    auto const status = fs::symlink_status(temporary, error);
    if (status.type() == fs::file_type::not_found) {
        return {};
    }
    if (error) {
        return failure(error);
    }
    if (status.type() != fs::file_type::regular) {
        return failure(std::errc::file_exists);
    }
    if (!fs::remove(temporary, error) && error) {
        return failure(error);
    }
    return {};
}

zorv::Expected<void> copy_bytes(zorv_platform::File& from, zorv_platform::File& to)
{
    constexpr std::size_t BufferSize = 1 << 20;
    std::vector<std::byte> buffer(BufferSize);
    std::uint64_t offset = 0;
    for (;;) {
        auto const got = from.read_at(buffer, offset);
        if (!got) {
            return zorv::unexpected(got.error());
        }
        if (*got == 0) {
            break;
        }
        if (auto put = to.write_all_at(std::span{buffer}.first(*got), offset); !put) {
            return put;
        }
        offset += *got;
    }
    // The source is deleted once the copy is in place, so the copy must be on the disk first.
    if (auto synced = to.sync(); !synced) {
        return synced;
    }
    return to.close();
}

zorv::Expected<Moved> copy_into_place(fs::path const& source, fs::path const& target, MoveCalls& calls, Replace replace)
{
    fs::path temporary = target;
    temporary += CopySuffix;
    auto from = zorv_platform::File::open(source);
    if (!from) {
        return zorv::unexpected(std::move(from).error());
    }
    auto const size = from->size();
    if (!size) {
        return zorv::unexpected(size.error());
    }
    fs::path const folder = temporary.has_parent_path() ? temporary.parent_path() : fs::path{"."};
    if (auto free = calls.free_space(folder); free && *free < *size) {
        return failure(std::errc::no_space_on_device);
    }
    if (auto cleared = clear_old_copy(temporary); !cleared) {
        return zorv::unexpected(std::move(cleared).error());
    }
    // Created anew and never through a link: whoever can write the download folder must not be
    // able to send the copy somewhere else by planting a link at this name.
    auto to =
        zorv_platform::File::open(temporary, {.write = true, .create = true, .exclusive = true, .regular_only = true});
    if (!to) {
        return zorv::unexpected(std::move(to).error());
    }
    if (auto copied = copy_bytes(*from, *to); !copied) {
        (void)to->close();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return zorv::unexpected(std::move(copied).error());
    }
    if (auto const error = calls.rename(temporary, target, replace)) {
        if (replace == Replace::no && error == std::errc::file_exists) {
            // The copy is ours and of no use under another name: the next one copies anew.
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return Moved::target_taken;
        }
        return failure(error);
    }
    std::error_code error;
    if (!fs::remove(source, error)) {
        return failure(error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return Moved::done;
}

zorv::Expected<Moved> move_file(fs::path const& source, fs::path const& target, MoveCalls& calls, Replace replace)
{
    // A file that stays in its folder needs no folder made (the partial file beside its target).
    if (target.has_parent_path() && target.parent_path() != source.parent_path()) {
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (error) {
            return failure(error);
        }
    }
    std::error_code last;
    for (int attempt = 1; attempt <= MoveAttempts; ++attempt) {
        {
            // Many small downloads finish into one folder at once: their renames take turns.
            folder_turn::Turn const turn{target.parent_path()};
            last = calls.rename(source, target, replace);
        }
        if (!last) {
            return Moved::done;
        }
        if (replace == Replace::no && last == std::errc::file_exists) {
            return Moved::target_taken;  // waiting does not free the name
        }
        if (crosses_file_systems(last)) {
            return copy_into_place(source, target, calls, replace);
        }
        if (attempt < MoveAttempts) {
            calls.pause(MoveRetryStep * attempt);
        }
    }
    return failure(last);
}

bool is_variable_name(std::string_view name)
{
    if (name.empty()) {
        return false;
    }
    for (char const c : name) {
        bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool const digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '(' && c != ')') {
            return false;
        }
    }
    return true;
}

// Replaces every `placeholder` in `text`; whether any was there.
bool replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    bool replaced = false;
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
        replaced = true;
    }
    return replaced;
}

asio::awaitable<zorv::Expected<process::ExitStatus>> wait_for(process::Child& child)
{
    co_return co_await child.wait();
}

constexpr std::string_view CannotStart = "cannot start the antivirus program: ";

}  // namespace

std::string error_text(std::error_code const& error)
{
    return fmt::format("{} (os error {})", error.message(), error.value());
}

// ---------------------------------------------------------------------------------------------
// Moving into place

std::error_code MoveCalls::rename(fs::path const& from, fs::path const& to, Replace replace)
{
    if (replace == Replace::no) {
        return zorv_platform::rename_no_replace(from, to);
    }
    std::error_code error;
    fs::rename(from, to, error);
    return error;
}

zorv::Expected<std::uint64_t> MoveCalls::free_space(fs::path const& folder)
{
    return zorv_platform::free_space(folder);
}

void MoveCalls::pause(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

zorv::Expected<void> MoveCalls::sync_folder(fs::path const& folder) { return zorv_platform::sync_folder(folder); }

MoveCalls& system_move_calls()
{
    static MoveCalls calls;
    return calls;
}

zorv::Expected<void> move_into_place(fs::path const& source, fs::path const& target, MoveCalls& calls)
{
    auto moved = move_file(source, target, calls, Replace::yes);
    if (!moved) {
        return zorv::unexpected(std::move(moved).error());
    }
    return {};
}

zorv::Expected<Moved> move_into_free_place(fs::path const& source, fs::path const& target, MoveCalls& calls)
{
    return move_file(source, target, calls, Replace::no);
}

zorv::Expected<void> check_new_target(local_names::DownloadTargets const& downloads, std::uint64_t id,
                                      fs::path const& old_target, fs::path const& new_target)
{
    if (local_names::same_path(old_target, new_target)) {
        return {};
    }
    std::error_code error;
    auto const type = fs::symlink_status(new_target, error).type();
    bool const on_disk = type != fs::file_type::not_found && type != fs::file_type::none;
    if (on_disk || downloads.path_in_use(id, new_target)) {
        return zorv::unexpected(already_used(new_target));
    }
    return {};
}

std::string already_used(fs::path const& target)
{
    return target.string() + " is already used by another file or download";
}

// ---------------------------------------------------------------------------------------------
// Marks on the finished file

std::string without_credentials(std::string_view address)
{
    auto const scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string{address};
    }
    auto const authority_start = scheme_end + 3;
    auto authority_end = address.find_first_of("/?#\\", authority_start);
    if (authority_end == std::string_view::npos) {
        authority_end = address.size();
    }
    auto const at = address.substr(authority_start, authority_end - authority_start).rfind('@');
    if (at == std::string_view::npos) {
        return std::string{address};
    }
    return std::string{address.substr(0, authority_start)} + std::string{address.substr(authority_start + at + 1)};
}

void write_zone_identifier(fs::path const& file, std::string_view address, std::optional<std::string_view> referrer)
{
    // The mark is a courtesy to file managers and other tools; a file system that cannot keep it
    // (tmpfs, many network shares) leaves the file unmarked, as the system's own tools do.
    if (referrer && referrer->starts_with("http")) {
        (void)zorv_platform::set_attribute(file, ReferrerAttribute, without_credentials(*referrer));
    }
    if (address.starts_with("http") || address.starts_with("ftp")) {
        (void)zorv_platform::set_attribute(file, OriginAttribute, without_credentials(address));
    }
}

void set_file_time(fs::path const& file, std::string_view last_modified)
{
    auto const seconds = http::parse_http_date(last_modified);
    if (!seconds) {
        return;
    }
    zorv_platform::FileTime const when{std::chrono::seconds{*seconds}};
    (void)zorv_platform::set_modified_time(file, when);
}

// ---------------------------------------------------------------------------------------------
// Antivirus scan

std::vector<std::string> split_arguments(std::string_view text)
{
    std::vector<std::string> arguments;
    std::string current;
    bool in_argument = false;  // a `""` makes an argument even though it adds no character
    bool quoted = false;
    for (std::size_t at = 0; at < text.size();) {
        // An ill-formed sequence reads as U+FFFD, which is neither a quote nor white space, so a
        // disguised (overlong) quote or space stays part of the argument as it stands.
        auto const read = text::decode_utf8(text, at);
        char32_t const cp = read.code_point;
        std::size_t const length = read.length;
        if (cp == U'"') {
            quoted = !quoted;
            in_argument = true;
        } else if (!quoted && text::is_white_space(cp)) {
            if (in_argument) {
                arguments.push_back(std::move(current));
                current.clear();
                in_argument = false;
            }
        } else {
            current.append(text.substr(at, length));
            in_argument = true;
        }
        at += length;
    }
    if (in_argument) {
        arguments.push_back(std::move(current));
    }
    return arguments;
}

std::string expand_env_vars(std::string_view text, VariableLookup const& lookup)
{
    std::string_view rest = text::trim_white_space(text);
    std::string result;
    for (;;) {
        auto const open = rest.find('%');
        if (open == std::string_view::npos) {
            result.append(rest);
            return result;
        }
        result.append(rest.substr(0, open));
        auto const close = rest.find('%', open + 1);
        if (close == std::string_view::npos) {
            result.append(rest.substr(open));
            return result;
        }
        auto const name = rest.substr(open + 1, close - open - 1);
        if (!is_variable_name(name)) {
            // The second sign may open a name of its own.
            result.push_back('%');
            rest.remove_prefix(open + 1);
            continue;
        }
        auto const value = lookup(std::string{name});
        if (value && text::is_valid_utf8(*value)) {
            result.append(*value);
        } else {
            result.append(rest.substr(open, close - open + 1));
        }
        rest.remove_prefix(close + 1);
    }
}

std::string expand_env_vars(std::string_view text)
{
    return expand_env_vars(text, [](std::string const& name) -> std::optional<std::string> {
        char const* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): nothing here sets variables
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string{value};
    });
}

std::vector<std::string> antivirus_command(std::string_view program, std::string_view args, fs::path const& file)
{
    // The path's bytes go to the program as they are: an argument is bytes on this system, and a
    // repaired name would name another file.
    std::string const path = file.string();
    std::vector<std::string> command{expand_env_vars(program)};
    bool placed = false;
    for (auto& argument : split_arguments(args)) {
        placed = replace_all(argument, "[File]", path) || placed;
        command.push_back(std::move(argument));
    }
    if (!placed) {
        command.push_back(path);
    }
    return command;
}

std::optional<std::string> run_antivirus(std::string_view program, std::string_view args, fs::path const& file,
                                         rt::CancelToken const* cancel)
{
    auto command = antivirus_command(program, args, file);
    if (command.front().empty()) {
        return std::string{CannotStart} + "no program is set";
    }
    std::string const start_prefix = fmt::format("cannot start {}: ", command.front());

    // A context of its own: this call blocks its thread anyway, and the child is watched with the
    // same facility as every other child of the program. The child is declared after the context
    // so that it goes first.
    asio::io_context context;
    auto child = process::Child::spawn(context.get_executor(), {
                                                                   .argv = std::move(command),
                                                                   .output = process::Output::null,
                                                                   .errors = process::Output::null,
                                                               });
    if (!child) {
        std::string_view reason = child.error();
        if (reason.starts_with(start_prefix)) {
            reason.remove_prefix(start_prefix.size());
        }
        return std::string{CannotStart} + std::string{reason};
    }
    // The token may be cancelled on any thread; the kill goes through the context, the one thread
    // that touches the child.
    std::atomic<bool> stopped = false;
    rt::CancelRegistration registration;
    if (cancel != nullptr) {
        registration = cancel->on_cancel([&context, &child, &stopped] {
            stopped = true;
            asio::post(context, [&child] { child->kill(); });
        });
    }
    zorv::Expected<process::ExitStatus> status = zorv::unexpected(std::string{"the wait ended early"});
    asio::co_spawn(context, wait_for(*child),
                   [&status](std::exception_ptr thrown, zorv::Expected<process::ExitStatus> result) {
                       if (thrown) {
                           try {
                               std::rethrow_exception(thrown);
                           } catch (std::exception const& e) {
                               status = zorv::unexpected(std::string{e.what()});
                           }
                           return;
                       }
                       status = std::move(result);
                   });
    context.run();
    registration = {};  // no kill is posted to the context after this
    if (stopped) {
        return std::string{"the antivirus program was stopped"};
    }
    if (!status) {
        return "cannot wait for the antivirus program: " + status.error();
    }
    if (status->code) {
        if (*status->code == 0) {
            return std::nullopt;
        }
        return fmt::format("the antivirus program exited with {}", *status->code);
    }
    return fmt::format("the antivirus program was ended by signal {}", status->signal.value_or(0));
}

// ---------------------------------------------------------------------------------------------
// The finishing of one download

namespace {

bool something_at(fs::path const& path)
{
    std::error_code error;
    auto const type = fs::symlink_status(path, error).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

// The user chose to overwrite: what is at the target goes, and the file takes its place.
zorv::Expected<void> overwrite_target(fs::path const& produced, fs::path const& target, MoveCalls& calls)
{
    if (something_at(target)) {
        std::error_code ignored;
        fs::remove(target, ignored);
    }
    if (auto moved = move_into_place(produced, target, calls); !moved) {
        return zorv::unexpected(std::string{CannotMoveFinished} + moved.error());
    }
    return {};
}

// The file goes to `target`, a name that was free when it was chosen, and never over anything
// that has appeared there since (another program's file, or a link planted to have ours replace
// something else): then to the next free name, which the caller notes before the move as it
// noted the first. `target` ends as the name the file took.
zorv::Expected<void> move_to_free_name(store::DownloadRecord const& record, fs::path const& produced, fs::path& target,
                                       local_names::DownloadTargets const& downloads, FinishReport const& report,
                                       MoveCalls& calls)
{
    for (int tried = 1;; ++tried) {
        auto moved = move_into_free_place(produced, target, calls);
        if (!moved) {
            return zorv::unexpected(std::string{CannotMoveFinished} + moved.error());
        }
        if (*moved == Moved::done) {
            return {};
        }
        if (tried == TakenTargetTries) {
            return zorv::unexpected(std::string{CannotMoveFinished} +
                                    error_text(std::make_error_code(std::errc::file_exists)));
        }
        target = local_names::next_free_path(downloads, record.id, record.save_dir, record.file_name);
        if (report.moving) {
            if (auto noted = report.moving(target); !noted) {
                return zorv::unexpected(std::move(noted).error());
            }
        }
    }
}

}  // namespace

fs::path finished_path(store::DownloadRecord const& record, fs::path const& produced)
{
    if (!produced.string().ends_with(local_names::PartSuffix)) {
        return produced;
    }
    // The name the download took with its first answer, free then; the move itself finds out
    // whether something took it since (a rename that refuses to replace), so the disk is not
    // asked first.
    return save_path(record);
}

zorv::Expected<FinishedFile> put_in_place(store::DownloadRecord const& record, fs::path const& produced,
                                          fs::path const& chosen_path, settings::Settings const& settings,
                                          local_names::DownloadTargets const& downloads, FinishReport const& report,
                                          MoveCalls& calls, rt::CancelToken const* cancel)
{
    auto const log = [&](std::string line) {
        if (report.log) {
            report.log(std::move(line));
        }
    };

    fs::path final_path = chosen_path;
    if (final_path != produced) {
        auto placed = settings.duplicate_action.value == settings::DuplicateAction::Overwrite
                          ? overwrite_target(produced, final_path, calls)
                          : move_to_free_name(record, produced, final_path, downloads, report, calls);
        if (!placed) {
            return zorv::unexpected(std::move(placed).error());
        }
        log("\tSaved as " + final_path.string());
    }

    if (settings.set_server_time && record.last_modified) {
        set_file_time(final_path, *record.last_modified);
    }
    if (settings.mark_downloaded_files) {
        std::optional<std::string_view> referrer;
        if (record.referer) {
            referrer = *record.referer;
        }
        write_zone_identifier(final_path, record.url, referrer);
    }
    auto const& antivirus = settings.antivirus;
    if (antivirus.enabled && text::has_non_white_space(antivirus.program)) {
        if (report.status) {
            report.status("Virus checking");
        }
        log("Running the antivirus program");
        auto const answer = run_antivirus(antivirus.program, antivirus.args, final_path, cancel);
        log(answer ? "Antivirus: " + *answer : std::string{"Antivirus check finished"});
    }

    FinishedFile finished{.path = final_path, .file_name = record.file_name, .save_dir = record.save_dir};
    if (final_path.has_filename()) {
        finished.file_name = final_path.filename().string();
    }
    if (final_path.has_parent_path()) {
        finished.save_dir = final_path.parent_path().string();
    }
    return finished;
}

zorv::Expected<FinishedFile> finish_file(store::DownloadRecord const& record, fs::path const& produced,
                                         settings::Settings const& settings,
                                         local_names::DownloadTargets const& downloads, FinishReport const& report,
                                         MoveCalls& calls, rt::CancelToken const* cancel)
{
    auto const target = finished_path(record, produced);
    if (target != produced && report.moving) {
        if (auto noted = report.moving(target); !noted) {
            return zorv::unexpected(std::move(noted).error());
        }
    }
    return put_in_place(record, produced, target, settings, downloads, report, calls, cancel);
}

// ---------------------------------------------------------------------------------------------
// Usage statistics

void count_result(ResultCounts* counts, bool site_download, std::optional<std::string_view> error)
{
    if (counts == nullptr) {
        return;
    }
    if (error) {
        counts->count_failure(*error, site_download);
    } else {
        counts->count_completed();
    }
}

}  // namespace zorv_core::manager
