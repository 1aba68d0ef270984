// The strict JSON reader and the record readers built on it (the settings record exercises
// every kind of member), fed arbitrary text. What they accept must survive a write and a second
// read unchanged.
#include "fuzz/fuzz_target.hpp"

#include "core/base/json_value.hpp"
#include "core/settings/settings.hpp"

ZORV_FUZZ_TARGET(json)
{
    namespace json = zorv_core::json;
    namespace settings = zorv_core::settings;
    auto const text = zorv::fuzz::text_of(data);

    if (auto const value = json::parse(text)) {
        auto const written = json::dump(*value);
        auto const again = json::parse(written);
        zorv::fuzz::require(again.has_value(), "a dumped value parses");
        zorv::fuzz::require(json::dump(*again) == written, "parse and dump are a fixed point");
    }
    if (auto const read = settings::from_json(text)) {
        auto const again = settings::from_json(settings::write_settings_json(*read));
        zorv::fuzz::require(again.has_value(), "written settings read back");
        zorv::fuzz::require(*again == *read, "settings survive a write and a read");
    }
}
