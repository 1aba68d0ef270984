// What the probe tests share: a manager over a fresh database and a probe that must succeed.
#pragma once

#include "core/adds/probe.hpp"
#include "core/base/rt.hpp"
#include "core/manager/manager_core.hpp"
#include "core/store/store.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zorv::test {

// A manager over a fresh database in `folder`. It reads `settings` at every use; they are given
// a download folder inside `folder`, the built-in categories there, and no proxy.
inline std::shared_ptr<zorv_core::manager::ManagerCore> manager_for_probes(TempFolder const& folder,
                                                                           zorv_core::settings::Settings& settings)
{
    settings.default_save_dir = (folder / "dl").string();
    settings.categories = zorv_core::settings::default_categories(settings.default_save_dir, true);
    settings.proxy.mode = "none";
    auto opened = zorv_core::store::Store::open(folder / "zorv.db");
    if (!opened) throw std::runtime_error("cannot open the test database: " + opened.error());
    return std::make_shared<zorv_core::manager::ManagerCore>(std::move(*opened), [&settings] { return settings; });
}

// Probes `url` on `runtime`; a failed probe fails the test and gives an empty result.
inline zorv_core::adds::ProbeResult probe_ok(zorv_core::rt::Runtime& runtime, zorv_core::adds::ProbeEnv env,
                                             std::string url)
{
    zorv_core::adds::ProbeRequest request;
    request.url = std::move(url);
    auto result = runtime.spawn(zorv_core::adds::probe(std::move(env), std::move(request))).wait();
    if (!result) ADD_FAILURE() << result.error();
    return result ? *result : zorv_core::adds::ProbeResult{};
}

}  // namespace zorv::test
