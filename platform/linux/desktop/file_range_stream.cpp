/*
 * Serves one byte range of a file as a GIO input stream. The opening function gives a new object
 * its descriptor, the next offset and the count of bytes left; a read then fetches a piece at that
 * offset and moves both numbers together, until nothing is left and reads report the end. The
 * stream owns the descriptor, which goes at an explicit close or, failing that, when the object is
 * finalized.
 */
#include "platform/linux/desktop/file_range_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The stream's type. GIO runs the asynchronous reads of a stream that has only the blocking one
// on its worker threads, so a slow disk never holds up the main loop.
struct ZorvFileRangeStream {
    // Must stay the first member: GObject treats a pointer to this struct as a pointer to its
    // parent.
    GInputStream parent;
    int fd;
    guint64 offset;
    guint64 left;
};

struct ZorvFileRangeStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(ZorvFileRangeStream, zorv_file_range_stream, G_TYPE_INPUT_STREAM)

namespace {

ZorvFileRangeStream* file_range_of(gpointer object) { return reinterpret_cast<ZorvFileRangeStream*>(object); }

// Returns 0 for the end of the range: 10 bytes read with a buffer of 4 come as 4, 4, 2 and then 0,
// if the disk gives full pieces.
gssize read_range_piece(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error)
{
    auto* self = file_range_of(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    if (self->left == 0 || count == 0) return 0;
    auto const wanted = static_cast<size_t>(std::min<guint64>(count, self->left));
    ssize_t got = 0;
    do {
        got = ::pread(self->fd, buffer, wanted, static_cast<off_t>(self->offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // Saved first, since the calls below may change errno.
        int const code = errno;
        g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), std::strerror(code));
        return -1;
    }
    if (got == 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, "the file ended before the range did");
        return -1;
    }
    self->offset += static_cast<guint64>(got);
    self->left -= static_cast<guint64>(got);
    return got;
}

gboolean close_range(GInputStream* stream, GCancellable*, GError**)
{
    auto* self = file_range_of(stream);
    if (self->fd >= 0) ::close(self->fd);
    // Marks the descriptor as closed, so that finalizing does not close a number the system may
    // have given out again.
    self->fd = -1;
    return TRUE;
}

void finalize_range(GObject* object)
{
    auto* self = file_range_of(object);
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    G_OBJECT_CLASS(zorv_file_range_stream_parent_class)->finalize(object);
}

}  // namespace

static void zorv_file_range_stream_class_init(ZorvFileRangeStreamClass* type)
{
    G_OBJECT_CLASS(type)->finalize = finalize_range;
    G_INPUT_STREAM_CLASS(type)->read_fn = read_range_piece;
    G_INPUT_STREAM_CLASS(type)->close_fn = close_range;
}

static void zorv_file_range_stream_init(ZorvFileRangeStream* self)
{
    // Zero would be a valid descriptor, so -1 stands for none.
    self->fd = -1;
    self->offset = 0;
    self->left = 0;
}

namespace zorv_platform::desktop {

GInputStream* file_range_stream(std::filesystem::path const& path, std::uint64_t offset, std::uint64_t length,
                                GError** error)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int const code = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "%s: %s", path.c_str(), std::strerror(code));
        return nullptr;
    }
    auto* stream = file_range_of(g_object_new(zorv_file_range_stream_get_type(), nullptr));
    stream->fd = fd;
    stream->offset = offset;
    stream->left = length;
    return G_INPUT_STREAM(stream);
}

}  // namespace zorv_platform::desktop
