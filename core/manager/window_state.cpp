/*
 * Holds the grabber runs by id and serves their states as records or as JSON text. A run's task
 * adds files to its text under the run's lock, and readers join that text with the other fields.
 * The registry looks a run up under its own lock and reads it while still holding that lock, so
 * code holding a run's lock must not call the registry. Putting a run in also trims the finished
 * ones.
 */
#include "core/manager/window_state.hpp"

#include "core/base/json.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace zorv_core::manager {

namespace {

// Removes the smallest of `ids` (ascending keys of `map`) until `keep` of them remain.
template <class Map>
void drop_oldest_grabbers(Map& map, std::vector<std::uint64_t> const& ids, std::size_t keep)
{
    if (ids.size() <= keep) {
        return;
    }
    // The early return above matters: with 3 ids and 5 to keep, the unsigned difference would wrap
    // to a huge count.
    for (std::size_t i = 0; i < ids.size() - keep; ++i) {
        map.erase(ids[i]);
    }
}

}  // namespace

void GrabberRun::add_file(GrabbedFile const& file)
{
    // Written to text before the lock is taken, so readers do not wait for that work.
    auto text = json::to_text(file);
    std::lock_guard lock{mutex};
    if (!files_text_.empty()) files_text_ += ',';
    files_text_ += text;
}

std::string GrabberRun::json_text() const
{
    // The fields before "files" are numbers and booleans, so the first empty list in the text
    // of the state without files is its own.
    static constexpr std::string_view EmptyFiles = R"("files":[])";
    // One lock covers both the fields and the files' text, so the result shows a single moment of
    // the run.
    std::lock_guard lock{mutex};
    auto head = json::to_text(state);
    auto const at = head.find(EmptyFiles);
    if (at == std::string::npos || files_text_.empty()) return head;
    // For {"a":1,"files":[]} the match is at 7 and the split at 16, the closing bracket: the files
    // go in before it.
    auto const split = at + EmptyFiles.size() - 1;  // just before the closing bracket
    std::string text;
    text.reserve(head.size() + files_text_.size());
    text.append(head, 0, split);
    text += files_text_;
    text.append(head, split);
    return text;
}

GrabberState GrabberRun::copy() const
{
    // `json_text` takes the lock itself, so it must not be held here: the mutex is not recursive.
    auto state = json::from_text<GrabberState>(json_text());
    if (!state) throw std::logic_error{"a grabber run's own state does not read back: " + state.error()};
    return std::move(*state);
}

bool GrabberRun::running() const
{
    std::lock_guard lock{mutex};
    return state.running;
}

void WindowState::put_grabber(std::uint64_t id, std::shared_ptr<GrabberRun> run)
{
    {
        std::lock_guard lock{grabber_mutex_};
        grabbers_.insert_or_assign(id, std::move(run));
    }
    // Called after the block has released the registry lock, since `expire` takes it again and
    // would otherwise deadlock.
    expire();
}

std::optional<GrabberState> WindowState::grabber_state(std::uint64_t id) const
{
    std::lock_guard lock{grabber_mutex_};
    auto const it = grabbers_.find(id);
    if (it == grabbers_.end()) {
        return std::nullopt;
    }
    return it->second->copy();
}

std::optional<std::string> WindowState::grabber_state_json(std::uint64_t id) const
{
    std::lock_guard lock{grabber_mutex_};
    auto const it = grabbers_.find(id);
    if (it == grabbers_.end()) {
        return std::nullopt;
    }
    return it->second->json_text();
}

void WindowState::cancel_grabber(std::uint64_t id) const
{
    std::lock_guard lock{grabber_mutex_};
    if (auto const it = grabbers_.find(id); it != grabbers_.end()) {
        it->second->token.cancel();
    }
}

void WindowState::cancel_grabbers() const
{
    std::lock_guard lock{grabber_mutex_};
    for (auto const& [id, run] : grabbers_) {
        run->token.cancel();
    }
}

void WindowState::expire()
{
    std::lock_guard lock{grabber_mutex_};
    std::vector<std::uint64_t> finished;
    // The map is walked in ascending id order, which gives `drop_oldest_grabbers` the sorted list
    // it needs. With 2, 3, 5, 8, 9, 11 and 12 finished, 2 and 3 go.
    for (auto const& [id, run] : grabbers_) {
        if (!run->running()) {
            finished.push_back(id);
        }
    }
    drop_oldest_grabbers(grabbers_, finished, MaxFinishedGrabberRuns);
}

std::size_t WindowState::grabber_count() const
{
    std::lock_guard lock{grabber_mutex_};
    return grabbers_.size();
}

}  // namespace zorv_core::manager
