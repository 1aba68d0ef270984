// A first-in first-out channel between threads, with any number of senders and one receiving
// end (which several threads may share behind a mutex of their own).
//
// Closing follows the ends: `receive` reports the end only once the queue is empty and every
// `Sender` is gone; `send` fails once the `Receiver` is gone. Dropping the receiver drops what
// is still queued, so anything inside (a reply sender, say) is released with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorv_core::pac {

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_{std::move(state)}
    {
        if (!state_) return;
        std::lock_guard lock{state_->mutex};
        ++state_->senders;
    }
    Sender(Sender const& other) : Sender{other.state_} {}
    Sender(Sender&& other) noexcept : state_{std::move(other.state_)} {}
    Sender& operator=(Sender other) noexcept
    {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // False (and `value` is dropped) when the receiving end is gone. Never blocks for long.
    bool send(T value) const
    {
        if (!state_) return false;
        {
            std::lock_guard lock{state_->mutex};
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->changed.notify_one();
        return true;
    }

    void reset()
    {
        if (!state_) return;
        {
            std::lock_guard lock{state_->mutex};
            --state_->senders;
        }
        state_->changed.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_{std::move(state)} {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept
    {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;
    ~Receiver() { close(); }

    // The next value; nothing once the queue is empty and no sender is left.
    std::optional<T> receive() { return receive_until(std::nullopt); }

    // As `receive`, but nothing also when `limit` passes first.
    std::optional<T> receive_for(std::chrono::steady_clock::duration limit)
    {
        return receive_until(std::chrono::steady_clock::now() + limit);
    }

private:
    std::optional<T> receive_until(std::optional<std::chrono::steady_clock::time_point> deadline)
    {
        if (!state_) return std::nullopt;
        std::unique_lock lock{state_->mutex};
        auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
        if (deadline) {
            if (!state_->changed.wait_until(lock, *deadline, ready)) return std::nullopt;
        } else {
            state_->changed.wait(lock, ready);
        }
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    void close()
    {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock{state_->mutex};
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
        // `dropped` goes after the lock is released: its values may own senders of this channel.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel()
{
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>{state}, Receiver<T>{state}};
}

}  // namespace zorv_core::pac
