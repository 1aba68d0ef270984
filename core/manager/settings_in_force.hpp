// The face of code that only reads the settings in force: one call, so that such code needs
// neither the events, the clock nor the runtime of the session that implements it.
#pragma once

#include "core/settings/settings.hpp"

namespace zorv_core::manager {

class SettingsInForce {
public:
    // The settings in force, as a copy; read without the state lock.
    virtual settings::Settings settings() const = 0;

protected:
    SettingsInForce() = default;
    SettingsInForce(SettingsInForce const&) = delete;
    SettingsInForce& operator=(SettingsInForce const&) = delete;
    ~SettingsInForce() = default;
};

}  // namespace zorv_core::manager
