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
// On one file system it is renamed. Across file systems, and for a SOURCE
// that is a link (carried as the file it leads to), the host file
// engine copies it (host::replace_with_copy): the copy, with the file's
// modification time and permission bits, is written to a hidden temporary
// name beside TARGET, flushed, renamed over TARGET, the directory flushed,
// and only then is SOURCE removed. A move killed outright leaves its
// temporary copy behind; the next move to that TARGET removes it.
//
// The directories of TARGET that do not exist yet are made first, each one
// flushed into its parent, and removed again when the move then fails; the
// machine resolves every step, so none is made outside TARGET's drive.
//
// While it replaces TARGET and removes SOURCE, move holds the lock that
// reform holds on an archive it writes (host::WriterLock), on the
// directories of both: a move over an archive being updated, or of one,
// waits for that update, so that the update never puts back what the move
// replaced, and the move never removes an update it did not carry.
//
// As on DOS, read-only files (no owner write permission) are neither
// replaced nor moved away, also when running as root. A TARGET that is a
// socket, a FIFO or a device is never replaced.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/help_version.h"
#include "platform/machine.h"
#include "tools/common/failure.h"
#include "tools/common/tool_output.h"
#include "tools/dos_glue/dos_names.h"
#include "tools/host_files/host_file.h"

namespace {

using tool::Failure;

constexpr uint8_t exit_moved = 0;
constexpr uint8_t exit_usage = 2;

// One end of the move: the DOS name as the user reads it, the host file.
struct FileName {
    std::string dos;
    std::string host;
    bool exists = false;
};

bool fills_the_disk(int host_errno) { return host_errno == ENOSPC || host_errno == EFBIG || host_errno == EDQUOT; }

std::string reason_of(int host_errno) {
    return fills_the_disk(host_errno) ? "the disk is full" : std::strerror(host_errno);
}

bool is_read_only(const struct stat& info) { return (info.st_mode & S_IWUSR) == 0; }

FileName resolve(std::string_view dos_name, std::string_view role) {
    dos::Result<dos::HostName> found = dos::resolve(dos_name);
    std::string shown(dos_name);
    switch (found.error) {
    case dos::Error::none: {
        // The archive of one directory is never taken for its case twin's.
        dos::HostName name = dos_glue::own_store_archive(dos_name, found.value);
        return FileName{name.dos_path, name.host_path, name.exists};
    }
    case dos::Error::invalid_drive:
        throw Failure(shown + ": " + dos_glue::resolve_failure_text(dos_name, found.error));
    case dos::Error::path_not_found:
        throw Failure(shown + ": Path not found (the " + std::string(role) + " directory does not exist)");
    default:
        throw Failure(shown + ": cannot be resolved (DOS error " + std::to_string(static_cast<unsigned>(found.error)) +
                      ")");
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

// The directories this move made, deepest last. A move that fails takes
// them away again when it ends: only while they are empty, so that a
// directory another process has put a file into meanwhile stays.
class MadeDirectories {
public:
    MadeDirectories() = default;
    ~MadeDirectories() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    }
    MadeDirectories(const MadeDirectories&) = delete;
    MadeDirectories& operator=(const MadeDirectories&) = delete;

    void add(const std::string& host_path) { made_.push_back(host_path); }
    // The move is done: what it made stays.
    void keep() { made_.clear(); }

private:
    std::vector<std::string> made_;
};

// Makes the DOS directory and every missing one above it, each flushed
// into its parent.
void make_directory_chain(const std::string& dos_directory, MadeDirectories& made) {
    dos::Result<dos::HostName> found = dos::resolve(dos_directory);
    if (found.error == dos::Error::path_not_found) {
        std::optional<std::string> above = dos_parent(dos_directory);
        if (!above) throw Failure(dos_directory + ": Path not found");
        make_directory_chain(*above, made);
        found = dos::resolve(dos_directory);
    }
    // The machine's own reason for a name it cannot resolve is given when
    // the target is resolved.
    if (!found.ok()) return;
    const dos::HostName& directory = found.value;
    if (directory.exists) {
        struct stat info {};
        if (::stat(directory.host_path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
            throw Failure(directory.dos_path + ": is a file, not a directory to put the target into");
        return;
    }
    if (::mkdir(directory.host_path.c_str(), 0777) != 0 && errno != EEXIST)
        throw Failure("cannot make the directory " + directory.dos_path + ": " + reason_of(errno));
    made.add(directory.host_path);
    host::Directory::open(host::host_parent(directory.host_path), "cannot write " + directory.dos_path)
        .sync(directory.dos_path);
}

// The target, its missing directories made.
FileName resolve_target(std::string_view dos_name, MadeDirectories& made) {
    if (dos::resolve(dos_name).error == dos::Error::path_not_found)
        if (std::optional<std::string> directory = dos_parent(dos_name)) make_directory_chain(*directory, made);
    return resolve(dos_name, "target");
}

struct stat examine(const FileName& name) {
    struct stat info {};
    if (::stat(name.host.c_str(), &info) != 0) throw Failure(name.dos + ": " + reason_of(errno));
    return info;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why the target cannot be replaced; empty when it can.
std::string refusal_of(const FileName& target, const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return target.dos + ": is a directory; name the target file";
    if (!S_ISREG(info.st_mode)) return target.dos + ": is not a regular file; it is not replaced";
    if (is_read_only(info)) return target.dos + ": Access denied (the file is read-only)";
    return {};
}

// From the moment the file stands whole under TARGET, Ctrl-C, hang-up and
// termination are held back until the process ends, and then dropped: the
// move is done, and ending by the signal would tell the parent that it was
// not. Before that moment they end the move at once: a copy under way is
// removed by the host file engine, and SOURCE is left as it was.
class SignalsHeldToTheEnd {
public:
    SignalsHeldToTheEnd() {
        sigset_t ending;
        sigemptyset(&ending);
        sigaddset(&ending, SIGINT);
        sigaddset(&ending, SIGHUP);
        sigaddset(&ending, SIGTERM);
        sigprocmask(SIG_BLOCK, &ending, &before_);
    }
    // The move did not happen after all: a signal ends it as before.
    void release() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_{};
};

// Across file systems: the engine's durable copy, and the source removed
// once the copy is safe under the target's name.
void copy_then_remove(const FileName& source, const FileName& target) {
    try {
        host::File in = host::File::open_read(source.host, source.dos);
        host::replace_with_copy(in, target.host, target.dos, "moving");
    } catch (const Failure& failure) {
        std::string why = failure.what();
        if (fills_the_disk(failure.host_errno)) why = "the disk is full (" + why + ")";
        throw Failure("cannot move " + source.dos + " to " + target.dos + ": " + why);
    }
    // The ending signals are held from the moment the copy took the target's name.
    if (::unlink(source.host.c_str()) != 0)
        throw Failure(target.dos + " is written, but " + source.dos + " cannot be removed: " + reason_of(errno));
}

bool is_link(const FileName& name) {
    struct stat info {};
    return ::lstat(name.host.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Renames where one file system holds both names; copies only when the
// kernel says they lie on two, or when SOURCE is a link: renamed, a link
// would lead elsewhere, or nowhere, from the target's directory, so it is
// carried as the file it leads to, and that file stays where it is.
void move_file(const FileName& source, const FileName& target) {
    if (is_link(source)) {
        copy_then_remove(source, target);
        return;
    }
    SignalsHeldToTheEnd held;
    if (::rename(source.host.c_str(), target.host.c_str()) == 0) {
        host::Directory::open(host::host_parent(target.host), "cannot write " + target.dos).sync(target.dos);
        return;
    }
    if (errno != EXDEV) throw Failure("cannot move " + source.dos + " to " + target.dos + ": " + reason_of(errno));
    held.release();
    copy_then_remove(source, target);
}

// The source as it stands: a regular file that may be moved away.
struct stat examine_source(const FileName& source) {
    if (!source.exists) throw Failure(source.dos + ": File not found");
    struct stat info = examine(source);
    if (S_ISDIR(info.st_mode)) throw Failure(source.dos + ": is a directory; move moves one file");
    if (!S_ISREG(info.st_mode)) throw Failure(source.dos + ": is not a regular file");
    if (is_read_only(info)) throw Failure(source.dos + ": Access denied (the file is read-only)");
    return info;
}

// The identity of the directory that holds a file; nothing when it cannot
// be examined.
std::optional<std::pair<dev_t, ino_t>> directory_identity(const FileName& name) {
    struct stat info {};
    if (::stat(host::host_parent(name.host).c_str(), &info) != 0) return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
}

// The writer's locks of the source's directory and the target's. Every move
// takes them in the order of the directories' identities, so that two moves
// in opposite directions never wait for each other; a directory that holds
// both ends is locked once (a second lock of it would wait for the first).
std::vector<host::WriterLock> lock_both_ends(const FileName& source, const FileName& target) {
    std::vector<const FileName*> ends{&source, &target};
    const auto source_directory = directory_identity(source);
    const auto target_directory = directory_identity(target);
    if (source_directory && source_directory == target_directory) ends.pop_back();
    else if (source_directory && target_directory && *target_directory < *source_directory) std::swap(ends[0], ends[1]);
    std::vector<host::WriterLock> locks;
    for (const FileName* end : ends)
        locks.push_back(dos_glue::lock_as_writer(dos::HostName{end->host, end->dos, end->exists}, {}));
    return locks;
}

int run_move(std::string_view source_name, std::string_view target_name) {
    FileName source = resolve(source_name, "source");
    examine_source(source);

    MadeDirectories made;
    FileName target = resolve_target(target_name, made);
    const std::vector<host::WriterLock> locks = lock_both_ends(source, target);
    // Both ends as the writers before left them.
    source = resolve(source_name, "source");
    const struct stat source_info = examine_source(source);
    target = resolve(target_name, "target");
    if (target.exists) {
        struct stat target_info = examine(target);
        if (same_file(source_info, target_info)) {
            tool::print_line(source.dos + " and " + target.dos + " are one file: nothing to move");
            return exit_moved;
        }
        if (std::string refused = refusal_of(target, target_info); !refused.empty()) throw Failure(refused);
    }
    move_file(source, target);
    made.keep();
    tool::print_line("moved " + source.dos + " to " + target.dos);
    return exit_moved;
}

constexpr const char* usage =
    "usage: move SOURCE TARGET\n"
    "Moves the file SOURCE to the name TARGET, also to another drive, replacing\n"
    "an existing TARGET; the file is never lost on the way.\n"
    "See move(1).\n";

}  // namespace

int main(int argc, char** argv) {
    if (dos::answer_help_or_version(argc, argv, usage)) return 0;
    dos::start_program(argc, argv, dos::StartKind::tool);
    if (argc != 3) {
        std::fprintf(stderr, "move: usage: move SOURCE TARGET\n");
        dos::terminate(exit_usage);
    }
    dos::terminate(static_cast<uint8_t>(dos_glue::run_tool("move", [&] { return run_move(argv[1], argv[2]); })));
}
