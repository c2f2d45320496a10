// The places one process tree holds while it runs: the machine state file,
// and the directory whose work files a program uses. Two trees that shared
// either would change each other's current directory or read each other's
// "Listj"; the second one is refused at its start instead.
//
// A place is held by flock on an open file description. The process that
// takes it first (the root of the tree) leaves the descriptor open across
// exec and lists its number in DRIVEPACK_HOLDS, so every process below it,
// host programs in between included, inherits the very description that
// holds the lock. A process of the tree is told by that inherited
// descriptor leading to the place, or by a holder among its ancestors; a
// stranger has neither, and its own flock on a description of its own
// conflicts. The kernel drops the lock with the
// last descriptor of the tree: a killed run frees the place.
//
// The directory itself is locked, so nothing is left in it. The state file
// cannot be: every change of it replaces it by a new file, so its lock is a
// file beside it, NAME.lock, removed by its last holder at the end.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core.h"
#include "platform/host.h"
#include "platform/machine.h"

namespace dos {
namespace {

// The descriptors of held places a process inherits: "3,4".
constexpr const char* holds_variable = "DRIVEPACK_HOLDS";

struct Place {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const Place&) const = default;
};

std::optional<Place> place_of_descriptor(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return Place{status.st_dev, status.st_ino};
}

std::optional<Place> place_of_path(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return Place{status.st_dev, status.st_ino};
}

// Whether an earlier process of this tree holds the place and handed its
// descriptor down.
bool held_by_this_tree(const Place& place) {
    const char* listed = std::getenv(holds_variable);
    if (listed == nullptr) return false;
    for (std::string_view rest = listed; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string number(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        char* end = nullptr;
        const long fd = std::strtol(number.c_str(), &end, 10);
        if (end == number.c_str() || *end != '\0' || fd < 0 || fd > INT_MAX) continue;
        if (place_of_descriptor(static_cast<int>(fd)) == place) return true;
    }
    return false;
}

void hand_down(int fd) {
    const char* listed = std::getenv(holds_variable);
    std::string value = listed != nullptr && *listed != '\0' ? std::string(listed) + "," : std::string();
    value += std::to_string(fd);
    ::setenv(holds_variable, value.c_str(), 1);
}

// The first bytes of a file of a process in the host's process table,
// enough for the fields read here; nothing when the process is gone.
std::optional<std::string> process_file_start(long pid, const char* file_name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file_name;
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return std::nullopt;
    char buffer[512] = {};
    const size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    return std::string(buffer, got);
}

// The name a process was started under, from the host's process table.
std::optional<std::string> program_of_process(long pid) {
    const std::optional<std::string> command_line = process_file_start(pid, "cmdline");
    if (!command_line) return std::nullopt;
    std::string_view name(command_line->c_str());
    if (name.empty()) return std::nullopt;
    if (size_t slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::string(name);
}

// The processes that hold a place, as one reading of the kernel's list of
// every flock gives them: with the process that took it, which for a lock
// a tree inherited is the tree's root.
std::vector<long> listed_holders_of(const Place& place) {
    std::vector<long> holders;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return holders;
    char line[256];
    while (std::fgets(line, sizeof line, locks) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:247066 0 EOF"; a waiter's
        // line has "->" after the number and is passed over.
        char kind[16] = {};
        long pid = 0;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major_number, &minor_number, &inode) !=
            5) {
            continue;
        }
        if (std::string_view(kind) == "FLOCK" && makedev(major_number, minor_number) == place.device &&
            inode == place.inode) {
            holders.push_back(pid);
        }
    }
    std::fclose(locks);
    return holders;
}

// The kernel hands its list of locks out a page at a time, and a lock
// taken or dropped elsewhere between two pages shifts the list, so that a
// line can be passed over: a holder looked for and not found is looked for
// in a few more readings before it counts as missing.
constexpr int lock_list_readings = 4;

// The holders of a place, once one of them is `wanted` or the readings
// are used up.
std::vector<long> holders_of(const Place& place, const std::function<bool(long)>& wanted) {
    std::vector<long> holders;
    for (int reading = 0; reading < lock_list_readings; ++reading) {
        holders = listed_holders_of(place);
        if (std::any_of(holders.begin(), holders.end(), wanted)) break;
    }
    return holders;
}

std::optional<long> parent_of_process(long pid) {
    const std::optional<std::string> status = process_file_start(pid, "stat");
    if (!status) return std::nullopt;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses
    const size_t name_end = status->rfind(')');
    long parent = 0;
    if (name_end == std::string::npos || std::sscanf(status->c_str() + name_end + 1, " %*c %ld", &parent) != 1) {
        return std::nullopt;
    }
    return parent;
}

// Whether a process that holds the place started this one, through any
// host programs in between: one of those may have closed the descriptor
// it was handed (a Python program closes all but three), and its children
// are the tree's all the same.
bool held_by_an_ancestor(const Place& place) {
    std::vector<long> ancestors;
    for (std::optional<long> pid = parent_of_process(::getpid()); pid && *pid > 1; pid = parent_of_process(*pid)) {
        ancestors.push_back(*pid);
    }
    const auto is_ancestor = [&](long pid) {
        return std::find(ancestors.begin(), ancestors.end(), pid) != ancestors.end();
    };
    const std::vector<long> holders = holders_of(place, is_ancestor);
    return std::any_of(holders.begin(), holders.end(), is_ancestor);
}

// Who holds a place, in words for a message: "backrun (process 4242)".
std::optional<std::string> holder_of(const Place& place) {
    const std::vector<long> holders = holders_of(place, [](long) { return true; });
    if (holders.empty()) return std::nullopt;
    const std::string process = "process " + std::to_string(holders.front());
    const std::optional<std::string> program = program_of_process(holders.front());
    return program ? *program + " (" + process + ")" : process;
}

// "in use by another run, backrun (process 4242)", or without the holder
// when the host does not tell it.
std::string in_use_text(const Place& place) {
    const std::optional<std::string> holder = holder_of(place);
    return holder ? "in use by another run, " + *holder : "in use by another run";
}

std::string current_dos_directory() {
    const uint8_t drive = current_drive();
    const Result<std::string> directory = current_directory(0);
    return std::string(1, static_cast<char>('A' + drive)) + ":\\" + directory.value;
}

}  // namespace

// The descriptor stays open for the whole run and is not closed on exec:
// it is what the tree's children inherit.
std::optional<std::string> hold_current_directory() {
    const std::string name = current_dos_directory();
    const Result<std::string> host_directory = host::current_host_directory();
    if (!host_directory.ok()) return name + " cannot be held for this run: it cannot be reached";
    const int fd = ::open(host_directory.value.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd < 0) return name + " cannot be held for this run: " + std::strerror(errno);
    const std::optional<Place> place = place_of_descriptor(fd);
    if (place && held_by_this_tree(*place)) {
        ::close(fd);
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        hand_down(fd);
        return std::nullopt;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK && place && held_by_an_ancestor(*place)) return std::nullopt;
    if (error == EWOULDBLOCK && place) return name + " is " + in_use_text(*place) + ", until it ends";
    return name + " cannot be held for this run: " + std::strerror(error);
}

namespace {

// The host directory of a DOS file name whose directory exists and whose
// last component is a name DOS could make: there the file's own entry
// changes nothing, and looking it up would list a directory that grows
// with each archive stored in it. Nothing for any other name.
std::optional<std::string> existing_directory_of(std::string_view dos_file) {
    const size_t last = dos_file.find_last_of("\\/");
    if (last == std::string_view::npos || !can_make_name(dos_file.substr(last + 1))) return std::nullopt;
    const Result<core::ResolvedName> directory =
        core::resolve_name(dos_file.substr(0, last + 1), nullptr, core::DosLimits::waived);
    if (!directory.ok() || !directory.value.exists) return std::nullopt;
    return directory.value.host_path;
}

// The host directory that holds the DOS file name, made with each missing
// directory above it; nothing when it cannot be reached or made.
std::optional<std::string> made_directory_of(std::string_view dos_file) {
    if (std::optional<std::string> existing = existing_directory_of(dos_file)) return existing;
    Result<core::ResolvedName> name = core::resolve_name(dos_file, nullptr, core::DosLimits::waived);
    if (!name.ok() && name.error == Error::path_not_found) {
        const size_t last = dos_file.find_last_of("\\/");
        const size_t root = dos_file.size() >= 2 && dos_file[1] == ':' ? 2 : 0;
        if (last == std::string_view::npos || last <= root) return std::nullopt;
        const std::string_view directory = dos_file.substr(0, last);
        const std::optional<std::string> above = made_directory_of(directory);
        if (!above) return std::nullopt;
        Result<core::ResolvedName> made = core::resolve_name(directory, nullptr, core::DosLimits::waived);
        if (!made.ok()) return std::nullopt;
        if (!made.value.exists && ::mkdir(made.value.host_path.c_str(), 0777) != 0 && errno != EEXIST)
            return std::nullopt;
        core::forget_walked_directories();
        name = core::resolve_name(dos_file, nullptr, core::DosLimits::waived);
    }
    if (!name.ok() || name.value.parts.empty()) return std::nullopt;
    const std::string& path = name.value.host_path;
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// The descriptor stays open for the whole run and is not closed on exec,
// as the start directory's is.
bool hold_directory_of(std::string_view dos_file) {
    const std::optional<std::string> directory = made_directory_of(dos_file);
    if (!directory) return false;
    const int fd = ::open(directory->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd < 0) return false;
    const std::optional<Place> place = place_of_descriptor(fd);
    if (place && held_by_this_tree(*place)) {
        ::close(fd);
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A tree whose host program in between closed the descriptor handed
        // down (a Python program closes all but three) holds it all the same.
        if (errno == EWOULDBLOCK && place && held_by_an_ancestor(*place)) {
            ::close(fd);
            return true;
        }
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd);
                return false;
            }
        }
    }
    hand_down(fd);
    return true;
}

// Only the descriptor handed down counts here: a process above this one
// may hold the directory's lock for another reason, as one writer of it.
bool directory_held_by_this_tree(const std::string& host_directory) {
    const std::optional<Place> place = place_of_path(host_directory);
    return place && held_by_this_tree(*place);
}

namespace core {
namespace {

// The lock file of the state file, when this process took it itself; the
// pid keeps a forked copy of the process from removing it.
struct StateHold {
    std::string lock_path;
    int fd = -1;
    pid_t taker = 0;
};
StateHold state_hold;

std::string state_in_use_text(const std::string& state_path, const Place& place) {
    return "the machine state file " + state_path + " is " + in_use_text(place) +
           "; each program tree needs a DRIVEPACK_MACHINE of its own";
}

[[noreturn]] void fail_to_hold(const std::string& state_path, const std::string& lock_path, int error) {
    fail("cannot hold the machine state file " + state_path + " for this run: " + lock_path + ": " +
         std::strerror(error));
}

// Whether the lock file still has the name it was opened under: its last
// holder may have removed it between the open and the lock.
bool still_named(int fd, const std::string& lock_path) {
    const std::optional<Place> open = place_of_descriptor(fd);
    return open && place_of_path(lock_path) == open;
}

void let_go_at_exit() {
    let_go_of_state_file();
}

// A lock file is a regular file or nothing, as the state file is: whatever
// else holds the name is not opened.
int open_lock_file(const std::string& state_path, const std::string& lock_path) {
    struct stat status {};
    if (::lstat(lock_path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        fail("cannot hold the machine state file " + state_path + " for this run: " + lock_path +
             " is no regular file");
    }
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) fail_to_hold(state_path, lock_path, errno);
    return fd;
}

}  // namespace

void hold_state_file(const std::string& state_path, MachineUse use) {
    const std::string lock_path = state_path + ".lock";
    if (state_hold.fd >= 0 && state_hold.taker == ::getpid() && state_hold.lock_path == lock_path) return;
    let_go_of_state_file();
    const int mode = use == MachineUse::changes ? LOCK_EX : LOCK_SH;
    for (;;) {
        if (std::optional<Place> place = place_of_path(lock_path); place && held_by_this_tree(*place)) return;
        const int fd = open_lock_file(state_path, lock_path);
        if (::flock(fd, mode | LOCK_NB) != 0) {
            const int error = errno;
            const std::optional<Place> place = place_of_descriptor(fd);
            ::close(fd);
            if (error == EWOULDBLOCK && place && held_by_an_ancestor(*place)) return;
            if (error == EWOULDBLOCK && place) fail(state_in_use_text(state_path, *place));
            fail_to_hold(state_path, lock_path, error);
        }
        if (still_named(fd, lock_path)) {
            state_hold = {lock_path, fd, ::getpid()};
            hand_down(fd);
            static bool release_registered = false;
            if (!release_registered) std::atexit(let_go_at_exit);
            release_registered = true;
            return;
        }
        ::close(fd);
    }
}

// Only a holder that has the lock file alone removes it: readers that
// share it may still be running, and their lock is on this file.
void let_go_of_state_file() {
    if (state_hold.fd < 0 || state_hold.taker != ::getpid()) return;
    if (::flock(state_hold.fd, LOCK_EX | LOCK_NB) == 0 && still_named(state_hold.fd, state_hold.lock_path)) {
        ::unlink(state_hold.lock_path.c_str());
    }
    ::close(state_hold.fd);
    state_hold = {};
}

}  // namespace core

}  // namespace dos
