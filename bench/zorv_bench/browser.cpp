// `browser` opens a manager on a fresh data folder with its browser channel listening, starts the
// built zorv-host with pipes and XDG_DATA_HOME at that folder, as a browser starts it, and prints
//   {"pings":N,"pingFramesPerSecond":F,"downloads":M,"captureFirstByteMs":{"median":..,"p95":..},
//    "directFirstByteMs":{...},"idleRssKb":I,"linePeakGrowthKb":L,"hostPeakRssKb":H,
//    "pushes":K,"configLineBytes":B,"pushHeapKbPer1000":R,"pushPeakRssKb":Q}
// F: N pipelined `ping` frames, counted as `pong` frames read back (zorv-host, the channel and the
// dispatcher together). The first-byte times run from writing a `download` frame (`silent` true)
// into zorv-host to the first body byte the download counts, one download at a time from URL,
// once with `source` "capture" (with the check request first) and once with another source. The
// memory figures are this process's (the program's side): resident idle with one connection;
// the growth of the peak while one connection sends a line of exactly 16 MiB (the bench's own
// copy of the frame included); the heap's growth per
// 1,000 configuration pushes while a greeted peer reads nothing (R, one line each: what the
// socket does not take waits in the unbounded outbox) and the peak after them (Q). H is
// zorv-host's own peak.
#include "bench/zorv_bench/driver.hpp"

#include "core/base/json.hpp"
#include "core/ipc/listener.hpp"
#include "core/ipc/messages.hpp"
#include "core/manager/download_entry.hpp"
#include "core/opening/opening.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_service.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

namespace zorv_bench {

namespace {

namespace asio = boost::asio;
namespace process = zorv_platform::process;

std::string browser_frame(zorv_core::json::Value const& message)
{
    auto const body = zorv_core::json::dump(message);
    auto const length = static_cast<std::uint32_t>(body.size());
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    return bytes + body;
}

// The value below which a share `p` of the sorted values lie.
double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto const rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Runs `task` on `io` from this thread until it ends.
template <class T>
T await_on(asio::io_context& io, asio::awaitable<T> task)
{
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
        done = true;
    });
    io.restart();
    while (!done) io.run_one();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// zorv-host's output taken apart into its messages.
struct HostOutput {
    process::Child* host;
    std::string pending{};
    std::vector<char> buffer = std::vector<char>(65'536);

    asio::awaitable<std::optional<zorv_core::json::Value>> next()
    {
        for (;;) {
            if (pending.size() >= 4) {
                std::uint32_t length = 0;
                std::memcpy(&length, pending.data(), 4);
                if (pending.size() >= 4 + std::size_t{length}) {
                    auto value = zorv_core::json::parse(std::string_view{pending}.substr(4, length));
                    pending.erase(0, 4 + std::size_t{length});
                    if (!value) throw std::runtime_error("zorv-host passed on no JSON: " + value.error());
                    co_return std::move(*value);
                }
            }
            auto const n = co_await host->read_some(process::Stream::out, buffer);
            if (!n || *n == 0) co_return std::nullopt;
            pending.append(buffer.data(), *n);
        }
    }
};

asio::awaitable<bool> write_to(process::Child& host, std::string bytes)
{
    auto const written = co_await host.write_input(std::move(bytes));
    if (!written) throw std::runtime_error("cannot write to zorv-host: " + written.error());
    co_return true;
}

// The download whose address is `url`: whether it has counted a body byte, and whether it completed.
std::pair<bool, bool> download_state(zorv_core::manager::ManagerCore& manager, std::string const& url)
{
    std::pair<bool, bool> out{false, false};
    bool seen = false;
    manager.downloads().for_each_entry([&](zorv_core::manager::DownloadEntry const& entry) {
        if (seen || entry.record.url != url) return;
        seen = true;
        auto const completed = entry.record.status == zorv_core::store::DownloadStatus::completed;
        auto const counted =
            entry.record.downloaded > 0 || completed || (entry.run && entry.run->progress_copy().downloaded > 0);
        out = std::pair{counted, completed};
    });
    return out;
}

template <class Predicate>
bool wait_until(Predicate done, std::chrono::seconds limit = std::chrono::seconds{30})
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds{50});
    }
    return true;
}

}  // namespace

int browser_main(Started /*process_start*/, Args argv)
{
    std::string host_path;
    std::string url;
    std::uint32_t pings = 10'000;
    std::uint32_t downloads = 20;
    std::uint32_t pushes = 20'000;
    for (std::size_t i = 2; i + 1 < argv.size(); i += 2) {
        std::string_view const name = argv[i];
        auto const n = number(argv[i + 1]);
        if (name == "--host") {
            host_path = argv[i + 1];
        } else if (name == "--url") {
            url = argv[i + 1];
        } else if (name == "--pings" && n && *n > 0) {
            pings = *n;
        } else if (name == "--downloads" && n && *n > 0) {
            downloads = *n;
        } else if (name == "--pushes" && n && *n > 0) {
            pushes = *n;
        } else {
            return fail(Usage);
        }
    }
    if (host_path.empty() || url.empty()) return fail(Usage);

    namespace json = zorv_core::json;
    TempFolder const temp;
    auto const data = temp.path / "zorv";
    zorv_core::rt::Runtime runtime;
    auto opened = open_manager(runtime, data);
    if (!opened) return fail(opened.error());
    auto const manager = opened->manager;
    auto settings = manager->settings();
    settings.default_save_dir = (temp.path / "dl").string();
    settings.categories = zorv_core::settings::default_categories(settings.default_save_dir, false);
    settings.proxy.mode = "none";
    zorv_core::settings::apply_settings(*manager->settings_snapshot(), settings);
    auto const channel = zorv_core::opening::browser_channel_faces(opened->faces, opened->intake, {});
    zorv_core::ipc::start_browser_channel(channel);
    if (!wait_until([&] { return fs::exists(data / "ipc.json"); })) return fail("the channel wrote no ipc.json");

    asio::io_context io;
    process::Options options{.argv = {host_path},
                             .environment = {{"XDG_DATA_HOME", temp.path.string()}},
                             .input = process::Input::pipe,
                             .errors = process::Output::null};
    auto host = process::Child::spawn(io.get_executor(), std::move(options));
    if (!host) return fail(host.error());
    HostOutput output{&*host};

    // One connection, greeted.
    json::Value const hello = {{"type", "hello"}, {"browser", "bench"}, {"version", "1"}, {"extVersion", "1"}};
    await_on(io, write_to(*host, browser_frame(hello)));
    auto const answer = await_on(io, output.next());
    if (!answer || answer->value("type", "") != "hello") return fail("zorv-host passed on no hello answer");
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    auto const idle_rss = status_kb("self", "VmRSS");

    // Pipelined pings: written in batches while the pongs are read back.
    auto const ping_started = std::chrono::steady_clock::now();
    auto write_pings = [&]() -> asio::awaitable<bool> {
        std::string batch;
        for (std::uint32_t i = 0; i < pings; ++i) {
            json::Value const ping = {{"type", "ping"}, {"id", i}};
            batch += browser_frame(ping);
            if (batch.size() > 64'000 || i + 1 == pings) {
                co_await write_to(*host, std::exchange(batch, std::string{}));
            }
        }
        co_return true;
    };
    auto read_pongs = [&]() -> asio::awaitable<bool> {
        for (std::uint32_t seen = 0; seen < pings;) {
            auto const message = co_await output.next();
            if (!message) throw std::runtime_error("zorv-host ended during the pings");
            if (message->value("type", "") == "pong") ++seen;
        }
        co_return true;
    };
    auto both = [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        co_await (write_pings() && read_pongs());
        co_return true;
    };
    await_on(io, both());
    auto const pings_per_second = pings / since(ping_started);

    // One download at a time, from the frame to its first counted byte.
    std::map<std::string, std::vector<double>> first_byte;
    for (std::string const source : {"capture", "menu"}) {
        for (std::uint32_t i = 0; i < downloads; ++i) {
            auto const address = fmt::format("{}?{}-{}", url, source, i);
            json::Value const download = {{"type", "download"}, {"id", i},
                                          {"url", address},     {"silent", true},
                                          {"source", source},   {"fileName", fmt::format("{}-{}.bin", source, i)}};
            auto const sent = std::chrono::steady_clock::now();
            await_on(io, write_to(*host, browser_frame(download)));
            if (!wait_until([&] { return download_state(*manager, address).first; })) {
                return fail(fmt::format("the download of {} never counted a byte", address));
            }
            first_byte[source].push_back(since(sent) * 1000);
            auto const verdict = await_on(io, output.next());
            if (!verdict || verdict->value("type", "") != "verdict" || !verdict->value("accepted", false)) {
                return fail(
                    fmt::format("no accepting verdict for {}: {}", address, verdict ? json::dump(*verdict) : "none"));
            }
            if (!wait_until([&] { return download_state(*manager, address).second; })) {
                return fail(fmt::format("the download of {} did not complete", address));
            }
        }
    }

    // A line of exactly 16 MiB through zorv-host, then a ping behind it to know it was read. The
    // frame is made as one text and handed over whole, so the bench itself holds one copy of it
    // while it writes; the growth is measured from the resident size just before.
    auto const before_line = status_kb("self", "VmRSS");
    {
        std::string_view const head = R"({"pad":")";
        std::string_view const tail = R"(","type":"bench"})";
        std::uint32_t const length = 16'777'216;
        std::string frame(4, '\0');
        std::memcpy(frame.data(), &length, 4);
        frame.reserve(4 + length + 64);
        frame += head;
        frame.append(length - head.size() - tail.size(), 'x');
        frame += tail;
        json::Value const after = {{"type", "ping"}, {"id", "after"}};
        frame += browser_frame(after);
        await_on(io, write_to(*host, std::move(frame)));
    }
    while (true) {
        auto const message = await_on(io, output.next());
        if (!message) return fail("zorv-host ended after the 16 MiB line");
        if (message->value("type", "") == "pong" && message->value("id", "") == "after") break;
    }
    auto const line_growth = status_kb("self", "VmHWM") - std::min(before_line, status_kb("self", "VmHWM"));
    auto const host_peak = status_kb(std::to_string(host->id()), "VmHWM");

    host->close_input();
    while (await_on(io, output.next())) {
    }
    auto const ended = await_on(io, host->wait());
    if (!ended || ended->code != 0) return fail("zorv-host did not end with status 0");

    // A greeted peer that reads nothing while the configuration is pushed again and again.
    std::ifstream ipc_in{data / "ipc.json"};
    std::string const ipc_text{std::istreambuf_iterator<char>{ipc_in}, {}};
    auto const ipc = json::parse(ipc_text);
    if (!ipc) return fail("cannot read ipc.json");
    asio::ip::tcp::socket peer{io};
    peer.connect({asio::ip::address_v4::loopback(), (*ipc)["port"].get<std::uint16_t>()});
    json::Value const auth = {{"token", (*ipc)["token"]}, {"type", "auth"}};
    asio::write(peer, asio::buffer(json::dump(auth) + "\n" + json::dump(hello) + "\n"));
    asio::streambuf received;
    received.consume(asio::read_until(peer, received, "\n"));  // the success line
    std::string hello_answer;
    for (;;) {
        auto const n = asio::read_until(peer, received, "\n");
        hello_answer.assign(asio::buffers_begin(received.data()), asio::buffers_begin(received.data()) + n);
        received.consume(n);
        if (hello_answer.find("\"type\":\"hello\"") != std::string::npos) break;
    }
    auto const greeting = json::parse(hello_answer.substr(0, hello_answer.size() - 1));
    json::Value const push = {{"config", greeting ? (*greeting)["config"] : json::Value{}}, {"type", "config"}};
    auto const push_bytes = json::dump(push).size() + 1;
    // The heap in use rather than the resident size: the allocator keeps the memory of the 16 MiB
    // line and hands it out again, so the resident size would not move. The pushes are made on
    // this thread, whose arena mallinfo2 reports.
    auto const before_pushes = mallinfo2().uordblks;
    auto const current = manager->settings();
    for (std::uint32_t i = 0; i < pushes; ++i) manager->push_config(current);
    // The writer hands what the socket takes to the kernel; the rest waits in the outbox.
    std::this_thread::sleep_for(std::chrono::milliseconds{500});
    auto const after_pushes = mallinfo2().uordblks;
    auto const push_peak = status_kb("self", "VmHWM");
    boost::system::error_code ignored;
    peer.close(ignored);
    manager->stop_all();

    auto const summary = [&](std::string const& source) {
        return fmt::format(R"({{"median":{:.2f},"p95":{:.2f}}})", percentile(first_byte[source], 0.5),
                           percentile(first_byte[source], 0.95));
    };
    std::cout << fmt::format(R"({{"pings":{},"pingFramesPerSecond":{:.0f},"downloads":{},"captureFirstByteMs":{},)"
                             R"("directFirstByteMs":{},"idleRssKb":{},"linePeakGrowthKb":{},"hostPeakRssKb":{},)"
                             R"("pushes":{},"configLineBytes":{},"pushHeapKbPer1000":{:.1f},"pushPeakRssKb":{}}})",
                             pings, pings_per_second, downloads, summary("capture"), summary("menu"), idle_rss,
                             line_growth, host_peak, pushes, push_bytes,
                             (static_cast<double>(after_pushes) - static_cast<double>(before_pushes)) / 1024.0 *
                                 1000.0 / pushes,
                             push_peak)
              << std::endl;
    return 0;
}

}  // namespace zorv_bench
