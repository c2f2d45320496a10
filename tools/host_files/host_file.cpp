// Host files for the tools: looped reads and writes, and output
// that replaces its final file whole (see host_file.h).
#include "tools/host_files/host_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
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

void File::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void File::close_checked() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) tool::fail_with_errno("cannot write " + name_, errno);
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

void File::write_all(std::span<const uint8_t> bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            tool::fail_with_errno("cannot write " + name_, errno);
        }
        done += static_cast<size_t>(put);
    }
}

void File::write_all_at(uint64_t offset, std::span<const uint8_t> bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            tool::fail_with_errno("cannot write " + name_, errno);
        }
        done += static_cast<size_t>(put);
    }
}

uint64_t File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) tool::fail_with_errno("cannot examine " + name_, errno);
    return static_cast<uint64_t>(st.st_size);
}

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

std::string temporary_prefix(const std::string& final_path, const std::string& tag) {
    std::string prefix = ".";
    prefix += host_basename(final_path).substr(0, 200);
    prefix += ".";
    prefix += tag;
    prefix += "-";
    return prefix;
}

LockedTemporary create_locked_temporary(const std::string& final_path, const std::string& tag, const std::string& shown) {
    std::string pattern = host_join(host_parent(final_path), temporary_prefix(final_path, tag) + "XXXXXX");
    for (;;) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) tool::fail_with_errno("cannot write " + shown, errno);
        LockedTemporary temporary{File(fd, shown), name.data()};
        // Between mkostemp and flock another run may take the new file for
        // a leftover and remove it; then it has no link any more, and
        // another name is taken.
        struct stat st {};
        bool removed = ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0;
        if (!removed) return temporary;
    }
}

namespace {

// The one temporary file name a signal handler may have to remove: a
// handler reaches no object, so the name lives here, set while a named
// temporary file of this process exists. A process writes one output of
// this kind at a time.
char removal_on_signal[4096];
volatile sig_atomic_t removal_armed = 0;

void remove_temporary_and_end(int signal_number) {
    if (removal_armed) ::unlink(removal_on_signal);
    ::signal(signal_number, SIG_DFL);
    // Delivered once this handler returns, with the default action: the
    // process ends by the signal, as its parent expects.
    ::raise(signal_number);
}

void install_removal_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        // A signal the process was told to ignore (nohup) stays ignored.
        if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction removal {};
        removal.sa_handler = remove_temporary_and_end;
        sigemptyset(&removal.sa_mask);
        ::sigaction(signal_number, &removal, nullptr);
    }
}

void arm_removal(const std::string& path) {
    install_removal_handlers();
    if (path.size() >= sizeof removal_on_signal) return;   // no host path is that long
    removal_armed = 0;
    path.copy(removal_on_signal, path.size());
    removal_on_signal[path.size()] = '\0';
    removal_armed = 1;
}

void disarm_removal() { removal_armed = 0; }

// The file written out to the disk; a failure is the failure to write it.
void sync_file(const File& file, const std::string& shown) {
    if (::fsync(file.fd()) != 0) tool::fail_with_errno("cannot write " + shown, errno);
}

void sync_directory(const std::string& host_dir, const std::string& shown) {
    int fd = ::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) tool::fail_with_errno("cannot write " + shown, errno);
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    // Some file systems cannot flush a directory; their renames are then as durable as they get.
    if (rc != 0 && saved != EINVAL) tool::fail_with_errno("cannot write " + shown, saved);
}

// A new file without a name in `directory`, locked; nothing where the file
// system cannot make one.
std::optional<File> create_unnamed(const std::string& directory, const std::string& shown) {
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    File file(fd, shown);
    if (::flock(fd, LOCK_EX) != 0) return std::nullopt;
    return file;
}

std::string random_suffix() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint8_t bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
        auto seed = static_cast<uint64_t>(::getpid()) * 2654435761u ^ static_cast<uint64_t>(::time(nullptr));
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(seed >>= 5);
    }
    std::string suffix;
    for (uint8_t byte : bytes) suffix += letters[byte % (sizeof letters - 1)];
    return suffix;
}

// Links an open file without a name into the file system under `path`.
// Linking the descriptor itself takes a privilege; its /proc name does not.
bool link_unnamed(const File& file, const std::string& path) {
    if (::linkat(file.fd(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    std::string by_name = "/proc/self/fd/" + std::to_string(file.fd());
    return ::linkat(AT_FDCWD, by_name.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

AtomicOutput::AtomicOutput(const std::string& final_path, const std::string& shown, const std::string& tag,
                           mode_t mode, Temporary temporary)
    : final_path_(final_path), shown_(shown), tag_(tag) {
    std::optional<File> unnamed;
    if (temporary == Temporary::unnamed_where_possible) unnamed = create_unnamed(host_parent(final_path), shown);
    if (unnamed) {
        file_ = std::move(*unnamed);
    } else {
        // The ending signals wait while the file is made and its name set
        // aside, so that no moment leaves it behind.
        install_removal_handlers();
        sigset_t ending, before;
        sigemptyset(&ending);
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal_number);
        ::pthread_sigmask(SIG_BLOCK, &ending, &before);
        try {
            LockedTemporary named = create_locked_temporary(final_path, tag, shown);
            file_ = std::move(named.file);
            temp_path_ = std::move(named.path);
            arm_removal(temp_path_);
        } catch (...) {
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            throw;
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    if (::fchmod(file_.fd(), mode) != 0) tool::fail_with_errno("cannot write " + shown, errno);
}

void AtomicOutput::name_temporary() {
    std::string prefix = host_join(host_parent(final_path_), temporary_prefix(final_path_, tag_));
    install_removal_handlers();
    for (;;) {
        std::string path = prefix + random_suffix();
        arm_removal(path);
        if (link_unnamed(file_, path)) {
            temp_path_ = path;
            return;
        }
        int saved = errno;
        disarm_removal();
        if (saved != EEXIST) tool::fail_with_errno("cannot write " + shown_, saved);
    }
}

namespace {

constexpr size_t temporary_suffix_size = 6;   // the "XXXXXX" that mkstemp fills

// Removes the files of `directory` whose names `is_temporary` takes for
// temporary ones and that no living writer holds locked; their names.
template <typename Test>
std::vector<std::string> remove_unheld(const std::string& directory, Test is_temporary) {
    std::vector<std::string> removed;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return removed;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (!is_temporary(name)) continue;
        std::string path = host_join(directory, name);
        // Not blocked by a FIFO of that name.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlink(path.c_str()) == 0)
            removed.push_back(name);
        ::close(fd);
    }
    ::closedir(listing);
    return removed;
}

}  // namespace

void remove_stale_outputs(const std::string& final_path, const std::string& tag) {
    std::string prefix = temporary_prefix(final_path, tag);
    remove_unheld(host_parent(final_path), [&](const std::string& name) {
        return name.size() == prefix.size() + temporary_suffix_size && name.compare(0, prefix.size(), prefix) == 0;
    });
}

bool is_temporary_output_name(const std::string& name, const std::string& tag) {
    // ".NAME.TAG-XXXXXX" for any NAME that is not empty.
    std::string marker = "." + tag + "-";
    if (name.size() < 2 + marker.size() + temporary_suffix_size || name[0] != '.') return false;
    size_t at = name.size() - temporary_suffix_size - marker.size();
    return name.compare(at, marker.size(), marker) == 0;
}

std::vector<std::string> remove_stale_outputs_in(const std::string& directory, const std::string& tag) {
    return remove_unheld(directory, [&](const std::string& name) { return is_temporary_output_name(name, tag); });
}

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

bool swap_or_rename(const std::string& from, const std::string& to, bool swap, const std::string& shown) {
    if (swap && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (::rename(from.c_str(), to.c_str()) != 0) tool::fail_with_errno("cannot write " + shown, errno);
    return false;
}

AtomicOutput::~AtomicOutput() {
    if (!committed_) {
        file_.close();
        if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
        disarm_removal();
    }
}

void AtomicOutput::set_mtime(int64_t mtime) {
    struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), 0}};
    if (::futimens(file_.fd(), times) != 0) tool::fail_with_errno("cannot set the date of " + shown_, errno);
}

void AtomicOutput::commit() {
    sync_file(file_, shown_);
    if (temp_path_.empty()) name_temporary();
    // The close is where a network file system reports what it could not
    // write; a second descriptor keeps the lock until the rename, so that
    // the file is never taken for a leftover.
    int locked = ::fcntl(file_.fd(), F_DUPFD_CLOEXEC, 0);
    if (locked < 0) tool::fail_with_errno("cannot write " + shown_, errno);
    File holder(locked, shown_);
    file_.close_checked();
    if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) tool::fail_with_errno("cannot write " + shown_, errno);
    committed_ = true;
    disarm_removal();
    sync_directory(host_parent(final_path_), shown_);
}

std::string AtomicOutput::commit_unflushed() {
    struct stat st {};
    const bool exists = ::lstat(final_path_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw tool::Failure("cannot write " + shown_ + ": it is a directory");
    if (temp_path_.empty()) name_temporary();
    std::string displaced = swap_or_rename(temp_path_, final_path_, exists, shown_) ? temp_path_ : std::string();
    committed_ = true;
    disarm_removal();
    file_.close();
    return displaced;
}

}  // namespace host
