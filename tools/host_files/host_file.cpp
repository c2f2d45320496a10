// The tools' one engine for host files: looped reads and writes, names in
// open directories, temporary files and replacing a file whole (see
// host_file.h).
#include "tools/host_files/host_file.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/failure.h"

namespace host {

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

File::~File() { close(); }

int File::release() { return std::exchange(fd_, -1); }

void File::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void File::close_checked() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) tool::fail_with_errno("cannot write " + name_, errno);
}

// A longer path is opened one name at a time, each directory from the one
// before: no single call then meets the host's bound.
int open_path(const std::string& host_path, int flags) {
    if (host_path.size() < PATH_MAX) return ::open(host_path.c_str(), flags, 0);
    int at = AT_FDCWD;
    size_t start = 0;
    if (host_path.front() == '/') {
        at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (at < 0) return -1;
        start = 1;
    }
    for (;;) {
        size_t end = host_path.find('/', start);
        bool last = end == std::string::npos;
        std::string name = host_path.substr(start, last ? std::string::npos : end - start);
        if (!last && name.empty()) {
            start = end + 1;
            continue;
        }
        int fd = ::openat(at, name.empty() ? "." : name.c_str(), last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        int failure = errno;
        if (at != AT_FDCWD) ::close(at);
        if (fd < 0 || last) {
            errno = failure;
            return fd;
        }
        at = fd;
        start = end + 1;
    }
}

// Without O_NONBLOCK a FIFO put at the name would block the open until a
// writer came; for a regular file the flag changes nothing.
File File::open_read(const std::string& host_path, const std::string& shown) {
    int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) tool::fail_with_errno("cannot read " + shown, errno);
    File file(fd, shown);
    struct stat st {};
    if (::fstat(fd, &st) != 0) tool::fail_with_errno("cannot read " + shown, errno);
    if (!S_ISREG(st.st_mode)) throw tool::Failure(shown + " is not a regular file (a FIFO, device or socket)");
    return file;
}

size_t File::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
    size_t done = 0;
    while (done < buffer.size()) {
        ssize_t got = ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            tool::fail_with_errno("cannot read " + name_, errno);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void File::read_exact_at(uint64_t offset, std::span<uint8_t> buffer, const std::string& what) const {
    if (read_at(offset, buffer) != buffer.size()) throw tool::Failure(what);
}

namespace {

// Writes all bytes, at `offset` when one is given, else at the file's
// position. POSIX may store fewer bytes than asked at once, so the writes
// are looped; a write that stores nothing is a full disk.
void write_looped(int fd, const std::string& name, std::span<const uint8_t> bytes, std::optional<uint64_t> offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        const uint8_t* from = bytes.data() + done;
        const size_t left = bytes.size() - done;
        ssize_t put = offset ? ::pwrite(fd, from, left, static_cast<off_t>(*offset + done)) : ::write(fd, from, left);
        if (put < 0) {
            if (errno == EINTR) continue;
            tool::fail_with_errno("cannot write " + name, errno);
        }
        if (put == 0) tool::fail_with_errno("cannot write " + name, ENOSPC);
        done += static_cast<size_t>(put);
    }
}

}  // namespace

void File::write_all(std::span<const uint8_t> bytes) const { write_looped(fd_, name_, bytes, std::nullopt); }

void File::write_all_at(uint64_t offset, std::span<const uint8_t> bytes) const {
    write_looped(fd_, name_, bytes, offset);
}

uint64_t File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) tool::fail_with_errno("cannot examine " + name_, errno);
    return static_cast<uint64_t>(st.st_size);
}

namespace {

// A file system that keeps no permissions (FAT, exFAT) refuses to be given
// them, or refuses those it cannot show, also to the file's owner: its
// files then have the permissions it gives every file.
bool keeps_no_permissions(int fd, int host_errno) {
    if (host_errno == ENOSYS || host_errno == EOPNOTSUPP) return true;
    struct stat st {};
    return host_errno == EPERM && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

void File::set_mode(mode_t mode) const {
    if (::fchmod(fd_, mode) != 0 && !keeps_no_permissions(fd_, errno)) tool::fail_with_errno("cannot write " + name_, errno);
}

void File::set_times(struct timespec accessed, struct timespec modified) const {
    const struct timespec times[2] = {accessed, modified};
    if (::futimens(fd_, times) != 0) tool::fail_with_errno("cannot set the date of " + name_, errno);
}

void File::set_mtime(struct timespec mtime) const { set_times({0, UTIME_NOW}, mtime); }

void File::preallocate(uint64_t length) const {
    if (length > 0) ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
}

void File::sync() const {
    if (::fsync(fd_) != 0) tool::fail_with_errno("cannot write " + name_, errno);
}

std::string read_whole(const std::string& host_path, const std::string& shown) {
    File file = File::open_read(host_path, shown);
    std::string contents(file.size(), '\0');
    size_t got = file.read_at(0, {reinterpret_cast<uint8_t*>(contents.data()), contents.size()});
    contents.resize(got);
    // A file that grew since it was examined is read to its end.
    std::array<uint8_t, 64 * 1024> more{};
    while (size_t extra = file.read_at(contents.size(), more)) contents.append(more.begin(), more.begin() + extra);
    return contents;
}

// The umask can only be read by setting it; it is set back at once.
mode_t new_file_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// ------------------------------------------------------------ directories

Directory Directory::open(const std::string& host_path, const std::string& failure) {
    std::optional<Directory> directory = open_if_readable(host_path, failure);
    if (!directory) tool::fail_with_errno(failure, EACCES);
    return std::move(*directory);
}

std::optional<Directory> Directory::open_if_readable(const std::string& host_path, const std::string& failure) {
    int fd = ::open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) return std::nullopt;
    if (fd < 0) tool::fail_with_errno(failure, errno);
    return Directory(File(fd, host_path), host_path);
}

std::string Directory::path_of(const std::string& name) const { return host_join(host_path_, name); }

void Directory::sync(const std::string& shown) const {
    // Some file systems cannot flush a directory; their renames are then as
    // durable as they get.
    if (::fsync(fd()) != 0 && errno != EINVAL) tool::fail_with_errno("cannot write " + shown, errno);
}

void Directory::set_mode(mode_t mode, const std::string& shown) const {
    if (::fchmod(fd(), mode) != 0 && !keeps_no_permissions(fd(), errno))
        tool::fail_with_errno("cannot set the permissions of " + shown, errno);
}

std::optional<struct stat> examine(const Place& place) {
    struct stat st {};
    if (::fstatat(place.directory.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

int for_each_name(const Directory& directory, const std::function<void(const std::string&, unsigned char)>& each) {
    // A descriptor of its own: a listing moves the position of the
    // descriptor it reads, which a duplicate would share.
    int fd = ::openat(directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        int error = errno;
        ::close(fd);
        return error;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..") each(name, entry->d_type);
    }
    ::closedir(listing);
    return error;
}

// ------------------------------------------------------- temporary files

namespace {

constexpr size_t temporary_suffix_size = 6;

std::string random_suffix() {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<uint8_t, temporary_suffix_size> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        // Without random bytes the clock's nanoseconds differ from one try to the next.
        auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::memcpy(random.data(), &now, random.size());
    }
    std::string suffix;
    for (uint8_t byte : random) suffix += letters[byte % (sizeof letters - 1)];
    return suffix;
}

std::string temporary_name(const std::string& final_name, const std::string& tag) {
    return temporary_prefix(final_name, tag) + random_suffix();
}

// Removes the files of `directory` whose names `is_temporary` takes for
// temporary ones and that no living writer holds locked; their names. The
// names are listed first, so that the listing never sees its own removals.
std::vector<std::string> remove_unheld(const Directory& directory, const std::function<bool(const std::string&)>& is_temporary) {
    std::vector<std::string> temporary;
    for_each_name(directory, [&](const std::string& name, unsigned char) {
        if (is_temporary(name)) temporary.push_back(name);
    });
    std::vector<std::string> removed;
    for (const std::string& name : temporary) {
        // Not blocked by a FIFO of that name, nor led by a link.
        int fd = ::openat(directory.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        File file(fd, name);
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlinkat(directory.fd(), name.c_str(), 0) == 0)
            removed.push_back(name);
    }
    return removed;
}

}  // namespace

std::string temporary_prefix(const std::string& final_name, const std::string& tag) {
    std::string prefix = ".";
    prefix += host_basename(final_name).substr(0, 200);
    prefix += ".";
    prefix += tag;
    prefix += "-";
    return prefix;
}

bool is_temporary_name(const std::string& name, const std::string& tag) {
    // ".NAME.TAG-XXXXXX" for any NAME that is not empty.
    std::string marker = "." + tag + "-";
    if (name.size() < 2 + marker.size() + temporary_suffix_size || name[0] != '.') return false;
    size_t at = name.size() - temporary_suffix_size - marker.size();
    return name.compare(at, marker.size(), marker) == 0;
}

std::optional<File> create_unnamed(const Directory& directory, const std::string& shown) {
    int fd = ::openat(directory.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd, shown);
    // A file system (or a kernel) without files that have no name.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    tool::fail_with_errno("cannot write " + shown, errno);
}

LockedTemporary create_locked_temporary(const Place& final_place, const std::string& tag, const std::string& shown) {
    const int dir = final_place.directory.fd();
    for (;;) {
        std::string name = temporary_name(final_place.name, tag);
        int fd = ::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) tool::fail_with_errno("cannot write " + shown, errno);
        File file(fd, shown);
        // Between the open and the lock another run may take the new file
        // for a leftover and remove it; then it has no link any more, and
        // another name is taken.
        struct stat st {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) tool::fail_with_errno("cannot write " + shown, errno);
        if (st.st_nlink > 0) return {std::move(file), std::move(name)};
    }
}

bool link_as(const File& file, const Place& place, const std::string& shown) {
    const int dir = place.directory.fd();
    if (::linkat(file.fd(), "", dir, place.name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    // Linking a descriptor itself takes a privilege; its name in /proc does not.
    std::string by_name = "/proc/self/fd/" + std::to_string(file.fd());
    if (::linkat(AT_FDCWD, by_name.c_str(), dir, place.name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    tool::fail_with_errno("cannot write " + shown, errno);
}

std::string link_temporary_name(const File& file, const Place& final_place, const std::string& tag,
                                const std::string& shown) {
    if (::flock(file.fd(), LOCK_EX) != 0) tool::fail_with_errno("cannot write " + shown, errno);
    for (;;) {
        std::string name = temporary_name(final_place.name, tag);
        if (link_as(file, {final_place.directory, name}, shown)) return name;
    }
}

std::vector<std::string> remove_stale_temporaries(const Directory& directory, const std::string& tag) {
    return remove_unheld(directory, [&](const std::string& name) { return is_temporary_name(name, tag); });
}

void remove_stale_temporaries_of(const std::string& final_path, const std::string& tag) {
    // A directory that cannot be read holds nothing this writer could clear.
    int fd = ::open(host_parent(final_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const Directory directory(File(fd, final_path), host_parent(final_path));
    std::string prefix = temporary_prefix(final_path, tag);
    remove_unheld(directory, [&](const std::string& name) {
        return name.size() == prefix.size() + temporary_suffix_size && name.compare(0, prefix.size(), prefix) == 0;
    });
}

// ------------------------------------------------------ putting in place

bool swap_or_rename(const Place& from, const Place& to, bool swap, const std::string& shown) {
    const int from_dir = from.directory.fd();
    const int to_dir = to.directory.fd();
    if (swap && ::renameat2(from_dir, from.name.c_str(), to_dir, to.name.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (::renameat(from_dir, from.name.c_str(), to_dir, to.name.c_str()) != 0)
        tool::fail_with_errno("cannot write " + shown, errno);
    return false;
}

int exchange(const Place& a, const Place& b) {
    if (::renameat2(a.directory.fd(), a.name.c_str(), b.directory.fd(), b.name.c_str(), RENAME_EXCHANGE) == 0) return 0;
    return errno;
}

bool rename_unless_taken(const Place& from, const Place& to, const std::string& shown) {
    const int from_dir = from.directory.fd();
    const int to_dir = to.directory.fd();
    if (::renameat2(from_dir, from.name.c_str(), to_dir, to.name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL || ::renameat(from_dir, from.name.c_str(), to_dir, to.name.c_str()) != 0)
        tool::fail_with_errno("cannot write " + shown, errno);
    return true;
}

namespace {

// The one temporary file a signal handler may have to remove: a handler
// reaches no object, so its directory and name live here, set while a
// named temporary file of an AtomicOutput exists. A process writes one
// output of this kind at a time.
int removal_directory = -1;
char removal_name[256];
volatile sig_atomic_t removal_armed = 0;

void remove_temporary_and_end(int signal_number) {
    if (removal_armed) ::unlinkat(removal_directory, removal_name, 0);
    ::signal(signal_number, SIG_DFL);
    // Delivered once this handler returns, with the default action: the
    // process ends by the signal, as its parent expects.
    ::raise(signal_number);
}

constexpr std::array ending_signals = {SIGINT, SIGTERM, SIGHUP};

void install_removal_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal_number : ending_signals) {
        struct sigaction current {};
        // A signal the process was told to ignore (nohup) stays ignored.
        if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction removal {};
        removal.sa_handler = remove_temporary_and_end;
        sigemptyset(&removal.sa_mask);
        ::sigaction(signal_number, &removal, nullptr);
    }
}

void arm_removal(const Place& temporary) {
    removal_armed = 0;
    if (temporary.name.size() >= sizeof removal_name) return;   // no host name is that long
    temporary.name.copy(removal_name, temporary.name.size());
    removal_name[temporary.name.size()] = '\0';
    removal_directory = temporary.directory.fd();
    removal_armed = 1;
}

void disarm_removal() { removal_armed = 0; }

void hold_ending_signals_to_the_end() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal_number : ending_signals) sigaddset(&ending, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

// Holds the ending signals back for as long as it lives, so that no moment
// between making a named temporary file and setting its name aside for the
// handler leaves it behind.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() {
        install_removal_handlers();
        sigset_t ending;
        sigemptyset(&ending);
        for (int signal_number : ending_signals) sigaddset(&ending, signal_number);
        ::pthread_sigmask(SIG_BLOCK, &ending, &before_);
    }
    ~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t before_{};
};

}  // namespace

AtomicOutput::AtomicOutput(const std::string& final_path, const std::string& shown, const std::string& tag,
                           mode_t mode, Temporary temporary)
    : directory_(Directory::open(host_parent(final_path), "cannot write " + shown)),
      final_name_(host_basename(final_path)), shown_(shown), tag_(tag) {
    std::optional<File> unnamed;
    if (temporary == Temporary::unnamed_where_possible) unnamed = create_unnamed(directory_, shown);
    if (unnamed) {
        file_ = std::move(*unnamed);
    } else {
        EndingSignalsHeld held;
        LockedTemporary named = create_locked_temporary(final_place(), tag, shown);
        file_ = std::move(named.file);
        temp_name_ = std::move(named.name);
        arm_removal(temporary_place());
    }
    file_.set_mode(mode);
}

AtomicOutput::~AtomicOutput() {
    if (committed_) return;
    file_.close();
    if (!temp_name_.empty()) ::unlinkat(directory_.fd(), temp_name_.c_str(), 0);
    disarm_removal();
}

std::string AtomicOutput::temp_path() const { return temp_name_.empty() ? std::string() : directory_.path_of(temp_name_); }

void AtomicOutput::name_temporary() {
    EndingSignalsHeld held;
    temp_name_ = link_temporary_name(file_, final_place(), tag_, shown_);
    arm_removal(temporary_place());
}

void AtomicOutput::commit(Signals once_in_place) {
    file_.sync();
    if (temp_name_.empty()) name_temporary();
    // The close is where a network file system reports what it could not
    // write; a second descriptor keeps the lock until the rename, so that
    // the file is never taken for a leftover.
    int locked = ::fcntl(file_.fd(), F_DUPFD_CLOEXEC, 0);
    if (locked < 0) tool::fail_with_errno("cannot write " + shown_, errno);
    File holder(locked, shown_);
    file_.close_checked();
    if (once_in_place == Signals::held_to_the_end) hold_ending_signals_to_the_end();
    swap_or_rename(temporary_place(), final_place(), false, shown_);
    committed_ = true;
    disarm_removal();
    directory_.sync(shown_);
}

std::string AtomicOutput::commit_unflushed() {
    auto there = examine(final_place());
    if (there && S_ISDIR(there->st_mode)) throw tool::Failure("cannot write " + shown_ + ": it is a directory");
    if (temp_name_.empty()) name_temporary();
    bool swapped = swap_or_rename(temporary_place(), final_place(), there.has_value(), shown_);
    committed_ = true;
    disarm_removal();
    file_.close();
    return swapped ? temp_path() : std::string();
}

namespace {

// Copies the rest of `source` to `target`, each from its current position.
void copy_rest(const File& source, const File& target) {
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
        ssize_t got = ::read(source.fd(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) tool::fail_with_errno("cannot read " + source.name(), errno);
        if (got == 0) return;
        target.write_all({buffer.data(), static_cast<size_t>(got)});
    }
}

}  // namespace

void replace_with_copy(const File& source, const std::string& target_path, const std::string& shown,
                       const std::string& tag) {
    struct stat st {};
    if (::fstat(source.fd(), &st) != 0) tool::fail_with_errno("cannot read " + source.name(), errno);
    remove_stale_temporaries_of(target_path, tag);
    // Named, so that a copy a kill interrupts is found and removed by the next one.
    AtomicOutput copy(target_path, shown, tag, st.st_mode & 07777, Temporary::named);
    copy_rest(source, copy.file());
    copy.file().set_times(st.st_atim, st.st_mtim);
    copy.commit(AtomicOutput::Signals::held_to_the_end);
}

// ------------------------------------------------------------------ locks

WriterLock::WriterLock(const std::string& final_path, const std::string& shown, const std::function<bool()>& may_wait) {
    int fd = ::open(host_parent(final_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) tool::fail_with_errno("cannot lock the directory of " + shown, errno);
    directory_ = File(fd, shown);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK) tool::fail_with_errno("cannot lock the directory of " + shown, errno);
    if (!may_wait()) return;
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) tool::fail_with_errno("cannot lock the directory of " + shown, errno);
}

// ------------------------------------------------------------------ paths

std::string host_parent(const std::string& host_path) {
    auto slash = host_path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return host_path.substr(0, slash);
}

std::string host_basename(const std::string& host_path) {
    auto slash = host_path.find_last_of('/');
    return slash == std::string::npos ? host_path : host_path.substr(slash + 1);
}

std::string host_join(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

void make_host_directory(const std::string& host_path, const std::string& shown) {
    if (::mkdir(host_path.c_str(), 0777) != 0 && errno != EEXIST) tool::fail_with_errno("cannot create " + shown, errno);
}

size_t descriptor_limit() {
    struct rlimit limit {};
    // A limit that cannot be read is taken for the one a process starts with.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace host
