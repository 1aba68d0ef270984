#include "core/grabber/runs.hpp"

#include "core/base/json_codecs.hpp"

#include <atomic>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace zorv_core::grabber::runs {

namespace {

// Removes the smallest of `ids` (ascending keys of `map`) until `keep` of them remain.
template <class Map>
void drop_oldest_grabbers(Map& map, std::vector<std::uint64_t> const& ids, std::size_t keep)
{
    if (ids.size() <= keep) {
        return;
    }
    for (std::size_t i = 0; i < ids.size() - keep; ++i) {
        map.erase(ids[i]);
    }
}

}  // namespace

void Run::add_file(GrabbedFile const& file)
{
    auto text = json::to_text(file);
    std::lock_guard lock{mutex};
    if (!pending_.empty()) pending_ += ',';
    pending_ += text;
}

std::shared_ptr<std::string const> Run::json_text() const
{
    // The fields before "files" are numbers and booleans, so the first empty list in the text
    // of the state without files is its own.
    static constexpr std::string_view EmptyFiles = R"("files":[])";
    // Files found between two reads wait in a buffer of their own; one this large is let go.
    static constexpr std::size_t KeptPendingCapacity = 64 * 1024;
    std::lock_guard lock{mutex};
    auto head = json::to_text(state);
    if (text_ && pending_.empty() && head == head_) return text_;
    auto const at = head.find(EmptyFiles);
    if (at == std::string::npos) throw std::logic_error{"a grabber state's text has no file list"};
    auto const split = at + EmptyFiles.size() - 1;  // just before the closing bracket
    std::string_view const prefix{head.data(), split};
    std::string_view const suffix{head.data() + split, head.size() - split};
    bool const comma = files_size_ != 0 && !pending_.empty();
    auto const files_size = files_size_ + (comma ? 1 : 0) + pending_.size();
    if (text_ && text_.use_count() == 1) {
        // Every reader has let go of the text (copies are only made under the lock), and each
        // reader's last use of it came before it let go: so it may be written over.
        std::atomic_thread_fence(std::memory_order_acquire);
        auto& text = *text_;
        text.resize(files_at_ + files_size_);
        if (comma) text += ',';
        text += pending_;
        text += suffix;
        text.replace(0, files_at_, prefix);
    } else {
        auto text = std::make_shared<std::string>();
        text->reserve(prefix.size() + files_size + suffix.size());
        text->append(prefix);
        if (text_) text->append(*text_, files_at_, files_size_);
        if (comma) *text += ',';
        *text += pending_;
        text->append(suffix);
        text_ = std::move(text);
    }
    files_at_ = prefix.size();
    files_size_ = files_size;
    if (pending_.capacity() > KeptPendingCapacity) {
        pending_ = std::string{};
    } else {
        pending_.clear();
    }
    head_ = std::move(head);
    return text_;
}

GrabberState Run::copy() const
{
    auto state = json::from_text<GrabberState>(*json_text());
    if (!state) throw std::logic_error{"a grabber run's own state does not read back: " + state.error()};
    return std::move(*state);
}

bool Run::running() const
{
    std::lock_guard lock{mutex};
    return state.running;
}

void Registry::put(std::uint64_t id, std::shared_ptr<Run> run)
{
    {
        std::lock_guard lock{grabber_mutex_};
        grabbers_.insert_or_assign(id, std::move(run));
    }
    expire();
}

std::optional<GrabberState> Registry::find_state(std::uint64_t id) const
{
    std::lock_guard lock{grabber_mutex_};
    auto const it = grabbers_.find(id);
    if (it == grabbers_.end()) {
        return std::nullopt;
    }
    return it->second->copy();
}

std::shared_ptr<std::string const> Registry::state_json(std::uint64_t id) const
{
    std::lock_guard lock{grabber_mutex_};
    auto const it = grabbers_.find(id);
    if (it == grabbers_.end()) {
        return nullptr;
    }
    return it->second->json_text();
}

void Registry::cancel(std::uint64_t id) const
{
    std::lock_guard lock{grabber_mutex_};
    if (auto const it = grabbers_.find(id); it != grabbers_.end()) {
        it->second->token.cancel();
    }
}

void Registry::cancel_all() const
{
    std::lock_guard lock{grabber_mutex_};
    for (auto const& [id, run] : grabbers_) {
        run->token.cancel();
    }
}

void Registry::expire()
{
    std::lock_guard lock{grabber_mutex_};
    std::vector<std::uint64_t> finished;
    for (auto const& [id, run] : grabbers_) {
        if (!run->running()) {
            finished.push_back(id);
        }
    }
    drop_oldest_grabbers(grabbers_, finished, MaxFinishedGrabberRuns);
}

std::size_t Registry::count() const
{
    std::lock_guard lock{grabber_mutex_};
    return grabbers_.size();
}

}  // namespace zorv_core::grabber::runs
