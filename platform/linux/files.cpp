/*
 * Wraps Linux file system calls so that callers get an expected value, with the error as text,
 * instead of errno. The free functions work on paths: private folders and files, atomic
 * replacement, renames that refuse to overwrite, times and extended attributes. File owns one
 * descriptor and does its reads and writes at explicit offsets, so its calls share no file
 * position. Exported functions that take a path call assert_may_block before touching the disk,
 * while File's operations on an open descriptor do not. A finished file reaches its name in one of
 * two ways: a randomly named temporary renamed over it, or an unnamed file from create_unnamed
 * that link_as names once it is written.
 */
#include "platform/files.hpp"

#include "platform/blocking.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

namespace zorv_platform {

namespace fs = std::filesystem;

namespace {

zorv::Unexpected<std::string> os_failure(int error) { return zorv::unexpected(os_error_text(error)); }

// Reads errno at the moment of the call, so it has to come straight after the failed system call.
// Where a close or unlink comes in between, the callers save errno first and use the overload
// above.
zorv::Unexpected<std::string> os_failure() { return os_failure(errno); }

// Closes a descriptor on every exit path of the functions below.
class Descriptor {
public:
    // Takes ownership of the result of open as it is. A negative value is allowed and means that
    // there is nothing to close, so callers test get() after construction.
    explicit Descriptor(int fd) noexcept : fd_{fd} {}
    // Two owners of one number would close it twice, and the second close could hit a descriptor
    // that another thread has just been given.
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    // Hands the descriptor to the caller and leaves -1, so the destructor does nothing. It is used
    // where the result of close matters, because the destructor drops it.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky (07777).
// When the result is passed to open, the process's umask still removes bits from it.
mode_t mode_bits(fs::perms mode) { return static_cast<mode_t>(mode & fs::perms::mask); }

// Rounds the seconds down rather than towards zero, because tv_nsec must lie in 0 to 999,999,999.
// A time 0.25 s before the epoch becomes tv_sec -1 and tv_nsec 750,000,000; truncation would give
// 0 and a negative nanosecond count, which the kernel refuses.
timespec to_timespec(FileTime time)
{
    auto const since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    auto const seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    return timespec{
        .tv_sec = static_cast<time_t>(seconds.count()),
        .tv_nsec = static_cast<long>((since_epoch - seconds).count()),
    };
}

FileTime from_timespec(timespec const& ts)
{
    auto const since_epoch = std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
    return FileTime{std::chrono::duration_cast<FileTime::duration>(since_epoch)};
}

// Linux sorts extended attributes by a prefix, and "user." is the one open to ordinary programs. A
// name "origin" is stored as "user.origin".
std::string user_attribute_name(std::string_view name) { return "user." + std::string{name}; }

// Sorts the errors a caller may want to treat apart: ENOTSUP means that the file system or the
// entry takes no such attributes, EPERM that the change is not permitted. Everything else, EACCES
// included, stays `other` and is told apart only by its message.
zorv::Unexpected<AttributeError> attribute_failure(int error)
{
    auto kind = AttributeFailure::other;
    if (error == ENOTSUP) {
        kind = AttributeFailure::unsupported;
    } else if (error == EPERM) {
        kind = AttributeFailure::not_permitted;
    }
    return zorv::unexpected(AttributeError{.kind = kind, .message = os_error_text(error)});
}

// Builds a hidden sibling name: for "a.txt" it is ".a.txt.", twelve random hexadecimal digits and
// ".tmp". Only the file name is returned, so the caller has to put the folder in front.
std::string temporary_name(fs::path const& path)
{
    std::array<unsigned char, 6> bytes{};
    fill_random(bytes);
    std::string name = "." + path.filename().native() + ".";
    for (unsigned char b : bytes) {
        constexpr char Hex[] = "0123456789abcdef";
        // The high half of the byte goes first: 0xA3 gives "a" and then "3".
        name.push_back(Hex[b >> 4]);
        name.push_back(Hex[b & 0xF]);
    }
    return name + ".tmp";
}

// Repeats write until nothing is left, since one call may take only part of the buffer. On failure
// the part already written stays in the file, and cleaning up is the caller's task.
zorv::Expected<void> write_all(int fd, std::string_view contents)
{
    while (!contents.empty()) {
        auto const n = ::write(fd, contents.data(), contents.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_failure();
        }
        // A write that takes nothing sets no errno and would repeat forever, so it ends here with
        // a text of its own.
        if (n == 0) {
            return zorv::unexpected(std::string{"failed to write whole buffer"});
        }
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

// Answers for a path that need not exist yet by asking about its closest existing ancestor. For
// "/data/new/x", where only "/data" exists, the first two queries fail with ENOENT and the third
// gives the answer.
zorv::Expected<std::uint64_t> free_space(fs::path const& path)
{
    zorv_platform::assert_may_block("use a file");
    fs::path folder = path.empty() ? fs::path{"."} : path;
    for (;;) {
        struct statvfs info {};
        if (::statvfs(folder.c_str(), &info) == 0) {
            // Block counts are in units of f_frsize, and f_bsize stands in where that is reported
            // as 0. f_bavail leaves out the blocks reserved for the superuser, so the result is
            // what an ordinary process can use.
            auto const unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
            return static_cast<std::uint64_t>(info.f_bavail) * unit;
        }
        int const error = errno;
        if (error != ENOENT && error != ENOTDIR) {
            return os_failure(error);
        }
        if (!folder.has_relative_path()) {
            return os_failure(error);  // the root itself is missing: nothing left to ask
        }
        folder = folder.parent_path();
        if (folder.empty()) {
            folder = ".";
        }
    }
}

// Syncing a folder makes its entries durable, that is names created, renamed or removed in it. It
// does not sync the contents of the files they name.
zorv::Expected<void> sync_folder(fs::path const& folder)
{
    zorv_platform::assert_may_block("use a file");
    fs::path const path = folder.empty() ? fs::path{"."} : folder;
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return os_failure();
    }
    int const synced = ::fsync(descriptor);
    // Saved before close, which may overwrite errno.
    int const error = errno;
    ::close(descriptor);
    if (synced != 0) {
        return os_failure(error);
    }
    return {};
}

// Creates the folder and its missing parents, each with mode 0700. An existing folder is accepted
// with whatever mode and owner it has; create_own_folder and check_private_folder are the ones
// that look at those.
zorv::Expected<void> create_private_folder(fs::path const& folder)
{
    zorv_platform::assert_may_block("use a file");
    if (::mkdir(folder.c_str(), 0700) == 0) {
        return {};
    }
    int const error = errno;
    if (error == EEXIST) {
        struct stat info {};
        // stat follows links, so a symbolic link to a folder counts as a folder here.
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            return {};
        }
        return os_failure(ENOTDIR);
    }
    auto const parent = folder.parent_path();
    // Only a missing parent is worth a recursion. An empty parent (a bare relative name) or a
    // parent equal to the folder itself (the root) ends it, since there is nothing further up to
    // create.
    if (error != ENOENT || parent.empty() || parent == folder) {
        return os_failure(error);
    }
    if (auto made = create_private_folder(parent); !made) {
        return made;
    }
    // EEXIST counts as success: another process may have made the folder since the first try. A
    // path with a trailing slash arrives here too, because its parent_path is the same folder
    // without the slash, which the recursion has just made.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return os_failure();
    }
    return {};
}

zorv::Expected<fs::path> create_unique_private_folder(fs::path const& parent, std::string_view prefix)
{
    zorv_platform::assert_may_block("use a file");
    // mkdtemp needs the six X at the very end and overwrites them in place, so the string must be
    // writable and holds the chosen name afterwards. The folder is created with mode 0700.
    std::string name_template = (parent / (std::string{prefix} + "XXXXXX")).string();
    if (::mkdtemp(name_template.data()) == nullptr) {
        return os_failure();
    }
    return fs::path{name_template};
}

// O_EXCL makes an existing entry an error, and that return comes before any unlink, so a file that
// was already there is left alone. From then on the file is this call's own, and a failed write or
// close removes it, so no half-written file stays behind.
zorv::Expected<void> create_private_file(fs::path const& path, std::string_view contents)
{
    zorv_platform::assert_may_block("use a file");
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return os_failure();
    }
    while (!contents.empty()) {
        auto const written = ::write(fd, contents.data(), contents.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write of zero bytes leaves errno unset, so EIO is reported in its place. The value
            // is taken before close and unlink can change errno.
            int const error = written < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            return os_failure(error);
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    // Some file systems, network ones among them, report a failed write only at close, so its
    // result decides whether the file counts as written.
    if (::close(fd) != 0) {
        int const error = errno;
        ::unlink(path.c_str());
        return os_failure(error);
    }
    return {};
}

// Stricter than create_private_folder: it makes one level only, and an existing entry must be a
// real folder that belongs to the effective user. If group or others have access to it, that
// access is taken away instead of being reported.
zorv::Expected<void> create_own_folder(fs::path const& folder)
{
    zorv_platform::assert_may_block("use a file");
    if (::mkdir(folder.c_str(), 0700) == 0) {
        return {};
    }
    if (errno != EEXIST) {
        return zorv::unexpected(folder.string() + ": " + os_error_text(errno));
    }
    struct stat info {};
    // lstat looks at the entry itself, so a link to a folder is seen as a link and refused below.
    if (::lstat(folder.c_str(), &info) != 0) {
        return zorv::unexpected(folder.string() + ": " + os_error_text(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        return zorv::unexpected(folder.string() + " is a symbolic link, not a folder");
    }
    if (!S_ISDIR(info.st_mode)) {
        return zorv::unexpected(folder.string() + " is not a folder");
    }
    if (info.st_uid != ::geteuid()) {
        return zorv::unexpected(folder.string() + " belongs to another user");
    }
    // 077 covers the permission bits of group and others. For mode 0755 the result is 055, so the
    // folder has to be closed; for 0700 it is 0 and nothing is left to do.
    if ((info.st_mode & 077) == 0) {
        return {};
    }
    // Closed through a descriptor of the folder itself, so that a name swapped after the check
    // cannot turn the change onto something else.
    Descriptor fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.get() < 0) {
        return zorv::unexpected(folder.string() + ": " + os_error_text(errno));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        return zorv::unexpected(folder.string() + ": " + os_error_text(errno));
    }
    // Device and inode number together identify a folder, so a difference means that the name led
    // to another one by the time it was opened.
    if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino || opened.st_uid != ::geteuid()) {
        return zorv::unexpected(folder.string() + " was replaced while it was checked");
    }
    if (::fchmod(fd.get(), 0700) != 0) {
        return zorv::unexpected(folder.string() + ": " + os_error_text(errno));
    }
    return {};
}

// Applies the same tests as create_own_folder but changes nothing: a missing folder or one open to
// others is an error. A symbolic link fails the folder test, because lstat does not follow it.
zorv::Expected<void> check_private_folder(fs::path const& folder)
{
    zorv_platform::assert_may_block("use a file");
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return zorv::unexpected(folder.string() + ": " + os_error_text(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return zorv::unexpected(folder.string() + " is not a folder");
    }
    if (info.st_uid != ::geteuid()) {
        return zorv::unexpected(folder.string() + " belongs to another user");
    }
    if ((info.st_mode & 077) != 0) {
        // Four octal digits and the terminating zero fit in eight characters: the mask 07777 rules
        // out a longer number.
        std::array<char, 8> mode{};
        std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return zorv::unexpected(folder.string() + " is open to other users (mode " + mode.data() + ")");
    }
    return {};
}

// Writes the contents under a temporary name and then renames it over the path, so a reader finds
// either the old file or the whole new one. Any failure up to the rename removes the temporary and
// leaves the old file in place. A symbolic link at the path is itself replaced, not followed.
zorv::Expected<void> write_file_atomically(fs::path const& path, std::string_view contents, fs::perms mode,
                                           Durability durability)
{
    zorv_platform::assert_may_block("use a file");
    // The temporary has to be in the target's own folder, since rename cannot cross file systems.
    auto const folder = path.parent_path().empty() ? fs::path{"."} : path.parent_path();
    auto const temporary = folder / temporary_name(path);
    Descriptor fd{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_bits(mode))};
    if (fd.get() < 0) {
        return os_failure();
    }
    auto written = write_all(fd.get(), contents);
    bool const sync = durability == Durability::power_loss;
    // The data must reach the disk before the rename does. Otherwise a power loss could leave the
    // new name on a file whose contents were never stored.
    if (written && sync && ::fsync(fd.get()) != 0) {
        written = os_failure();
    }
    // Closed by hand because the result counts, with release() first so that the destructor does
    // not close the same number again.
    if (written && ::close(fd.release()) != 0) {
        written = os_failure();
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = os_failure();
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    if (!sync) {
        return {};
    }
    // Make the rename itself durable. The new contents are in place whatever this reports, and
    // some file systems cannot sync a folder, so its result is not the caller's concern.
    Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
    return {};
}

// Writes over an existing file in place, keeping its inode, owner and mode. False means that
// nothing was written because this way does not fit: the file is missing, is a symbolic link, is
// not a regular file or is longer than the new contents. An error during the write can leave the
// file partly overwritten.
zorv::Expected<bool> overwrite_growing_file(fs::path const& path, std::string_view contents)
{
    zorv_platform::assert_may_block("use a file");
    Descriptor fd{::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ELOOP) {
            return false;
        }
        return os_failure();
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return os_failure();
    }
    // The file is never truncated, so the new contents have to cover all of the old. With 10 bytes
    // on disk and 8 to write, the last 2 old bytes would remain, hence false.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > contents.size()) {
        return false;
    }
    // The descriptor's offset starts at 0: plain writes go from the start.
    if (auto written = write_all(fd.get(), contents); !written) {
        return zorv::unexpected(written.error());
    }
    if (::close(fd.release()) != 0) {
        return os_failure();
    }
    return true;
}

// Tries three ways in turn, going on only when an error says that the current one is not
// supported: renameat2 with its flag, then link and unlink, then a look at the target followed by
// a plain rename. A taken target gives EEXIST.
std::error_code rename_no_replace(fs::path const& from, fs::path const& to)
{
    zorv_platform::assert_may_block("use a file");
    auto const system_error = [](int error) { return std::error_code{error, std::generic_category()}; };
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    // EINVAL: the file system does not take the flag; ENOSYS: the kernel (or a filter in front
    // of it) has no renameat2. Every other answer is the rename's own.
    if (errno != EINVAL && errno != ENOSYS) {
        return system_error(errno);
    }
    // link never makes a name over an entry; across file systems it fails with EXDEV, as the
    // rename does.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            int const error = errno;
            ::unlink(to.c_str());  // the second name is ours: the move is undone
            return system_error(error);
        }
        return {};
    }
    // EPERM or EOPNOTSUPP: no hard links on this file system (FAT, many network shares).
    if (errno != EPERM && errno != EOPNOTSUPP) {
        return system_error(errno);
    }
    struct stat entry {};
    // lstat also finds a symbolic link whose target is missing, which still counts as a taken
    // name.
    if (::lstat(to.c_str(), &entry) == 0) {
        return system_error(EEXIST);
    }
    if (errno != ENOENT) {
        return system_error(errno);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return system_error(errno);
    }
    return {};
}

// Swaps the two entries in one atomic step, so both must exist and lie on the same file system.
// There is no fallback: where the flag is not supported, the call fails.
zorv::Expected<void> exchange_paths(std::filesystem::path const& a, std::filesystem::path const& b)
{
    zorv_platform::assert_may_block("use a file");
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return os_failure(errno);
    return {};
}

// Describes the entry itself and does not follow a symbolic link, whose size is then the length of
// its target text. Devices, sockets and FIFOs match none of the branches and keep the kind that
// EntryStatus starts with.
zorv::Expected<EntryStatus> entry_status(fs::path const& path)
{
    zorv_platform::assert_may_block("use a file");
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return os_failure();
    }
    EntryStatus status;
    status.size = static_cast<std::uint64_t>(info.st_size);
    if (S_ISREG(info.st_mode)) {
        status.kind = EntryKind::file;
    } else if (S_ISDIR(info.st_mode)) {
        status.kind = EntryKind::folder;
    } else if (S_ISLNK(info.st_mode)) {
        status.kind = EntryKind::link;
    }
    return status;
}

// Follows symbolic links, unlike entry_status, so the time is that of the file a link leads to.
zorv::Expected<FileTime> modified_time(fs::path const& path)
{
    zorv_platform::assert_may_block("use a file");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return os_failure();
    }
    return from_timespec(info.st_mtim);
}

zorv::Expected<void> set_modified_time(fs::path const& path, FileTime time)
{
    zorv_platform::assert_may_block("use a file");
    // The first element is the access time, which UTIME_OMIT leaves as it is; the second is the
    // modification time.
    timespec const times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, to_timespec(time)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        return os_failure();
    }
    return {};
}

// Flags of 0 create the attribute or replace an existing one. The path is followed through
// symbolic links.
zorv::Expected<void, AttributeError> set_attribute(fs::path const& path, std::string_view name, std::string_view value)
{
    zorv_platform::assert_may_block("use a file");
    auto const full_name = user_attribute_name(name);
    if (::setxattr(path.c_str(), full_name.c_str(), value.data(), value.size(), 0) != 0) {
        return attribute_failure(errno);
    }
    return {};
}

// An empty optional means that the file has no such attribute, which differs from an attribute
// whose value is an empty string. The size is asked for first and the value read second, so each
// step has to allow for a change made in between.
zorv::Expected<std::optional<std::string>, AttributeError> attribute(fs::path const& path, std::string_view name)
{
    zorv_platform::assert_may_block("use a file");
    auto const full_name = user_attribute_name(name);
    for (;;) {
        auto const size = ::getxattr(path.c_str(), full_name.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) {
                return std::optional<std::string>{};
            }
            return attribute_failure(errno);
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        auto const got = ::getxattr(path.c_str(), full_name.c_str(), value.data(), value.size());
        if (got < 0) {
            if (errno == ERANGE) {
                continue;  // it grew between the two calls
            }
            if (errno == ENODATA) {
                return std::optional<std::string>{};
            }
            return attribute_failure(errno);
        }
        // The value may have shrunk since its size was asked for, so the string is cut to what was
        // read.
        value.resize(static_cast<std::size_t>(got));
        return std::optional<std::string>{std::move(value)};
    }
}

// ---------------------------------------------------------------------------------------------
// File

zorv::Expected<File> File::open(fs::path const& path, OpenOptions options)
{
    zorv_platform::assert_may_block("use a file");
    int flags = O_CLOEXEC | (options.write ? O_RDWR : O_RDONLY);
    if (options.write && options.create) {
        flags |= O_CREAT;
        if (options.exclusive) {
            flags |= O_EXCL;
        }
    }
    if (options.write && options.truncate) {
        flags |= O_TRUNC;
    }
    if (options.regular_only) {
        // O_NOFOLLOW fails on a link in the last component; O_NONBLOCK keeps a FIFO from
        // blocking the open, which the type check below then refuses.
        flags |= O_NOFOLLOW | O_NONBLOCK;
    }
    int const fd = ::open(path.c_str(), flags, mode_bits(options.mode));
    if (fd < 0) {
        return os_failure();
    }
    // From here on the File owns the descriptor, so the early returns below close it.
    File file{fd};
    if (options.regular_only) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            return os_failure();
        }
        if (!S_ISREG(info.st_mode)) {
            return zorv::unexpected(std::string{"not a regular file"});
        }
        // O_NONBLOCK was wanted only for the open itself. It is cleared while the other status
        // flags are kept.
        int const status = ::fcntl(fd, F_GETFL);
        if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            return os_failure();
        }
    }
    return file;
}

// Gives a new, empty file in place of whatever had the name. The old entry is unlinked, not
// truncated, so a process that has the old file open keeps its contents, and a symbolic link is
// removed without touching its target. A folder cannot be unlinked this way and gives an error.
zorv::Expected<File> File::create_anew(fs::path const& path, fs::perms mode)
{
    zorv_platform::assert_may_block("use a file");
    int constexpr Flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Usually nothing is there: the name is tried first, and removed only when it is taken.
    int fd = ::open(path.c_str(), Flags, mode_bits(mode));
    if (fd < 0 && errno == EEXIST) {
        // ENOENT means that someone else has removed the entry already, which serves as well. The
        // second open still has O_EXCL, so a name taken again in between is an error.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return os_failure();
        }
        fd = ::open(path.c_str(), Flags, mode_bits(mode));
    }
    if (fd < 0) {
        return os_failure();
    }
    return File{fd};
}

// The file has no name and vanishes when its last descriptor is closed, so an abandoned write
// leaves nothing to clean up. Leaving out O_EXCL matters: with O_TMPFILE that flag would forbid
// link_as to name the file later. An empty optional tells the caller that unnamed files are not
// supported here.
zorv::Expected<std::optional<File>> File::create_unnamed(fs::path const& folder, fs::perms mode)
{
    zorv_platform::assert_may_block("use a file");
    int const fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, mode_bits(mode));
    if (fd >= 0) {
        return std::optional<File>{File{fd}};
    }
    // Kernels and file systems without unnamed files answer with one of these.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        return std::optional<File>{};
    }
    return os_failure();
}

// Gives the open file a name, which has to be on the same file system, as for any hard link. The
// File stays open and usable.
zorv::Expected<void> File::link_as(fs::path const& path) const
{
    zorv_platform::assert_may_block("use a file");
    // The descriptor's entry in /proc names the unnamed file, and linking through it needs no
    // privilege; linking the descriptor itself (AT_EMPTY_PATH) may need one, so it is only the
    // way without /proc.
    auto const self = "/proc/self/fd/" + std::to_string(descriptor_);
    // Looked up once per process and then reused for every later call.
    static bool const through_proc = ::access("/proc/self/fd", F_OK) == 0;
    auto link = [&] {
        // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the file
        // behind it and not that entry.
        return through_proc ? ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW)
                            : ::linkat(descriptor_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
    };
    int result = link();
    if (result != 0 && errno == EEXIST) {
        // linkat never replaces: what is there goes first, itself, and an entry planted in
        // between fails the call.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return os_failure();
        }
        result = link();
    }
    if (result != 0) {
        return os_failure();
    }
    return {};
}

// Leaves -1 in the source, which the destructor takes as nothing to close, so a descriptor has one
// owner at a time.
File::File(File&& other) noexcept : descriptor_{std::exchange(other.descriptor_, -1)} {}

File& File::operator=(File&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its dead number.
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

// Drops the result of close. A caller who has to know that the writes succeeded calls close()
// first.
File::~File()
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

// Writes at the given offset without moving the file position, repeating after partial writes. If
// 4 of 10 bytes are taken at offset 100, the next turn writes 6 bytes at 104. Empty input succeeds
// without a system call.
zorv::Expected<void> File::write_all_at(std::span<std::byte const> bytes, std::uint64_t offset)
{
    while (!bytes.empty()) {
        // Checked on each turn because the offset grows; a value above off_t's maximum would turn
        // negative in the cast.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return os_failure(EFBIG);
        }
        auto const n = ::pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_failure();
        }
        if (n == 0) {
            return zorv::unexpected(std::string{"failed to write whole buffer"});
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

zorv::Expected<void> File::write_all_at(std::string_view bytes, std::uint64_t offset)
{
    return write_all_at(std::as_bytes(std::span{bytes.data(), bytes.size()}), offset);
}

// Makes one successful read, which may return fewer bytes than the buffer holds, so a caller who
// needs them all has to repeat it. Zero means the end of the file or an empty buffer.
zorv::Expected<std::size_t> File::read_at(std::span<std::byte> buffer, std::uint64_t offset)
{
    // No file can reach this far, so the offset is treated as past the end and not as an error.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::size_t{0};
    }
    for (;;) {
        auto const n = ::pread(descriptor_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return os_failure();
        }
    }
}

zorv::Expected<std::uint64_t> File::size() const
{
    struct stat info {};
    if (::fstat(descriptor_, &info) != 0) {
        return os_failure();
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// Cuts the file or extends it; an extended part reads as zeros.
zorv::Expected<void> File::set_size(std::uint64_t size)
{
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return os_failure(EFBIG);
    }
    for (;;) {
        if (::ftruncate(descriptor_, static_cast<off_t>(size)) == 0) {
            return {};
        }
        if (errno != EINTR) {
            return os_failure();
        }
    }
}

zorv::Expected<void> File::sync()
{
    if (::fsync(descriptor_) != 0) {
        return os_failure();
    }
    return {};
}

// Asks the kernel to begin writing the range out and does not wait for completion. It gives no
// durability, which takes sync().
void File::start_writeback(std::uint64_t offset, std::uint64_t length)
{
    auto const most = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // A length of 0 would mean "to the end of the file" to sync_file_range, so it is stopped here.
    // Comparing with `most - offset` avoids the sum offset + length, which could wrap around.
    if (length == 0 || offset > most || length > most - offset) {
        return;
    }
    // Only a hint: a file system that cannot take it (or an interrupted call) leaves the bytes
    // to the kernel's own write-back and to the caller's later sync.
    ::sync_file_range(descriptor_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

// A later write sets the modification time anew, so this belongs after the last one.
zorv::Expected<void> File::set_modified_time(FileTime time)
{
    timespec const times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, to_timespec(time)};
    if (::futimens(descriptor_, times) != 0) {
        return os_failure();
    }
    return {};
}

// Gives up the descriptor before closing it, so the destructor does not close it again. On a File
// that is already closed or moved from, the call does nothing and succeeds.
zorv::Expected<void> File::close()
{
    int const fd = std::exchange(descriptor_, -1);
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (fd >= 0 && ::close(fd) != 0) {
        return os_failure();
    }
    return {};
}

}  // namespace zorv_platform
