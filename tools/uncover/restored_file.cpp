// One file being restored, written where no name shows it and then put in
// its place (see restored_file.h).
#include "tools/uncover/restored_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tools/common/failure.h"

namespace uncover {

namespace {

constexpr size_t sparse_block = 64 * 1024;
constexpr std::array<uint8_t, sparse_block> zeros{};
// The tag and the six characters after it are what a later run's clearing
// of leftovers looks for (remove_leftovers).
constexpr const char* hidden_tag = "uncover";
constexpr size_t hidden_suffix_size = 6;

bool all_zero(std::span<const uint8_t> bytes) {
    return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// ".NAME.uncover-XXXXXX", for a file of the name `final_name` that has no
// name yet.
std::string hidden_name_for(const std::string& final_name) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<uint8_t, hidden_suffix_size> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        // Without random bytes the clock's nanoseconds differ from one try to the next.
        auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::memcpy(random.data(), &now, random.size());
    }
    std::string name = host::temporary_prefix(final_name, hidden_tag);
    for (uint8_t byte : random) name += letters[byte % (sizeof letters - 1)];
    return name;
}

long flags_of(int fd) {
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags : -1;
}

bool has_no_extended_attributes(int fd) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    return size == 0 || (size < 0 && errno == ENOTSUP);
}

// Whether nothing but `fd` holds its file open or mapped: a write lease is
// granted only then.
bool held_by_nothing_else(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

}  // namespace

bool is_hidden_name(const std::string& name) { return host::is_temporary_output_name(name, hidden_tag); }

std::vector<std::string> remove_leftovers(const OpenDirectory& directory) {
    std::vector<std::string> hidden;
    for_each_name(directory, [&](const std::string& name, unsigned char) {
        if (is_hidden_name(name)) hidden.push_back(name);
    });
    std::vector<std::string> removed;
    for (const std::string& name : hidden) {
        // Not blocked by a FIFO of that name.
        int fd = ::openat(directory.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        host::File file(fd, name);
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlinkat(directory.fd(), name.c_str(), 0) == 0)
            removed.push_back(name);
    }
    return removed;
}

std::optional<NewFileLooks> looks_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return NewFileLooks{st.st_uid, st.st_gid, flags_of(fd), has_no_extended_attributes(fd)};
}

bool may_rewrite(const Spare& spare, const NewFileLooks& new_file, mode_t mode) {
    int fd = spare.file.fd();
    struct stat st {};
    if (!new_file.plain || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    if ((mode & 0444 & ~st.st_mode) != 0) return false;
    if (st.st_uid != new_file.owner || st.st_gid != new_file.group || flags_of(fd) != new_file.flags) return false;
    return has_no_extended_attributes(fd) && held_by_nothing_else(fd);
}

RestoredFile::RestoredFile(NameIn final_place, const std::string& shown, std::optional<Spare> spare)
    : final_(std::move(final_place)), shown_(shown) {
    if (spare) {
        // A descriptor of its own names this file in messages; the lock,
        // held by the open file both share, stays.
        int fd = ::fcntl(spare->file.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            int why = errno;
            ::unlinkat(spare->hidden.directory->fd(), spare->hidden.name.c_str(), 0);
            fail(why);
        }
        file_ = host::File(fd, shown);
        hidden_ = std::move(spare->hidden);
        earlier_size_ = size_ = spare->size;
        rewrites_spare_ = true;
        return;
    }
    int fd = ::openat(final_.directory->fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        file_ = host::File(fd, shown);
        return;
    }
    // A file system (or a kernel) without files that have no name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail(errno);
    create_hidden();
}

RestoredFile::~RestoredFile() {
    if (placed_) return;
    file_.close();
    if (hidden_.directory) ::unlinkat(hidden_.directory->fd(), hidden_.name.c_str(), 0);
}

// A new, empty file under a hidden name beside its place, locked while it
// is written.
void RestoredFile::create_hidden() {
    const int dir = final_.directory->fd();
    for (;;) {
        std::string name = hidden_name_for(final_.name);
        int fd = ::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) fail(errno);
        host::File file(fd, shown_);
        // Between the open and the lock another run may take the new file
        // for a leftover and remove it; then it has no link any more, and
        // another name is taken.
        struct stat st {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) fail(errno);
        if (st.st_nlink == 0) continue;
        file_ = std::move(file);
        hidden_ = {final_.directory, std::move(name)};
        return;
    }
}

void RestoredFile::fail(int host_errno) const { tool::fail_with_errno("cannot write " + shown_, host_errno); }

std::optional<NewFileLooks> RestoredFile::new_file_looks() const {
    if (rewrites_spare_) return std::nullopt;
    return looks_of(file_.fd());
}

void RestoredFile::write(std::span<const uint8_t> bytes) {
    size_t run = 0;   // bytes from the start of `bytes` to write at once
    bool ends_in_hole = false;
    for (size_t at = 0; at < bytes.size();) {
        uint64_t offset = offset_ + at;
        size_t length = std::min<size_t>(bytes.size() - at, sparse_block - offset % sparse_block);
        ends_in_hole = all_zero(bytes.subspan(at, length));
        if (ends_in_hole) {
            write_at(offset_ + run, bytes.subspan(run, at - run));
            make_hole(offset, length);
            run = at + length;
        }
        at += length;
    }
    write_at(offset_ + run, bytes.subspan(run));
    offset_ += bytes.size();
}

void RestoredFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    file_.write_all_at(offset, bytes);
    size_ = std::max(size_, offset + bytes.size());
}

// What lies below the spare's earlier end is cleared; beyond it nothing
// was ever written.
void RestoredFile::make_hole(uint64_t offset, uint64_t length) {
    if (offset >= earlier_size_) return;
    length = std::min(length, earlier_size_ - offset);
    if (::fallocate(file_.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0)
        return;
    if (errno != EOPNOTSUPP) fail(errno);
    write_at(offset, std::span(zeros).first(static_cast<size_t>(length)));
}

void RestoredFile::finish_size() {
    if (size_ != offset_ && ::ftruncate(file_.fd(), static_cast<off_t>(offset_)) != 0) fail(errno);
}

// Gives the file the name `name` in its directory.
bool RestoredFile::link_as(const std::string& name) {
    const int dir = final_.directory->fd();
    if (::linkat(file_.fd(), "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    // Linking a descriptor itself takes a privilege; its name in /proc does not.
    std::string by_name = "/proc/self/fd/" + std::to_string(file_.fd());
    if (::linkat(AT_FDCWD, by_name.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    fail(errno);
}

void RestoredFile::give_hidden_name() {
    if (::flock(file_.fd(), LOCK_EX) != 0) fail(errno);
    for (;;) {
        std::string name = hidden_name_for(final_.name);
        if (link_as(name)) {
            hidden_ = {final_.directory, std::move(name)};
            return;
        }
    }
}

NameIn RestoredFile::put_in_place(bool replaces, mode_t mode, int64_t mtime) {
    finish_size();
    if (::fchmod(file_.fd(), mode) != 0) fail(errno);
    struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), 0}};
    if (::futimens(file_.fd(), times) != 0) tool::fail_with_errno("cannot set the date of " + shown_, errno);
    auto there = examine(*final_.directory, final_.name);
    if (there && S_ISDIR(there->st_mode)) throw tool::Failure("cannot write " + shown_ + ": it is a directory");
    if (!hidden_.directory && !replaces) {
        if (!link_as(final_.name)) fail_name_taken();
        placed_ = true;
        file_.close();
        return {};
    }
    if (!hidden_.directory) give_hidden_name();
    if (!replaces) {
        rename_to_free_name();
        return {};
    }
    return swap_into_place();
}

// A name that was free when the restore looked is never taken from a file
// that came there since, nor from one that a file system which ignores
// letter case takes for it (README for readme).
void RestoredFile::fail_name_taken() const {
    throw tool::Failure("cannot restore " + shown_ + ": the target holds another file under that name (one made " +
                           "since the restore began, or a name that differs only in letter case where the file " +
                           "system ignores case); it is left as it was");
}

// A spare may lie in another directory than the file's place.
void RestoredFile::rename_to_free_name() {
    const int from = hidden_.directory->fd();
    const int to = final_.directory->fd();
    if (::renameat2(from, hidden_.name.c_str(), to, final_.name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) fail_name_taken();
        // A file system that cannot tell: the name is as free as it was.
        if (errno != EINVAL || ::renameat(from, hidden_.name.c_str(), to, final_.name.c_str()) != 0) fail(errno);
    }
    placed_ = true;
    file_.close();
}

// Swapping leaves the earlier file under the hidden name; renaming over it
// (where swapping is not to be had, or nothing is there) would free it at
// once, and some file systems write the new file out first.
NameIn RestoredFile::swap_into_place() {
    const int from = hidden_.directory->fd();
    const int to = final_.directory->fd();
    NameIn displaced;
    if (::renameat2(from, hidden_.name.c_str(), to, final_.name.c_str(), RENAME_EXCHANGE) == 0)
        displaced = hidden_;
    else if (::renameat(from, hidden_.name.c_str(), to, final_.name.c_str()) != 0)
        fail(errno);
    placed_ = true;
    file_.close();
    return displaced;
}

}  // namespace uncover
