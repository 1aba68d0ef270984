/*
 * Hands an address to the desktop's default program for it and turns a failure into an error
 * sentence, copied before GIO's error is freed.
 */
#include "platform/desktop/browser.hpp"

#include <gio/gio.h>

namespace zorv_platform::desktop {

zorv::Expected<void> open_in_browser(std::string const& url)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) != FALSE) return {};
    std::string message = error != nullptr ? error->message : "no program opens " + url;
    if (error != nullptr) g_error_free(error);
    return zorv::unexpected(std::move(message));
}

}  // namespace zorv_platform::desktop
