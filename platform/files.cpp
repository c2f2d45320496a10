// DOS file handles on the host: a DOS handle is a host descriptor.
//
// Descriptors the machine opens close on exec: a child gets standard input,
// output and error, and whatever a caller placed there with force-duplicate,
// as a redirected DOS program does; the parent's other files stay its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>

#include "platform/core.h"
#include "platform/host.h"
#include "platform/machine.h"

namespace dos {
namespace {

Error last_error() {
    return host::error_from_errno(errno);
}

// A read-only file is a regular file without the owner's write permission.
// The machine checks it itself: the host would let root write it anyway.
bool is_read_only(const struct stat& status) {
    return S_ISREG(status.st_mode) && (status.st_mode & S_IWUSR) == 0;
}

bool is_regular(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

Result<Handle> handle_of(int fd) {
    if (fd < 0) return {0, last_error()};
    if (fd > UINT16_MAX) {
        ::close(fd);
        return {0, Error::too_many_open_files};
    }
    return {static_cast<Handle>(fd), Error::none};
}

int open_descriptor(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// An entry that exists must be an ordinary file that may be written;
// directories are never opened as files.
Error check_writable(const std::string& host_path) {
    struct stat status {};
    if (::stat(host_path.c_str(), &status) != 0) return errno == ENOENT ? Error::none : last_error();
    if (S_ISDIR(status.st_mode) || is_read_only(status)) return Error::access_denied;
    return Error::none;
}

// Sets or clears one status flag of an open descriptor (O_APPEND, O_NONBLOCK).
void set_status_flag(int fd, int flag, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    const int wanted = on ? flags | flag : flags & ~flag;
    if (wanted != flags) (void)::fcntl(fd, F_SETFL, wanted);
}

// DOS writes zero bytes to cut or stretch a file at its current position.
Result<uint16_t> truncate_at_position(int fd) {
    if (!is_regular(fd)) return {0, Error::none};
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(fd, position) != 0) return {0, last_error()};
    return {0, Error::none};
}

}  // namespace

namespace core {

// The host time as local time, packed as DOS's rules pack a moment; a time
// the host cannot show as local time reads as the first DOS moment.
FileStamp stamp_of_time(int64_t host_time) {
    time_t t = static_cast<time_t>(host_time);
    struct tm local {};
    if (::localtime_r(&t, &local) == nullptr) return pack_stamp({});
    return stamp_of_local_time(local);
}

int64_t time_of_stamp(FileStamp stamp) {
    struct tm local = local_time_of_stamp(stamp);
    return static_cast<int64_t>(::mktime(&local));
}

}  // namespace core

// DOS's create opens a new or emptied file for reading and writing, also
// when it gives the file the read-only attribute.
Result<Handle> create_file(std::string_view path, uint8_t attributes) {
    if (has_wildcards(path)) return {0, Error::path_not_found};
    if ((attributes & (attr_directory | attr_volume)) != 0) return {0, Error::access_denied};
    Result<core::ResolvedName> name = core::resolve_name(path);
    if (!name.ok()) return {0, name.error};
    if (name.value.parts.empty()) return {0, Error::access_denied};   // the root
    if (Error refused = check_writable(name.value.host_path); refused != Error::none) return {0, refused};
    mode_t mode = (attributes & attr_read_only) != 0 ? 0444 : 0666;
    return handle_of(open_descriptor(name.value.host_path, O_RDWR | O_CREAT | O_TRUNC, mode));
}

namespace {

// The host's access flags of a DOS access mode; nothing for a mode DOS has not.
std::optional<int> access_flags(OpenMode mode) {
    switch (mode) {
    case OpenMode::read:
        return O_RDONLY;
    case OpenMode::write:
        return O_WRONLY;
    case OpenMode::read_write:
        return O_RDWR;
    }
    return std::nullopt;
}

// An existing entry may be opened with `mode`: no directory, and no
// read-only file for writing.
Error check_openable(const std::string& host_path, OpenMode mode) {
    struct stat status {};
    if (::stat(host_path.c_str(), &status) != 0) return last_error();
    if (S_ISDIR(status.st_mode)) return Error::access_denied;
    if (mode != OpenMode::read && is_read_only(status)) return Error::access_denied;
    return Error::none;
}

}  // namespace

Result<Handle> open_file(std::string_view path, OpenMode mode) {
    if (has_wildcards(path)) return {0, Error::file_not_found};
    Result<core::ResolvedName> name = core::resolve_name(path);
    if (!name.ok()) return {0, name.error};
    if (!name.value.exists) return {0, Error::file_not_found};
    const std::optional<int> flags = access_flags(mode);
    if (!flags) return {0, Error::invalid_access};
    if (Error refused = check_openable(name.value.host_path, mode); refused != Error::none) return {0, refused};
    return handle_of(open_descriptor(name.value.host_path, *flags));
}

Result<Handle> open_or_create_file(std::string_view path, OpenMode mode) {
    if (has_wildcards(path)) return {0, Error::path_not_found};
    Result<core::ResolvedName> name = core::resolve_name(path);
    if (!name.ok()) return {0, name.error};
    if (name.value.parts.empty()) return {0, Error::access_denied};   // the root
    const std::optional<int> flags = access_flags(mode);
    if (!flags) return {0, Error::invalid_access};
    // A link that leads nowhere is created through, as DOS's create would.
    if (name.value.exists)
        if (Error refused = check_openable(name.value.host_path, mode);
            refused != Error::none && refused != Error::file_not_found)
            return {0, refused};
    // Not blocked by a FIFO that no program reads; its writes then wait as any do.
    const int fd = open_descriptor(name.value.host_path, *flags | O_CREAT | O_NONBLOCK, 0666);
    if (fd >= 0) set_status_flag(fd, O_NONBLOCK, false);
    return handle_of(fd);
}

Error close_file(Handle handle) {
    if (::close(handle) != 0 && errno != EINTR) return last_error();
    return Error::none;
}

// POSIX does not promise to read all bytes requested at once, so a regular
// file is read until the count or its end, as DOS reads a disk file. A
// terminal or a pipe gives what it has, as DOS's devices give a line.
Result<uint16_t> read_file(Handle handle, void* buffer, uint16_t count) {
    bool whole = is_regular(handle);
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t total = 0;
    while (total < count) {
        ssize_t got = ::read(handle, bytes + total, count - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (total == 0) return {0, last_error()};
            break;
        }
        total += static_cast<size_t>(got);
        if (got == 0 || !whole) break;
    }
    return {static_cast<uint16_t>(total), Error::none};
}

// POSIX does not promise to write all bytes at once either. A full disk is
// no error to DOS: it writes fewer bytes than asked, and the caller sees the
// count.
Result<uint16_t> write_file(Handle handle, const void* buffer, uint16_t count) {
    if (count == 0) return truncate_at_position(handle);
    // Screen text held back must reach a shared terminal before these bytes.
    if (handle == stdout_handle || handle == stderr_handle) host::flush_screen();
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    size_t total = 0;
    while (total < count) {
        ssize_t put = ::write(handle, bytes + total, count - total);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            if (total == 0 && errno != ENOSPC) return {0, last_error()};
            break;
        }
        if (put == 0) break;
        total += static_cast<size_t>(put);
    }
    return {static_cast<uint16_t>(total), Error::none};
}

Result<uint32_t> seek_file(Handle handle, int32_t offset, Origin origin) {
    int whence = SEEK_SET;
    switch (origin) {
    case Origin::start:
        whence = SEEK_SET;
        break;
    case Origin::current:
        whence = SEEK_CUR;
        break;
    case Origin::end:
        whence = SEEK_END;
        break;
    default:
        return {0, Error::invalid_function};
    }
    off_t position = ::lseek(handle, offset, whence);
    if (position < 0) return {0, last_error()};
    // Asking where the handle stands (0 from here) moves it nowhere.
    // Appending, each write goes to the file's end as it stands then, in one
    // step with the write itself (O_APPEND).
    if (origin != Origin::current || offset != 0)
        set_status_flag(handle, O_APPEND, origin == Origin::end && offset == 0);
    if (position > static_cast<off_t>(UINT32_MAX)) return {0, Error::invalid_data};
    return {static_cast<uint32_t>(position), Error::none};
}

Result<Handle> duplicate_handle(Handle handle) {
    return handle_of(::fcntl(handle, F_DUPFD_CLOEXEC, 0));
}

// The target handle, closed first if open, becomes a copy of the source; it
// is inherited by children, as DOS's redirection needs.
Error force_duplicate_handle(Handle source, Handle target) {
    if (::fcntl(source, F_GETFD) < 0) return Error::invalid_handle;
    if (source == target) return Error::none;
    for (;;) {
        if (::dup2(source, target) >= 0) return Error::none;
        if (errno != EINTR) return last_error();
    }
}

Result<FileStamp> get_file_stamp(Handle handle) {
    struct stat status {};
    if (::fstat(handle, &status) != 0) return {{}, last_error()};
    return {core::stamp_of_time(status.st_mtime), Error::none};
}

Error set_file_stamp(Handle handle, FileStamp stamp) {
    struct timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(core::time_of_stamp(stamp));
    if (::futimens(handle, times) != 0) return last_error();
    return Error::none;
}

}  // namespace dos
