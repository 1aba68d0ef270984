// Runs a test in a chosen time zone: sets TZ for the scope and puts the previous value back.
#pragma once

#include "platform/local_time.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace zorv::test {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(char const* zone)
    {
        if (char const* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        zorv_platform::reload_time_zone();
    }
    ~ScopedTimeZone()
    {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        zorv_platform::reload_time_zone();
    }
    ScopedTimeZone(ScopedTimeZone const&) = delete;
    ScopedTimeZone& operator=(ScopedTimeZone const&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace zorv::test
