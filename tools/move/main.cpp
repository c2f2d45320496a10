// move SOURCE TARGET: moves one file to the name TARGET, also across drives,
// replacing an existing TARGET. Both are DOS names, relative ones taken
// against the machine's current drive and directory.
//
// Prints "moved SOURCE to TARGET" (full DOS names) on standard output; a
// failure is one line "move: ..." on standard error. Exit codes: 0 moved, or
// nothing to move because SOURCE and TARGET are one file; 1 not moved;
// 2 wrong usage.
//
// At every moment the file exists whole under at least one of its two names.
// On one file system it is renamed. Across file systems a copy is written and
// flushed to a hidden temporary name beside TARGET, renamed over TARGET, the
// directory flushed, and only then is SOURCE removed. The copy keeps the
// file's modification time and permission bits. A move killed outright
// leaves its temporary copy behind; the next move to that TARGET removes it.
//
// The directories of TARGET that do not exist yet are made first, each one
// flushed into its parent, and removed again when the move then fails; the
// machine resolves every step, so none is made outside TARGET's drive.
//
// While it replaces TARGET, move holds the lock that reform holds on an
// archive it writes (host::WriterLock), so that a move over an archive
// being updated waits for that update, and the update never puts back what
// the move replaced.
//
// As on DOS, read-only files (no owner write permission) are neither
// replaced nor moved away, also when running as root. A TARGET that is a
// socket, a FIFO or a device is never replaced.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_rules.h"
#include "platform/machine.h"
#include "tools/common/cli.h"
#include "tools/common/failure.h"
#include "tools/dos_glue/dos_names.h"
#include "tools/host_files/host_file.h"

namespace {

constexpr uint8_t exit_moved = 0;
constexpr uint8_t exit_not_moved = 1;
constexpr uint8_t exit_usage = 2;

// Why a step failed, as the rest of the one-line message; empty when it did
// not fail.
using Failure = std::optional<std::string>;

// One end of the move: the DOS name as the user reads it, the host file.
struct FileName {
    std::string dos;
    std::string host;
    bool exists = false;
};

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void give_up(const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "move: %s\n", reason.c_str());
    dos::terminate(exit_not_moved);
}

std::string reason_of(int host_errno) {
    if (host_errno == ENOSPC || host_errno == EFBIG || host_errno == EDQUOT) return "the disk is full";
    return std::strerror(host_errno);
}

bool is_read_only(const struct stat& info) { return (info.st_mode & S_IWUSR) == 0; }

// The drive a DOS name lies on: its own drive letter, else the current drive.
uint8_t drive_of(std::string_view dos_name) {
    if (dos_name.size() >= 2 && dos_name[1] == ':') {
        if (std::optional<uint8_t> drive = dos::drive_of_letter(dos_name[0])) return *drive;
    }
    return dos::current_drive();
}

FileName resolve_or_give_up(std::string_view dos_name, std::string_view role) {
    dos::Result<dos::HostName> found = dos::resolve(dos_name);
    std::string shown(dos_name);
    switch (found.error) {
    case dos::Error::none:
        return FileName{found.value.dos_path, found.value.host_path, found.value.exists};
    case dos::Error::invalid_drive: {
        uint8_t drive = drive_of(dos_name);
        std::string letter(1, static_cast<char>('A' + drive));
        give_up(shown + ": drive " + letter + ": does not exist (" + dos::drive_variable(drive) +
                " maps it to a host directory)");
    }
    case dos::Error::path_not_found:
        give_up(shown + ": Path not found (the " + std::string(role) + " directory does not exist)");
    default:
        give_up(shown + ": cannot be resolved (DOS error " +
                std::to_string(static_cast<unsigned>(found.error)) + ")");
    }
}

// The DOS name of the directory that holds a name: "A:\C.zip\DATA" for
// "A:\C.zip\DATA\OLD.DOC", "A:\" for "A:\X.DOC"; nothing for a name in the
// current directory.
std::optional<std::string> dos_parent(std::string_view dos_name) {
    const size_t start = dos_name.size() >= 2 && dos_name[1] == ':' ? 2 : 0;
    const size_t last = dos_name.find_last_of("\\/");
    if (last == std::string_view::npos || last < start) return std::nullopt;
    return std::string(dos_name.substr(0, last == start ? last + 1 : last));
}

// The directories this move made, deepest last, so that a failed move
// takes them away again.
class MadeDirectories {
public:
    MadeDirectories() = default;
    MadeDirectories(const MadeDirectories&) = delete;
    MadeDirectories& operator=(const MadeDirectories&) = delete;

    void add(const std::string& host_path) { made_.push_back(host_path); }
    // Only while they are empty: a directory another process has put a
    // file into meanwhile stays.
    void remove() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
        made_.clear();
    }

private:
    std::vector<std::string> made_;
};

Failure flush_directory_of(const std::string& host_path);

// Makes the DOS directory and every missing one above it.
Failure make_directory_chain(const std::string& dos_directory, MadeDirectories& made) {
    dos::Result<dos::HostName> found = dos::resolve(dos_directory);
    if (found.error == dos::Error::path_not_found) {
        std::optional<std::string> above = dos_parent(dos_directory);
        if (!above) return dos_directory + ": Path not found";
        if (Failure failure = make_directory_chain(*above, made)) return failure;
        found = dos::resolve(dos_directory);
    }
    // The machine's own reason for a name it cannot resolve is given when
    // the target is resolved.
    if (!found.ok()) return {};
    if (found.value.exists) {
        struct stat info {};
        if (::stat(found.value.host_path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            return found.value.dos_path + ": is a file, not a directory to put the target into";
        }
        return {};
    }
    if (::mkdir(found.value.host_path.c_str(), 0777) != 0 && errno != EEXIST) {
        return "cannot make the directory " + found.value.dos_path + ": " + reason_of(errno);
    }
    made.add(found.value.host_path);
    return flush_directory_of(found.value.host_path);
}

// The target, its missing directories made.
FileName resolve_target(std::string_view dos_name, MadeDirectories& made) {
    if (dos::resolve(dos_name).error == dos::Error::path_not_found) {
        if (std::optional<std::string> directory = dos_parent(dos_name)) {
            Failure failure = make_directory_chain(*directory, made);
            if (failure || !dos::resolve(dos_name).ok()) made.remove();
            if (failure) give_up(*failure);
        }
    }
    return resolve_or_give_up(dos_name, "target");
}

// The lock of the target's writer, waited for while another writer holds it.
host::WriterLock lock_for_replacing(const FileName& target, MadeDirectories& made) {
    try {
        return dos_glue::lock_as_writer(dos::HostName{target.host, target.dos, target.exists}, {});
    } catch (const tool::Failure& failure) {
        made.remove();
        give_up(failure.what());
    }
}

struct stat stat_or_give_up(const FileName& name) {
    struct stat info {};
    if (::stat(name.host.c_str(), &info) != 0) give_up(name.dos + ": " + reason_of(errno));
    return info;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Blocks Ctrl-C, hang-up and termination for as long as it lives, so that an
// interrupt cannot strand the temporary copy; a pending signal takes effect
// once the move is whole. A SIGKILL can still leave the temporary file
// behind, never the file itself missing.
class DeferredSignals {
public:
    DeferredSignals() {
        sigset_t deferred;
        sigemptyset(&deferred);
        sigaddset(&deferred, SIGINT);
        sigaddset(&deferred, SIGHUP);
        sigaddset(&deferred, SIGTERM);
        sigprocmask(SIG_BLOCK, &deferred, &saved_);
    }
    ~DeferredSignals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    DeferredSignals(const DeferredSignals&) = delete;
    DeferredSignals& operator=(const DeferredSignals&) = delete;

private:
    sigset_t saved_{};
};

// The temporary copy beside the target: removed again unless committed.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty() && !committed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // A unique hidden name in the target's directory, so that the final
    // rename stays on one file system and DOS searches never see it. The
    // copy stays locked while this move lives, which tells the leftovers of
    // killed moves from the copies of running ones.
    Failure create_beside(const std::string& target_host) {
        size_t slash = target_host.rfind('/');
        std::string directory = slash == std::string::npos ? "." : target_host.substr(0, slash);
        std::string base = slash == std::string::npos ? target_host : target_host.substr(slash + 1);
        std::string prefix = "." + base.substr(0, 64) + ".moving-";
        remove_leftovers(directory, prefix);
        for (;;) {
            std::string pattern = directory + "/" + prefix + "XXXXXX";
            int fd = ::mkstemp(pattern.data());
            if (fd < 0) return "cannot create a temporary file in the target directory: " + reason_of(errno);
            fd_ = fd;
            path_ = pattern;
            // Between mkstemp and flock another move may take the new copy
            // for a leftover and remove it; then another name is taken.
            struct stat info {};
            bool removed = ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink == 0;
            if (!removed) return {};
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    Failure close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return "cannot finish the copy: " + reason_of(errno);
        return {};
    }
    void commit() { committed_ = true; }

private:
    // The copies that killed moves left beside the target: those that no
    // living move holds locked.
    static void remove_leftovers(const std::string& directory, const std::string& prefix) {
        DIR* listing = ::opendir(directory.c_str());
        if (listing == nullptr) return;
        while (const dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
            std::string path = directory + "/" + std::string(name);
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) continue;
            struct stat info {};
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                ::unlink(path.c_str());
            }
            ::close(fd);
        }
        ::closedir(listing);
    }

    int fd_ = -1;
    std::string path_;
    bool committed_ = false;
};

// POSIX does not promise to write all bytes asked for at once; a write that
// stores nothing is a full disk.
Failure write_all(int fd, const char* data, size_t count) {
    while (count > 0) {
        ssize_t put = ::write(fd, data, count);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return "cannot write the copy: " + reason_of(errno);
        if (put == 0) return "cannot write the copy: " + reason_of(ENOSPC);
        data += put;
        count -= static_cast<size_t>(put);
    }
    return {};
}

Failure copy_bytes(int from, int to) {
    static constexpr size_t buffer_size = 64 * 1024;
    std::string buffer(buffer_size, '\0');
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return "cannot read the source: " + reason_of(errno);
        if (got == 0) return {};
        if (Failure failure = write_all(to, buffer.data(), static_cast<size_t>(got))) return failure;
    }
}

// The copy takes the source's permission bits and times, and is on the disk
// before it gets the target's name.
Failure finish_copy(TemporaryFile& temporary, const struct stat& source_info) {
    if (::fchmod(temporary.fd(), source_info.st_mode & 07777) != 0) {
        return "cannot set the permissions of the copy: " + reason_of(errno);
    }
    const struct timespec times[2] = {source_info.st_atim, source_info.st_mtim};
    if (::futimens(temporary.fd(), times) != 0) return "cannot set the time of the copy: " + reason_of(errno);
    if (::fsync(temporary.fd()) != 0) return "cannot flush the copy: " + reason_of(errno);
    return {};
}

// A rename is durable only once its directory is flushed. File systems that
// cannot flush a directory say EINVAL; there the rename is as durable as it
// gets.
Failure flush_directory_of(const std::string& host_path) {
    size_t slash = host_path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : host_path.substr(0, slash));
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "cannot open the target directory to flush it: " + reason_of(errno);
    int flushed = ::fsync(fd);
    int flush_errno = errno;
    ::close(fd);
    if (flushed != 0 && flush_errno != EINVAL) return "cannot flush the target directory: " + reason_of(flush_errno);
    return {};
}

Failure copy_then_replace(const FileName& source, const FileName& target) {
    int in = ::open(source.host.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return "cannot read the source: " + reason_of(errno);
    struct stat source_info {};
    Failure failure;
    TemporaryFile temporary;
    if (::fstat(in, &source_info) != 0) failure = "cannot read the source: " + reason_of(errno);
    if (!failure) failure = temporary.create_beside(target.host);
    if (!failure) failure = copy_bytes(in, temporary.fd());
    ::close(in);
    if (!failure) failure = finish_copy(temporary, source_info);
    if (failure) return failure;

    // Renamed while still open and locked, so that it is never taken for a
    // leftover.
    if (::rename(temporary.path().c_str(), target.host.c_str()) != 0) {
        return "cannot put the copy in place: " + reason_of(errno);
    }
    temporary.commit();
    Failure unflushed = temporary.close();
    if (!unflushed) unflushed = flush_directory_of(target.host);
    if (unflushed) {
        return *unflushed + "; " + target.dos + " is written, " + source.dos + " is kept";
    }
    if (::unlink(source.host.c_str()) != 0) {
        return target.dos + " is written, but " + source.dos + " cannot be removed: " + reason_of(errno);
    }
    return {};
}

// Renames where one file system holds both names; copies only when the
// kernel says they lie on two.
Failure move_file(const FileName& source, const FileName& target) {
    DeferredSignals deferred;
    if (::rename(source.host.c_str(), target.host.c_str()) == 0) return {};
    if (errno != EXDEV) return "cannot move " + source.dos + " to " + target.dos + ": " + reason_of(errno);
    if (Failure failure = copy_then_replace(source, target)) {
        return "cannot move " + source.dos + " to " + target.dos + ": " + *failure;
    }
    return {};
}

constexpr const char* usage =
    "usage: move SOURCE TARGET\n"
    "Moves the file SOURCE to the name TARGET, also to another drive, replacing\n"
    "an existing TARGET; the file is never lost on the way.\n"
    "See move(1).\n";

}  // namespace

int main(int argc, char** argv) {
    if (tool_cli::answer_help_or_version(argc, argv, usage)) return 0;
    dos::start_program(argc, argv, dos::StartKind::tool);
    if (argc != 3) {
        std::fprintf(stderr, "move: usage: move SOURCE TARGET\n");
        dos::terminate(exit_usage);
    }

    FileName source = resolve_or_give_up(argv[1], "source");
    if (!source.exists) give_up(source.dos + ": File not found");
    struct stat source_info = stat_or_give_up(source);
    if (S_ISDIR(source_info.st_mode)) give_up(source.dos + ": is a directory; move moves one file");
    if (!S_ISREG(source_info.st_mode)) give_up(source.dos + ": is not a regular file");
    if (is_read_only(source_info)) give_up(source.dos + ": Access denied (the file is read-only)");

    MadeDirectories made;
    FileName target = resolve_target(argv[2], made);
    host::WriterLock lock = lock_for_replacing(target, made);
    target = resolve_or_give_up(argv[2], "target");   // as the writer before left it
    if (target.exists) {
        struct stat target_info = stat_or_give_up(target);
        if (same_file(source_info, target_info)) {
            say(source.dos + " and " + target.dos + " are one file: nothing to move");
            dos::terminate(exit_moved);
        }
        Failure refused;
        if (S_ISDIR(target_info.st_mode)) refused = target.dos + ": is a directory; name the target file";
        else if (!S_ISREG(target_info.st_mode)) refused = target.dos + ": is not a regular file; it is not replaced";
        else if (is_read_only(target_info)) refused = target.dos + ": Access denied (the file is read-only)";
        if (refused) {
            made.remove();
            give_up(*refused);
        }
    }

    if (Failure failure = move_file(source, target)) {
        made.remove();
        give_up(*failure);
    }
    say("moved " + source.dos + " to " + target.dos);
    dos::terminate(exit_moved);
}
