// Owners of the GLib values the Linux files receive (errors, objects, strings, variants), so
// that each is released once on every path.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace zorv_platform::glib {

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct Free {
    void operator()(gpointer p) const { g_free(p); }
};
using Text = std::unique_ptr<char, Free>;

}  // namespace zorv_platform::glib
