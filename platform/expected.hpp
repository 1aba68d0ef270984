// A value or the error that took its place. Operations in Zorv report expected failures as an
// error value carrying one English sentence (the default error type), never as an exception.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorv {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error)
{
    return {std::forward<E>(error)};
}

template <class T, class E = std::string>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    Expected() requires std::is_default_constructible_v<T> : state_{std::in_place_index<0>} {}
    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::decay_t<U>, Expected>)
        // The requires clause keeps Expected itself out, so the copy and move constructors stay
        // in charge of copies (the forwarding-reference check does not read requires clauses).
        Expected(U&& value)  // NOLINT(google-explicit-constructor,bugprone-forwarding-reference-overload)
        : state_{std::in_place_index<0>, std::forward<U>(value)}
    {
    }
    template <class G>
    Expected(Unexpected<G> failure)  // NOLINT(google-explicit-constructor)
        : state_{std::in_place_index<1>, std::move(failure.error)}
    {
    }

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return check_value(), std::get<0>(state_); }
    T const& value() const& { return check_value(), std::get<0>(state_); }
    T&& value() && { return check_value(), std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    T const& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const&
    {
        return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }

    E& error() & { return check_error(), std::get<1>(state_); }
    E const& error() const& { return check_error(), std::get<1>(state_); }
    E&& error() && { return check_error(), std::get<1>(std::move(state_)); }

private:
    void check_value() const { assert(has_value() && "Expected holds an error"); }
    void check_error() const { assert(!has_value() && "Expected holds a value"); }

    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <class G>
    Expected(Unexpected<G> failure)  // NOLINT(google-explicit-constructor)
        : error_{std::in_place, std::move(failure.error)}
    {
    }

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value() && "Expected holds an error"); }
    E const& error() const& { return assert(!has_value()), *error_; }
    E&& error() && { return assert(!has_value()), std::move(*error_); }

private:
    // Optional, so that an error type without a default (a record with a private constructor)
    // can be the error of a void result too.
    std::optional<E> error_{};
};

}  // namespace zorv
