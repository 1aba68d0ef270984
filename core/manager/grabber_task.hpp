// The site grabber's side in the core: projects and their files, and the runs.
//
//   auto id = co_await grabber_task::start_run(manager, project);  // the run id, or a sentence
//   manager->grabber_runs().find_state(*id);                       // what the run found so far
//   grabber_task::stop_run(manager->grabber_runs(), *id);          // cancels; the state stays
//
//   grabber_task::save_project("/home/u/site", project);  // writes "/home/u/site.zorvgrab"
//   grabber_task::load_project("/home/u/site.zorvgrab");  // the project, or a sentence
//
// A project file is UTF-8 JSON: "format" and "version" first, then the project's fourteen keys,
// with the password and the cookies always null. It is replaced in one step (a temporary file
// renamed over it), so a failed save leaves the old file whole. Reading refuses anything that is
// not a regular file and anything over 1 MiB before it parses, and takes the last of two equal
// keys. The file functions block: tasks call them on the blocking pool.
#pragma once

#include "core/base/clock.hpp"
#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"
#include "core/base/url.hpp"
#include "core/grabber/crawl.hpp"
#include "core/grabber/runs.hpp"
#include "core/manager/events.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {
class ManagerCore;
}
namespace zorv_core::settings {
struct Settings;
}

namespace zorv_core::grabber_task {

// Every setting of one grabber run. The record's own defaults are all zero, empty or none; the
// dialog starts from values of its own.
struct GrabberProject {
    std::string start_url{};
    std::uint32_t depth = 0;              // on the start page's site; 0: the start page only
    std::uint32_t other_sites_depth = 0;  // on other sites
    bool same_site_only = false;
    std::vector<std::string> include_patterns{};
    std::vector<std::string> exclude_patterns{};
    std::vector<std::string> file_types{};  // empty: every link that is not a page
    std::uint64_t min_size_kb = 0;          // 0: no lower limit
    std::uint64_t max_size_kb = 0;          // 0: no upper limit
    std::uint32_t max_pages = 0;            // 0: the run's default of 500
    std::uint32_t concurrency = 0;          // pages at once, held to 1..10 by the run
    std::optional<std::string> user{};
    std::optional<std::string> password{};  // never written to a project file
    std::optional<std::string> cookies{};   // a Cookie header value; never written to a project file
    bool operator==(GrabberProject const&) const = default;
};

constexpr auto json_record(json::Tag<GrabberProject>)
{
    using P = GrabberProject;
    return json::record<P>(
        "GrabberProject", json::field<&P::start_url>("startUrl"), json::field<&P::depth>("depth"),
        json::field<&P::other_sites_depth>("otherSitesDepth"), json::field<&P::same_site_only>("sameSiteOnly"),
        json::field<&P::include_patterns>("includePatterns"), json::field<&P::exclude_patterns>("excludePatterns"),
        json::field<&P::file_types>("fileTypes"), json::field<&P::min_size_kb>("minSizeKb"),
        json::field<&P::max_size_kb>("maxSizeKb"), json::field<&P::max_pages>("maxPages"),
        json::field<&P::concurrency>("concurrency"), json::field<&P::user>("user"),
        json::field<&P::password>("password"), json::field<&P::cookies>("cookies"));
}

inline constexpr std::string_view ProjectFormat = "zorv-grabber-project";
inline constexpr std::uint32_t ProjectVersion = 1;
inline constexpr std::string_view ProjectExtension = "zorvgrab";
// A real project is a few hundred bytes; anything bigger than this is not one.
inline constexpr std::size_t MaxProjectBytes = std::size_t{1} << 20;

// ---- Project files ----------------------------------------------------------------------------

// The path a save writes: `path` with ".zorvgrab" added when its last component has no dot after
// its first character. A path without a file name ("", "/", one ending in "/", "." or "..") stays.
std::string project_path(std::string_view path);
// The file's text: "format", "version", then the project with the password and cookies null,
// indented by two spaces, no line break after the closing brace.
std::string project_file_text(GrabberProject const& project);
// Writes the project file; the path written, or "cannot write {path}: {system's text}".
zorv::Expected<std::string> save_project(std::string_view path, GrabberProject const& project);
// The project in a file's bytes; `path` only names the file in the sentences.
zorv::Expected<GrabberProject> read_project(std::string_view path, std::string_view bytes);
// Opens and reads the file (at most MaxProjectBytes), then `read_project`; "cannot read {path}:
// {why}" when it is missing, not a regular file or too big.
zorv::Expected<GrabberProject> load_project(std::string_view path);

// ---- Runs ---------------------------------------------------------------------------------------

namespace crawl = zorv_core::grabber::crawl;

// The settings a run works with, from the project and its accepted start address: blank patterns
// and file types left out, sizes in bytes (saturating), depths and concurrency held to the run's
// limits. The login is not part of them (`run_headers`).
crawl::CrawlSettings crawl_settings(GrabberProject const& project, url::Url const& start);

// The headers of every request of a run: the standard set with the settings' user agent and an
// Accept for pages; apart from them the login (a Cookie when the project's text may be a header
// value, an Authorization "Basic" when it names a user).
crawl::HeaderSet run_headers(GrabberProject const& project, settings::Settings const& settings);

// The run's reporter: found files and counters go into the registered state under its lock, then
// a change event goes out, at most one per `interval` (the first no sooner than `interval` after
// `started`). The end of the run sends its own event, outside this limit.
class GrabberSink final : public zorv_core::grabber::records::CrawlReporter {
public:
    using SendEvent = std::function<void(manager::ManagerEvent)>;
    static constexpr std::chrono::milliseconds Interval{250};

    GrabberSink(std::shared_ptr<grabber::runs::Run> run, std::uint64_t id, clock::Clock const& clock, SendEvent send,
                std::chrono::milliseconds interval = Interval);

    void file_found(zorv_core::grabber::records::GrabbedFile file) override;
    void progress(zorv_core::grabber::records::CrawlProgress const& progress) override;
    // Sends the change event unless one went out less than the interval ago.
    void notify();

private:
    std::shared_ptr<grabber::runs::Run> run_;
    std::uint64_t id_;
    clock::Clock const& clock_;
    SendEvent send_;
    std::chrono::milliseconds interval_;
    std::mutex time_mutex_;
    clock::Clock::time_point last_sent_;  // by time_mutex_
};

// Starts a run of `project` on the manager's runtime and registers it (`Faces::grabber_registry`):
// the run id, or the sentence of the first check that fails (the service lock, the start address, its
// scheme, the HTTP client). A failed start registers nothing and takes no id. `request_limit`
// bounds every request of the run (tests shorten it).
rt::Task<zorv::Expected<std::uint64_t>> start_run(std::shared_ptr<manager::ManagerCore> manager, GrabberProject project,
                                                  std::chrono::milliseconds request_limit = crawl::RequestLimit);
// Cancels the run; its state stays registered. An unknown id changes nothing.
void stop_run(grabber::runs::Registry& runs, std::uint64_t id);

// The grabber's runs as the grabber window's commands reach them: start one, stop one, read what
// it found. The commands need no more of the manager than this.
class GrabberRuns {
public:
    GrabberRuns() = default;
    GrabberRuns(GrabberRuns const&) = delete;
    GrabberRuns& operator=(GrabberRuns const&) = delete;
    virtual ~GrabberRuns() = default;

    // `start_run` with the run's default request limit.
    virtual rt::Task<zorv::Expected<std::uint64_t>> start(GrabberProject project) = 0;
    // `stop_run`: an unknown id changes nothing.
    virtual void stop(std::uint64_t id) = 0;
    // The run's state as its writer keeps it; null for an unknown id.
    virtual std::shared_ptr<std::string const> state_json(std::uint64_t id) const = 0;
};

// The runs of `manager`, which they keep alive as long as they live.
std::shared_ptr<GrabberRuns> grabber_runs(std::shared_ptr<manager::ManagerCore> manager);

}  // namespace zorv_core::grabber_task
