/*
 * Scripts are sent from the driver's thread to the program's main thread, run in a window found by
 * its label, and their answers come back as text. Failures return as values from `bench_call`;
 * `bench_must` turns them into a thrown `BenchFailure`. The page helpers have to be defined by
 * `bench_wait_for_main` before a download is added or waited on, since those scripts use
 * `window.__bench`. Ids travel as the page's raw answer text and are pasted unchanged into later
 * scripts and window labels.
 */
#include "bench/player_window/page_calls.hpp"

#include "bench/player_window/driver.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/desktop/web_window.hpp"

#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace zorv_bench::player {

namespace desktop = zorv_platform::desktop;
using namespace std::chrono_literals;

namespace {

// One page call's limit; the longest waits (the download completing, the first frame) sit inside.
constexpr auto BenchCallLimit = 180s;

// Looked up inside the posted function at each call, so no window pointer is kept between calls.
desktop::WebWindow* bench_window(std::string const& label) { return desktop::WebWindow::find(label); }

}  // namespace

zorv::Expected<std::string> bench_call(std::string const& label, std::string const& body)
{
    // Shared ownership, because the page may answer after the wait below has given up; the late
    // callback then still has a promise to set. The body and label are captured by copy for the
    // same reason.
    auto promise = std::make_shared<std::promise<zorv::Expected<std::string>>>();
    auto answer = promise->get_future();
    desktop::post_to_main([promise, body, label] {
        auto* window = bench_window(label);
        if (window == nullptr) {
            promise->set_value(zorv::unexpected("no window " + label));
            return;
        }
        window->call_function(body,
                              [promise](zorv::Expected<std::string> result) { promise->set_value(std::move(result)); });
    });
    // This blocks the calling thread, so the caller must not be the main thread, which has to run
    // the posted function. Giving up does not cancel the script in the page.
    if (answer.wait_for(BenchCallLimit) != std::future_status::ready) {
        return zorv::unexpected(std::string{"the page did not answer"});
    }
    return answer.get();
}

// Escapes quotes and backslashes, so a"b becomes "a\"b" and cannot end the literal early.
std::string js_text(std::string const& text)
{
    std::string out{"\""};
    for (char const c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// The helpers of the main window's page: adding a fresh download and waiting on its progress.
constexpr char const* BenchMainHelpers = R"JS(
window.__bench = {
  async until(what, test, ms = 170000, every = 10) {
    const end = Date.now() + ms;
    for (;;) {
      const value = await test();
      if (value) return value;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise((r) => setTimeout(r, every));
    }
  },
  // The address goes in as a user's would: a pending download whose file window takes it.
  async pending(url) {
    return await window.__zorv.invoke("new_pending_from_url", { url });
  },
  // The progress and completion windows would draw beside the player while it is measured.
  async quiet() {
    await window.__zorv.invoke("patch_settings", { patch: { showProgressDialog: false, showCompleteDialog: false } });
    return true;
  },
  // Bytes on disk: from the start of the file (the first segment's count) and in all.
  async head(id) {
    const detail = await window.__zorv.invoke("get_download", { id });
    if (detail.status === "failed") throw new Error("the download failed: " + detail.error);
    const segments = detail.segments || [];
    const first = segments.find((s) => s.start === 0);
    const total = segments.reduce((sum, s) => sum + (s.downloaded || 0), 0);
    return { bytes: first ? first.downloaded : 0, total, status: detail.status };
  },
};
return true;
)JS";

// Waits until the page of the main window answers and its helpers are defined.
bool bench_wait_for_main()
{
    auto const end = Clock::now() + 60s;
    while (Clock::now() < end) {
        // The helpers go along with the test, so they are defined in the same call that finds the
        // page ready. An error, such as a window not there yet, is retried like a false answer.
        auto ready =
            bench_call("main", std::string{"if (!window.__zorv || !document.querySelector('.row, .list-body')) "
                                           "return false;\n"} +
                                   BenchMainHelpers);
        if (ready && *ready == "true") return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string bench_must(std::string const& step, std::string const& window, std::string const& body)
{
    auto result = bench_call(window, body);
    if (!result) throw BenchFailure{step, result.error()};
    return *result;
}

// The number after `"key":` in a page's JSON answer.
double bench_number(std::string const& answer, std::string const& key)
{
    auto const at = answer.find("\"" + key + "\":");
    if (at == std::string::npos) throw BenchFailure{"reading " + key, "not in " + answer};
    // The 3 skips the two quotes and the colon: for `ms`, the number starts 5 characters after the
    // match. `stod` stops at the comma or brace behind it, and throws a standard exception when
    // the value is not a number.
    return std::stod(answer.substr(at + key.size() + 3));
}

// A missing key reads as false here, where `bench_number` throws.
bool bench_flag(std::string const& answer, std::string const& key)
{
    return answer.find("\"" + key + "\":true") != std::string::npos;
}

// Adds a fresh download with the given connections, started at once, through the file window of
// a pending address, and waits for the point. Answers its id.
std::string bench_fresh_download(std::string const& address, std::string const& folder, std::string const& name,
                                 int connections, DownloadPoint point)
{
    auto const pending =
        bench_must("add " + name, "main", "return await window.__bench.pending(" + js_text(address) + ");");
    std::string const label = "fileinfo-" + pending;
    // Null means the page is not ready and nothing was confirmed, so asking again is harmless. The
    // window's closing is put off by a timer so that the id can be returned first.
    std::string const confirm =
        "if (!window.__zorv) return null;\nconst id = await window.__zorv.invoke('confirm_pending', { id: " + pending +
        ", req: { url: " + js_text(address) + ", saveDir: " + js_text(folder) + ", fileName: " + js_text(name) +
        ", startNow: true, queueId: null, duplicateAction: 'rename', maxConnections: " + std::to_string(connections) +
        " } });\n"
        "setTimeout(() => window.__zorv.invoke('close_window', { label: window.__zorv.label }).catch(() => {}), 0);\n"
        "return id;";
    // Starts with the same "no window" prefix that `bench_call` gives, the one error the loop
    // retries.
    zorv::Expected<std::string> id = zorv::unexpected(std::string{"no window " + label});
    auto const end = Clock::now() + 60s;
    while (Clock::now() < end) {
        id = bench_call(label, confirm);
        // Stops at the first real id, as another round would confirm the same pending download
        // again.
        if (id && *id != "null") break;
        if (!id && !id.error().starts_with("no window")) break;
        std::this_thread::sleep_for(20ms);
    }
    if (!id || *id == "null") throw BenchFailure{"add " + name, id ? "the file window did not load" : id.error()};
    std::string wait;
    switch (point) {
    case DownloadPoint::completed:
        wait =
            "await b.until('the download to complete', async () => (await b.head(id)).status === 'completed', "
            "170000, 50);\n";
        break;
    // A download already completed is an error here, because the case needs one still running.
    case DownloadPoint::head_4mib:
        wait =
            "await b.until('4 MiB on disk', async () => { const h = await b.head(id); "
            "if (h.status === 'completed') throw new Error('the download completed first'); "
            "return h.bytes >= 4 * 1048576; });\n";
        break;
    // Counts all segments together: with 8 connections, 32 KiB from each is enough.
    case DownloadPoint::total_256k:
        wait = "await b.until('256 KiB on disk', async () => (await b.head(id)).total >= 262144);\n";
        break;
    }
    // The page's own limit of 170 s ends before the call's 180 s, so a timeout names what was
    // waited for.
    bench_must("download " + name, "main",
               "const b = window.__bench;\nconst id = " + *id + ";\n" + wait + "return id;");
    return *id;
}

// The answer is dropped, so a failed clean-up does not fail the case.
void bench_delete(std::string const& id)
{
    (void)bench_call("main", "await window.__zorv.invoke('delete_downloads', { ids: [" + id +
                                 "], deleteFiles: true }); return true;");
}

}  // namespace zorv_bench::player
