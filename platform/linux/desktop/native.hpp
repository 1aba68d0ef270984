// The GTK objects behind the desktop interfaces, for the other GTK files of this folder.
#pragma once

#include "platform/desktop/web_window.hpp"

#include <gtk/gtk.h>

namespace zorv_platform::desktop {

struct NativeAccess {
    // The top-level window, or null when there is none (no window given, or it is gone).
    static GtkWindow* window(WebWindow const* window);
};

}  // namespace zorv_platform::desktop
