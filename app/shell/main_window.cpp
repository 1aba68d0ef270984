#include "app/shell/main_window.hpp"

#include "platform/desktop/main_loop.hpp"
#include "platform/log.hpp"

namespace zorv_lib::shell {
namespace desktop = zorv_platform::desktop;

namespace {
auto const& log()
{
    static auto const instance = zorv::log::target("zorv_lib::windows");
    return instance;
}
}  // namespace

MainWindow::MainWindow(std::string url, MainWindowTimes times) : url_{std::move(url)}, times_{times} {}

MainWindow::~MainWindow()
{
    *alive_ = false;
    desktop::cancel_timer(fallback_timer_);
    desktop::cancel_timer(release_timer_);
}

bool MainWindow::exists() const { return window_ && window_->exists(); }

bool MainWindow::is_visible() const { return exists() && window_->is_visible(); }

void MainWindow::create()
{
    if (exists()) return;
    ready_ = false;
    desktop::WindowOptions options;
    options.label = "main";
    options.url = url_;
    options.title = "Zorv";
    options.width = 1280;
    options.height = 800;
    options.min_width = 760;
    options.min_height = 460;
    window_ = desktop::WebWindow::create(options);
    window_->on_close_request = [this] { return on_close_request ? on_close_request() : false; };
    window_->on_destroyed = [this, alive = alive_] {
        if (!*alive) return;
        log()->info("window main closed");
        ready_ = false;
        waiting_ = false;
        bool const by_program = destroying_;
        destroying_ = false;
        // The object is still inside its own signal; let it go at the loop's next turn.
        desktop::post_to_main([window = std::shared_ptr<desktop::WebWindow>(std::move(window_))] {});
        if (on_destroyed) on_destroyed(by_program);
    };
    waiting_ = true;
    desktop::cancel_timer(fallback_timer_);
    fallback_timer_ = desktop::run_after(times_.ready_fallback, [this] {
        fallback_timer_ = 0;
        if (!waiting_ || !exists()) return;
        waiting_ = false;
        log()->warn("window main: the page did not report ready in time; showing it anyway");
        deliver_queue();
        ++epoch_;
        window_->show();
    });
}

void MainWindow::show()
{
    if (!exists()) {
        create();  // revealed when its page is ready
        return;
    }
    waiting_ = false;
    desktop::cancel_timer(fallback_timer_);
    fallback_timer_ = 0;
    ++epoch_;
    window_->show();
}

void MainWindow::hide()
{
    if (exists()) window_->hide();
    ask_release_later(++epoch_);
}

void MainWindow::ask_release_later(std::uint64_t epoch)
{
    desktop::cancel_timer(release_timer_);
    release_timer_ = desktop::run_after(times_.release_ask, [this, epoch] {
        release_timer_ = 0;
        if (epoch != epoch_ || !exists() || window_->is_visible()) return;
        window_->emit("release-request", "null");
        ask_release_later(epoch);
    });
}

void MainWindow::release()
{
    auto const epoch = epoch_;
    if (!exists() || window_->is_visible() || release_pending_) return;
    release_pending_ = true;
    ready_ = false;  // events wait from here on
    desktop::run_after(times_.release_delay, [this, epoch, alive = alive_] {
        if (!*alive) return;
        release_pending_ = false;
        if (!exists()) return;
        if (epoch == epoch_ && !window_->is_visible()) {
            log()->info("main window released while Zorv is in the tray");
            destroying_ = true;
            window_->destroy();
        } else {
            deliver_queue();
        }
    });
}

void MainWindow::page_ready()
{
    deliver_queue();
    if (!waiting_) return;
    waiting_ = false;
    desktop::cancel_timer(fallback_timer_);
    fallback_timer_ = 0;
    if (exists()) {
        ++epoch_;
        window_->show();
    }
}

void MainWindow::emit(std::string event, std::string payload_json)
{
    if (!desktop::on_main_thread()) {
        desktop::post_to_main([this, alive = alive_, event = std::move(event), payload = std::move(payload_json)] {
            if (*alive) emit(event, payload);
        });
        return;
    }
    if (ready_ && exists()) {
        window_->emit(event, payload_json);
    } else if (queue_.size() < QueueLimit) {
        queue_.emplace_back(std::move(event), std::move(payload_json));
    }
}

void MainWindow::deliver_queue()
{
    ready_ = exists();
    if (!ready_) return;
    auto queued = std::move(queue_);
    queue_.clear();
    for (auto const& [event, payload] : queued) window_->emit(event, payload);
}

}  // namespace zorv_lib::shell
