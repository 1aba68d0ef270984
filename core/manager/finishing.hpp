// The steps that turn a finished transfer into the user's file, in the order the download task
// runs them: the move of the partial file into place, the server's modification time, the
// "from the internet" mark, the antivirus scan, and the count in the usage statistics.
//
// Each step is a plain function of paths and texts; none touches a record, the manager's state
// or its events, so the caller decides what a failure means for the download. The move and the
// scan block their thread (a file copy, a wait for a child process): run them on the blocking
// pool. `finish_file` runs the file steps in their order; the download task then completes the
// record and counts the result:
//
//   auto finished = co_await on_blocking_pool([&] {
//       return manager::finish_file(record, produced, settings, manager, report, manager::system_move_calls(),
//                                   &run_token);
//   });
//   if (!finished) { return fail_finishing(finished.error()); }  // "cannot move the finished file ..."
//   mark_completed(id, finished->file_name, finished->save_dir, ...);
//   manager::count_result(stats, record.kind == store::DownloadKind::site, std::nullopt);
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/local_names.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorv_core::manager {

// The text of a file-system error in the form the platform layer gives its own errors:
// "No space left on device (os error 28)".
std::string error_text(std::error_code const& error);

// ---------------------------------------------------------------------------------------------
// Moving into place

// The temporary name of a copy across file systems is the target's path followed by this.
inline constexpr std::string_view CopySuffix = ".zorvcopy";
// A rename that fails for another reason than crossing file systems is tried this often in all.
inline constexpr int MoveAttempts = 5;
// The wait after the n-th failed attempt is n times this.
inline constexpr std::chrono::milliseconds MoveRetryStep{200};

// A finished file that was to go to a free name and found it taken is put at the next free one;
// at most this many names are tried in all.
inline constexpr int TakenTargetTries = 5;

// Whether a rename may take the place of what is at its target.
enum class Replace : bool { no, yes };

// The file-system calls of `move_into_place` whose failures a test cannot bring about on its
// own: a rename across file systems, a full disk, a name taken at the last moment, and the waits
// between attempts. The system's implementation is `system_move_calls()`; tests derive from it
// and replace one call.
class MoveCalls {
public:
    virtual ~MoveCalls() = default;
    // Renames `from` to `to`: over a file at `to` with `Replace::yes`; with `Replace::no` never
    // onto anything, failing with std::errc::file_exists instead.
    virtual std::error_code rename(std::filesystem::path const& from, std::filesystem::path const& to, Replace replace);
    // The bytes that may still be written on the file system of `folder`.
    virtual zorv::Expected<std::uint64_t> free_space(std::filesystem::path const& folder);
    // Waits before the next rename attempt.
    virtual void pause(std::chrono::milliseconds wait);
    // Makes the renames into `folder` durable (once for all the files of a batch there).
    virtual zorv::Expected<void> sync_folder(std::filesystem::path const& folder);
};
MoveCalls& system_move_calls();

// Moves a finished file to `target`, creating the missing folders above it. A rename is tried up
// to `MoveAttempts` times, with growing waits between the attempts; a rename that cannot cross
// file systems goes at once to a copy: the bytes go to `target` + ".zorvcopy" (created anew,
// never through a link; a link or anything but an old copy at that name makes the move fail),
// which is flushed and renamed over the target before the source is deleted. A failed copy
// removes its temporary file; a failed rename of the temporary leaves it, and a failed deletion
// of the source after that is the move's failure, although the target is complete.
//
// Errors are the system's text, "No space left on device (os error 28)"; a copy that does not fit
// on the target's file system fails with that text before it starts.
zorv::Expected<void> move_into_place(std::filesystem::path const& source, std::filesystem::path const& target,
                                     MoveCalls& calls = system_move_calls());
// The same for a target that was free when it was chosen, never replacing what appeared there
// since: a file, folder or link at `target` when the rename (or the copy's rename) comes makes the
// answer `Moved::target_taken`, with the source where it was and the entry there untouched.
enum class Moved { done, target_taken };
zorv::Expected<Moved> move_into_free_place(std::filesystem::path const& source, std::filesystem::path const& target,
                                           MoveCalls& calls = system_move_calls());

// Whether a download's file may go to `new_target` when it moves from `old_target` (an edit of its
// name or folder, a move of a finished file): the same path always may; another path may not when
// anything is there on disk (a dangling link too) or another unfinished download targets it. The
// refusal reads as `already_used` of the new target.
zorv::Expected<void> check_new_target(local_names::DownloadTargets const& downloads, std::uint64_t id,
                                      std::filesystem::path const& old_target, std::filesystem::path const& new_target);
// The refusal of a target that is taken: "{target} is already used by another file or download".
std::string already_used(std::filesystem::path const& target);

// ---------------------------------------------------------------------------------------------
// Marks on the finished file

// The extended attribute that names where a file was downloaded from, and the page that led there.
inline constexpr std::string_view OriginAttribute = "xdg.origin.url";
inline constexpr std::string_view ReferrerAttribute = "xdg.referrer.url";

// Marks a file as downloaded from the internet: the address (when it begins with "http" or "ftp")
// and the referrer (when it begins with "http") become the file's origin and referrer attributes,
// each without a user name or password. Never fails: a file system without such attributes, or any
// other error, leaves the file unmarked.
void write_zone_identifier(std::filesystem::path const& file, std::string_view address,
                           std::optional<std::string_view> referrer);
// The address with the "user:password@" of its authority taken out; any other text unchanged.
std::string without_credentials(std::string_view address);

// Gives the file the moment of a Last-Modified text (an HTTP date, "Wed, 21 Oct 2015 07:28:00
// GMT") as its modification time; its access time stays. Text that is no such date, and any error
// of the file system, leave the file as it is.
void set_file_time(std::filesystem::path const& file, std::string_view last_modified);

// ---------------------------------------------------------------------------------------------
// Antivirus scan

// Splits the antivirus argument text into arguments. Unquoted white space (Unicode White_Space)
// separates them; each double quote toggles quoting and is itself removed, which is why `""`
// yields an empty argument. Nothing can be escaped.
std::vector<std::string> split_arguments(std::string_view text);

// The program text with each %NAME% (letters, digits, "_", "(" and ")") replaced by the value of
// that variable as `lookup` gives it, trimmed first; a name without a value, or not a valid name,
// stays as written, percent signs included.
using VariableLookup = std::function<std::optional<std::string>(std::string const& name)>;
std::string expand_env_vars(std::string_view text, VariableLookup const& lookup);
// The same with the variables of this process.
std::string expand_env_vars(std::string_view text);

// The command line of the scan: the program (with its variables expanded), then the argument
// text split into arguments, in each of which every "[File]" becomes the file's path; when the text
// holds no "[File]", the path is one more argument at the end. The path stays inside the argument
// that held the placeholder, whatever it contains, so a file name never adds or splits arguments.
std::vector<std::string> antivirus_command(std::string_view program, std::string_view args,
                                           std::filesystem::path const& file);

// Scans the file with the antivirus program, blocking until that program exits. It is started
// directly, without a shell, as the leader of a new process group whose standard streams all point
// at /dev/null. Exit code 0 gives no answer; otherwise the answer is a message (built in
// finishing.cpp) naming the exit code, the signal that ended it, or why it could not be started.
// When the optional `cancel` fires, the whole group is killed at once and the answer says the
// scan was stopped.
std::optional<std::string> run_antivirus(std::string_view program, std::string_view args,
                                         std::filesystem::path const& file, rt::CancelToken const* cancel = nullptr);

// ---------------------------------------------------------------------------------------------
// The finishing of one download

// The start of the error when the finished file cannot be put in place; the system's text follows.
inline constexpr std::string_view CannotMoveFinished = "cannot move the finished file into place: ";

// What the finishing reports while it runs; each member may be empty.
struct FinishReport {
    std::function<void(std::string)> log;          // a line for the download's log
    std::function<void(std::string_view)> status;  // the status text shown while it runs
    // Called with the final path just before the partial file is moved there; a failure keeps
    // the file where it is and becomes the finishing's failure.
    std::function<zorv::Expected<void>(std::filesystem::path const&)> moving{};
};

// Where the finished file ended up, and the name and folder the record takes from it.
struct FinishedFile {
    std::filesystem::path path{};
    std::string file_name{};
    std::string save_dir{};
};

// The file steps after a transfer ended with all its bytes, in their order:
// - a partial file (`produced` ends with ".zorvpart") goes to the record's target. When the
//   settings say "overwrite", what is there is deleted first. Otherwise, when something is there,
//   it goes to a free name in the same folder (names that other downloads hold are skipped), and
//   it never replaces anything: a name taken between the choice and the move gives the next free
//   one (`local_names::next_free_path`: a numbered name goes on in its numbers), which
//   `report.moving` hears of before the file moves there (at most `TakenTargetTries` names in
//   all). Then the log gets "\tSaved as {path}". Any other `produced` path is the
//   finished file already;
// - the server's time (when the settings ask for it and the record has a Last-Modified);
// - the internet mark with the record's address and referrer (when the settings ask for it);
// - the antivirus scan (when enabled with a program that is not blank): the status text
//   "Virus checking", the log lines "Running the antivirus program" and then "Antivirus check
//   finished" or "Antivirus: {answer}". Its answer never fails the finishing.
// The only failures are the move's: "cannot move the finished file into place: {system's text}",
// or the failure of `report.moving`, with the partial file left where it was. Blocks for the move and the scan: run on the blocking pool.
// The record, the download's state and its events are the caller's (the completion follows).
// `cancel` (when given) stops a running scan, as `run_antivirus` says.
zorv::Expected<FinishedFile> finish_file(store::DownloadRecord const& record, std::filesystem::path const& produced,
                                         settings::Settings const& settings,
                                         local_names::DownloadTargets const& downloads, FinishReport const& report,
                                         MoveCalls& calls = system_move_calls(),
                                         rt::CancelToken const* cancel = nullptr);

// `finish_file` in its two halves, for a caller that writes something between the choice and the
// move (the completions note the targets of a whole batch in one transaction): the path the
// finished file goes to, which is the record's own target (the name its first answer reserved),
// and the steps from the move on, which call `report.moving` only for a name they choose
// themselves (the chosen one was taken meanwhile). `final_path` equal to `produced` is a file in
// place already.
std::filesystem::path finished_path(store::DownloadRecord const& record, std::filesystem::path const& produced);
zorv::Expected<FinishedFile> put_in_place(store::DownloadRecord const& record, std::filesystem::path const& produced,
                                          std::filesystem::path const& final_path, settings::Settings const& settings,
                                          local_names::DownloadTargets const& downloads, FinishReport const& report,
                                          MoveCalls& calls, rt::CancelToken const* cancel = nullptr);

// ---------------------------------------------------------------------------------------------
// Usage statistics

// What the usage statistics offer for counting the results of downloads.
class ResultCounts {
public:
    // Sorts the error text into its category (a site download's errors sort differently) and
    // counts that category.
    virtual void count_failure(std::string_view error, bool site_download) = 0;
    // Adds one finished download and saves the counts.
    virtual void count_completed() = 0;

protected:
    ~ResultCounts() = default;
};

// Counts the end of a download: a failure with its text, or a success. `counts` is null when the
// usage statistics are switched off, and nothing happens then. `site_download` tells whether the
// download's kind is "site" (the caller looks it up under the state lock).
void count_result(ResultCounts* counts, bool site_download, std::optional<std::string_view> error);

}  // namespace zorv_core::manager
