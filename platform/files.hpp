// Files and folders as the download code needs them: free space, files replaced in one step,
// modification times, extended attributes, and a file handle with positional reads and writes.
//
// Errors are the system's description with its number, "No space left on device (os error
// 28)"; callers add what they were doing ("cannot write to disk: {}").
#pragma once

#include "platform/expected.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace zorv_platform {

namespace process {
class BlockingInput;
}

using FileTime = std::chrono::system_clock::time_point;

// rw-r--r-- before the umask: the mode of ordinary new files.
inline constexpr std::filesystem::perms DefaultFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read |
    std::filesystem::perms::others_read;
// rw-------: files that hold a secret.
inline constexpr std::filesystem::perms PrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// The bytes this user may still write on the file system that holds `path`. The path need not
// exist: the nearest existing folder above it is asked.
zorv::Expected<std::uint64_t> free_space(std::filesystem::path const& path);

// Makes the entries of `folder` (files created, renamed or removed in it) durable: after it
// returns, a power cut keeps them. One call covers every change made in the folder before it.
zorv::Expected<void> sync_folder(std::filesystem::path const& folder);

// Creates `folder` and each missing folder above it with mode 0700 (rwx------). Folders that
// exist are left as they are.
zorv::Expected<void> create_private_folder(std::filesystem::path const& folder);

// Makes a new folder with mode 0700 in `parent` (which must exist), named `prefix` followed by six
// random characters; never a folder that was there before.
zorv::Expected<std::filesystem::path> create_unique_private_folder(std::filesystem::path const& parent,
                                                                   std::string_view prefix);

// Creates the file `path` with mode 0600 and `contents`. Fails when anything of that name exists,
// a symbolic link included, so a secret is never written through a name someone else prepared.
zorv::Expected<void> create_private_file(std::filesystem::path const& path, std::string_view contents);

// Creates `folder` with mode 0700 (its parent must exist), or takes the one already there when it
// is a folder itself (not a symbolic link to one) that this user owns, and closes it to other
// users. Anything else at the name is refused with a sentence that says what is there, so the
// files made inside go where this user decides, never where a planted link leads.
zorv::Expected<void> create_own_folder(std::filesystem::path const& folder);

// Checks that `folder` is this user's own private folder: a folder itself (not a symbolic link to
// one), owned by this user, that nobody else may list, enter or write to. In a folder that every
// user can write to (the temporary folder) another user may have made the name first, to read or
// replace what we put there. The error says which of these fails.
zorv::Expected<void> check_private_folder(std::filesystem::path const& folder);

// What a replaced file survives once write_file_atomically returns. `power_loss`: the new bytes
// and the rename are flushed to disk (two syncs, the folder's too). `crash`: they are in the
// system's cache and the rename is done, so the program may end at any moment after the call and
// the new file stays; a power cut may lose the latest writes. File systems that write a replacing
// file's data before the rename (ext4 and btrfs as mounted by default) then leave the old file or
// the new one; others may leave an empty file.
enum class Durability { power_loss, crash };

// Replaces `path` (or creates it) with `contents` in one step: the bytes are written under a
// temporary name in the same folder and then renamed over `path`, so a reader sees the old file
// or the new one, never a part. `mode` applies to the new file (before the umask); pass
// PrivateFileMode for secrets. On failure the temporary file is removed.
zorv::Expected<void> write_file_atomically(std::filesystem::path const& path, std::string_view contents,
                                           std::filesystem::perms mode = DefaultFileMode,
                                           Durability durability = Durability::power_loss);

// Writes `contents` over the existing file `path` from its start, in place: for a small file
// rewritten after every event, where a new file each time would free an inode each time, and
// ext4 steps over every recently freed inode when it next creates a file in that group. Only
// when `path` is a regular file no longer than `contents`, so that the write leaves exactly
// `contents` at whatever moment the program stops (a file of one page is written in one step);
// otherwise nothing is written and the answer is false. It survives what `Durability::crash`
// does; a power cut in the middle may leave the file cut short, and a reader in another process
// may see a write in progress.
zorv::Expected<bool> overwrite_growing_file(std::filesystem::path const& path, std::string_view contents);

// Renames `from` to `to` only where nothing is at `to`, in one step: a file, folder or link (even
// a dangling one) that is there, or appears there at any moment before, stays as it is and the
// rename fails with std::errc::file_exists. A file system that cannot refuse in the rename itself
// (NFS, some FUSE ones) gets a second name, which is never made over an entry, and then loses the
// first. One that has neither way is asked whether the name is taken just before a plain rename,
// which leaves a moment between the two. The answer is the system's error code rather than a
// text: callers act on its kind (a name taken, another file system).
std::error_code rename_no_replace(std::filesystem::path const& from, std::filesystem::path const& to);

// Swaps two existing paths (files or folders) in one step: each name then leads to what the other
// led to. Fails with EINVAL (os error 22) on a file system that cannot swap.
zorv::Expected<void> exchange_paths(std::filesystem::path const& a, std::filesystem::path const& b);

// What a path names itself, a symbolic link not followed (std::filesystem follows links for
// sizes): its kind, and its size in bytes as the file system reports it (for a link, the length
// of the path it holds).
enum class EntryKind {
    file,
    folder,
    link,
    other,  // a FIFO, a socket, a device
};
struct EntryStatus {
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;
};
zorv::Expected<EntryStatus> entry_status(std::filesystem::path const& path);

// A file's modification time, to the nanosecond where the file system keeps it.
zorv::Expected<FileTime> modified_time(std::filesystem::path const& path);
// Sets the modification time and leaves the access time as it is.
zorv::Expected<void> set_modified_time(std::filesystem::path const& path, FileTime time);

// Extended attributes: short named values stored with a file (on Linux as user attributes, so
// "xdg.origin.url" is kept as "user.xdg.origin.url"). Many file systems and most special files
// cannot hold them; those failures have their own kinds so that callers may ignore them.
enum class AttributeFailure {
    unsupported,    // the file system keeps no such attributes
    not_permitted,  // this file may not carry one (a link or device, another user's file)
    other,
};
struct AttributeError {
    AttributeFailure kind = AttributeFailure::other;
    std::string message{};
};
zorv::Expected<void, AttributeError> set_attribute(std::filesystem::path const& path, std::string_view name,
                                                   std::string_view value);
// The value, or nullopt when the file has no attribute of that name.
zorv::Expected<std::optional<std::string>, AttributeError> attribute(std::filesystem::path const& path,
                                                                     std::string_view name);

struct OpenOptions {
    bool write = false;      // open for writing as well as reading
    bool create = false;     // create the file when it is missing (needs write)
    bool exclusive = false;  // with create: fail when the file exists
    bool truncate = false;   // with write: empty the file on opening
    // Refuse a symbolic link at the path and anything that is not a regular file (a folder, a
    // FIFO, a device): for files the program creates in folders that others may write to.
    bool regular_only = false;
    std::filesystem::perms mode = DefaultFileMode;  // of a created file, before the umask
};

// An open file, closed when the object goes. Reads and writes name their offset, so several
// writers may share one File (each call is one system call sequence of its own).
class File {
public:
    static zorv::Expected<File> open(std::filesystem::path const& path, OpenOptions options = {});
    // A new empty regular file at `path`, open for reading and writing, in place of whatever was
    // there: a file or a link is removed itself (never what a link leads to), a folder stays and
    // fails the call. The file is created exclusively and without following links, so an entry
    // planted between the removal and the creation fails the call instead of being opened.
    static zorv::Expected<File> create_anew(std::filesystem::path const& path,
                                            std::filesystem::perms mode = DefaultFileMode);

    // A new file without a name in `folder`, open for reading and writing: nothing of it is seen
    // in the folder, and nothing of it is left after a crash, until `link_as` names it. None
    // where the file system cannot make such files; the caller then names a file of its own.
    static zorv::Expected<std::optional<File>> create_unnamed(std::filesystem::path const& folder,
                                                              std::filesystem::perms mode = DefaultFileMode);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(File const&) = delete;
    File& operator=(File const&) = delete;
    ~File();

    bool is_open() const noexcept { return descriptor_ >= 0; }

    // Writes all of `bytes` at `offset`, repeating short writes. A write that takes no byte
    // fails with "failed to write whole buffer".
    zorv::Expected<void> write_all_at(std::span<std::byte const> bytes, std::uint64_t offset);
    zorv::Expected<void> write_all_at(std::string_view bytes, std::uint64_t offset);
    // Reads up to buffer.size() bytes at `offset`; 0 means the end of the file.
    zorv::Expected<std::size_t> read_at(std::span<std::byte> buffer, std::uint64_t offset);

    zorv::Expected<std::uint64_t> size() const;
    // Cuts or extends the file to `size` bytes (an extension reads as zeros).
    zorv::Expected<void> set_size(std::uint64_t size);
    // Flushes the file's data and metadata to the disk.
    zorv::Expected<void> sync();
    // Asks the system to start writing the `length` bytes at `offset` to the disk without
    // waiting for them, so that a later `sync` finds less to write. Guarantees nothing by
    // itself; where the system has no such request it does nothing.
    void start_writeback(std::uint64_t offset, std::uint64_t length);
    zorv::Expected<void> set_modified_time(FileTime time);
    // Closes now and reports what closing found (a late write error on some file systems).
    zorv::Expected<void> close();
    // Gives a file from `create_unnamed` the name `path` in its folder, in one step, in place of
    // whatever was there: a file or a link is removed itself (never what a link leads to), a
    // folder stays and fails the call.
    zorv::Expected<void> link_as(std::filesystem::path const& path) const;

private:
    friend class process::BlockingInput;  // hands the file's pages to a pipe
    explicit File(int descriptor) noexcept : descriptor_{descriptor} {}

    int descriptor_ = -1;
};

}  // namespace zorv_platform
