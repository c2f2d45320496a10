// The machine state file: the current drive and each drive's current
// directory, shared by every program of one process tree. DOS keeps these
// for the whole machine, so a child that changes them changes them for its
// parent; here they live in the file that DRIVEPACK_MACHINE names. While a
// program runs, it alone changes them: it keeps them in memory, and writes
// the file when it starts another program and when it ends, replacing it
// whole; it reads the file again whenever another process may have
// changed it.
//
// The file is text:
//   drivepack machine state
//   current C
//   C WORK\SUB          one line for each drive not at its root
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core.h"
#include "platform/machine.h"

namespace dos::core {
namespace {

constexpr const char* machine_variable = "DRIVEPACK_MACHINE";
constexpr std::string_view state_heading = "drivepack machine state";

// The state file this process created, removed when it ends; the pid keeps
// a forked copy of the process from removing it.
struct OwnedFile {
    std::string path;
    pid_t owner = 0;
};
OwnedFile owned;

bool owns_state_file() {
    return !owned.path.empty() && owned.owner == ::getpid();
}

// The state as this process last read, wrote or changed it. Every name the
// machine resolves needs the state, and nothing else changes the file while
// this process runs no child: its tree holds the file (holds.cpp), and of a
// tree only one program runs at a time, the others waiting for their child.
// So the state is read once, and again after each child (forget_known_state);
// a change not yet written out is the state itself.
struct KnownState {
    std::string path;
    MachineState state;
    MachineState in_file;    // what the file holds

    bool unwritten() const { return !(state == in_file); }
};
std::optional<KnownState> known_state;

std::optional<MachineState> unchanged_state(const std::string& path) {
    if (!known_state || known_state->path != path) return std::nullopt;
    return known_state->state;
}

void remember_state(const std::string& path, const MachineState& state) {
    known_state = KnownState{path, state, state};
}

std::optional<uint8_t> drive_of_letter(std::string_view text) {
    if (text.size() != 1 || text[0] < 'A' || text[0] > 'Z') return std::nullopt;
    return static_cast<uint8_t>(text[0] - 'A');
}

std::string format_state(const MachineState& state) {
    std::string text(state_heading);
    text += "\ncurrent ";
    text += static_cast<char>('A' + state.current_drive);
    text += '\n';
    for (uint8_t drive = 0; drive < drive_count; ++drive) {
        if (state.directories[drive].empty()) continue;
        text += static_cast<char>('A' + drive);
        text += ' ';
        text += state.directories[drive];
        text += '\n';
    }
    return text;
}

// The state a text holds, or the number of the first line that is wrong.
struct Parsed {
    MachineState state;
    size_t bad_line = 0;
};

Parsed parse_state(std::string_view text) {
    Parsed parsed;
    size_t number = 0;
    bool current_seen = false;
    while (!text.empty()) {
        ++number;
        size_t end = text.find('\n');
        if (end == std::string_view::npos) return {{}, number};   // cut short
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (number == 1) {
            if (line != state_heading) return {{}, number};
        } else if (number == 2) {
            std::optional<uint8_t> drive =
                line.substr(0, 8) == "current " ? drive_of_letter(line.substr(8)) : std::nullopt;
            if (!drive) return {{}, number};
            parsed.state.current_drive = *drive;
            current_seen = true;
        } else {
            std::optional<uint8_t> drive = drive_of_letter(line.substr(0, 1));
            if (!drive || line.size() < 3 || line[1] != ' ' || !is_valid_directory(line.substr(2)) ||
                !parsed.state.directories[*drive].empty()) {
                return {{}, number};
            }
            parsed.state.directories[*drive] = std::string(line.substr(2));
        }
    }
    if (!current_seen) return {{}, number + 1};
    return parsed;
}

std::string describe_errno(int error) {
    return std::strerror(error);
}

// What a host entry is when it is not a regular file; nothing for one.
std::optional<std::string> special_kind(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return std::nullopt;
    if (S_ISDIR(status.st_mode)) return "a directory";
    if (S_ISFIFO(status.st_mode)) return "a FIFO";
    if (S_ISSOCK(status.st_mode)) return "a socket";
    if (S_ISCHR(status.st_mode)) return "a character device";
    if (S_ISBLK(status.st_mode)) return "a block device";
    return "no regular file";
}

std::optional<std::string> special_kind_at(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return special_kind(status);
}

// The state file is a regular file or nothing: whatever else the variable
// names is neither read nor replaced.
std::string special_file_refusal(const std::string& path, const std::string& kind) {
    return "the machine state file " + path + " is " + kind + "; " + machine_variable +
           " must name a regular file or none";
}

// The whole file; nothing when it does not exist.
// A special file is told by stat before it is opened, so no device is
// opened at all; the open does not wait for a FIFO's writer, and fstat
// refuses whatever took the name in between.
std::optional<std::string> read_whole_file(const std::string& path) {
    if (std::optional<std::string> kind = special_kind_at(path)) fail(special_file_refusal(path, *kind));
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot read the machine state file " + path + ": " + describe_errno(errno));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        int error = errno;
        ::close(fd);
        fail("cannot read the machine state file " + path + ": " + describe_errno(error));
    }
    if (std::optional<std::string> kind = special_kind(status)) {
        ::close(fd);
        fail(special_file_refusal(path, *kind));
    }
    std::string text;
    char buffer[1024];
    // The file is replaced whole, never written in place: once its size is
    // read, so is all of it.
    while (text.size() != static_cast<size_t>(status.st_size)) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            ::close(fd);
            fail("cannot read the machine state file " + path + ": " + describe_errno(error));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > 64 * 1024) {
            ::close(fd);
            fail("the machine state file " + path + " is damaged: it is far too long");
        }
    }
    ::close(fd);
    return text;
}

bool write_all(int fd, std::string_view text) {
    // POSIX does not promise to write all bytes at once.
    while (!text.empty()) {
        ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        text.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

// Writes the state into a file just opened and closes it; false with errno
// set when a byte could not be written.
bool write_and_close(int fd, const MachineState& state) {
    bool written = write_all(fd, format_state(state));
    int error = errno;
    if (::close(fd) != 0 && written) return false;
    errno = error;
    return written;
}

// Written to a temporary file beside it and renamed over it, so a reader
// sees the old state or the new one, never half of one. Not flushed to the
// disk: the file lives only as long as the process tree that shares it.
// The errno of a failure, or 0; EEXIST when a special file holds the name.
int put_state_file(const std::string& path, const MachineState& state) {
    if (special_kind_at(path)) return EEXIST;
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return errno;
    bool written = write_and_close(fd, state);
    int error = errno;
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return error;
    }
    remember_state(path, state);
    return 0;
}

std::string state_write_failure(const std::string& path, int error) {
    if (std::optional<std::string> kind = special_kind_at(path)) return special_file_refusal(path, *kind);
    return "cannot write the machine state file " + path + ": " + describe_errno(error);
}

void write_state_file(const std::string& path, const MachineState& state) {
    if (int error = put_state_file(path, state); error != 0) fail(state_write_failure(path, error));
}

// A new machine starts where the process stands: on the drive whose root
// holds the host working directory (the longest match), in the directory
// below that root.
MachineState state_from_working_directory() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        fail("cannot read the working directory: " + describe_errno(errno));
    }
    std::optional<std::string> name = dos_name_of_host(cwd);
    if (!name) {
        fail(std::string("the working directory ") + cwd +
             " lies on no drive; DRIVEPACK_C (or DRIVEPACK_A to DRIVEPACK_Z) maps a drive to a host directory");
    }
    MachineState state;
    state.current_drive = static_cast<uint8_t>((*name)[0] - 'A');
    std::string directory = name->substr(3);
    if (!directory.empty() && !is_valid_directory(directory)) {
        fail(std::string("the working directory ") + cwd + " is " + name->c_str() +
             ", longer than a DOS current directory can be");
    }
    state.directories[state.current_drive] = directory;
    return state;
}

std::string temporary_directory() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : P_tmpdir;
}

void remove_owned_at_exit() {
    release_machine();
}

// A new state file of this process's own, exported to its children. No
// other process knows its name before it is exported, so it is written in
// place.
void create_owned_state_file(const MachineState& state, MachineUse use) {
    std::string path = host_join(temporary_directory(), "drivepack-machine-XXXXXX");
    int fd = ::mkstemp(path.data());
    if (fd < 0) fail("cannot create a machine state file in " + temporary_directory() + ": " + describe_errno(errno));
    owned = {path, ::getpid()};
    note_owned_state_file(path);
    static bool removal_registered = false;
    if (!removal_registered) std::atexit(remove_owned_at_exit);
    removal_registered = true;
    hold_state_file(path, use);
    if (!write_and_close(fd, state)) {
        int error = errno;
        release_machine();
        fail(state_write_failure(path, error));
    }
    ::setenv(machine_variable, path.c_str(), 1);
    remember_state(path, state);
}

}  // namespace

bool is_valid_directory(std::string_view directory) {
    if (directory.empty() || directory.size() > max_directory) return false;
    if (directory.front() == '\\' || directory.back() == '\\') return false;
    if (directory.find("\\\\") != std::string_view::npos) return false;
    for (unsigned char c : directory) {
        if (c < 0x20 || c == 0x7F || c == ':' || c == '/' || (c >= 'a' && c <= 'z')) return false;
    }
    std::string separated = "\\" + std::string(directory) + "\\";
    return separated.find("\\.\\") == std::string::npos && separated.find("\\..\\") == std::string::npos;
}

namespace {

// A state file kept from another drive map, or whose current directory was
// removed on the host, names a place DOS could never stand on; a program
// started there would work on nothing it can reach.
void check_current_place(const MachineState& state, const std::string& path) {
    const uint8_t drive = state.current_drive;
    const std::string letter(1, static_cast<char>('A' + drive));
    if (!drive_root(drive)) {
        fail("the machine state file " + path + " names the current drive " + letter + ":, which does not exist (" +
             drive_variable(drive) + " maps it to a host directory); remove the file to start the machine afresh");
    }
    const std::string& directory = state.directories[drive];
    if (directory.empty()) return;
    const std::string name = letter + ":\\" + directory;
    const Result<ResolvedName> found = resolve_name(name);
    if (!found.ok() || !found.value.exists || !is_host_directory(found.value.host_path)) {
        fail("the machine state file " + path + " names the current directory " + name +
             ", which does not exist; remove the file to start the machine afresh");
    }
}

}  // namespace

void attach_machine(MachineUse use) {
    const char* path = std::getenv(machine_variable);
    if (path == nullptr || *path == '\0') {
        create_owned_state_file(state_from_working_directory(), use);
        return;
    }
    hold_state_file(path, use);
    check_current_place(read_state(), path);
}

// A change not yet written out dies with the file: written at the exit, it
// would bring the file back with no tree left to remove it.
void release_machine() {
    if (!owns_state_file()) return;
    note_owned_state_file("");
    ::unlink(owned.path.c_str());
    if (known_state && known_state->path == owned.path) known_state->in_file = known_state->state;
    owned = {};
}

// A state file named but missing or empty is a new machine of the caller's
// own: it starts from the working directory and is kept.
MachineState read_state() {
    const char* variable = std::getenv(machine_variable);
    if (variable == nullptr || *variable == '\0') {
        attach_machine();
        variable = std::getenv(machine_variable);
    }
    std::string path = variable;
    if (std::optional<MachineState> state = unchanged_state(path)) return *state;
    std::optional<std::string> text = read_whole_file(path);
    if (!text || text->empty()) {
        MachineState state = state_from_working_directory();
        write_state_file(path, state);
        return state;
    }
    Parsed parsed = parse_state(*text);
    if (parsed.bad_line != 0) {
        fail("the machine state file " + path + " is damaged at line " + std::to_string(parsed.bad_line) +
             "; remove it to start the machine afresh");
    }
    remember_state(path, parsed.state);
    return parsed.state;
}

void forget_known_state() {
    forget_walked_directories();
    if (known_state && !known_state->unwritten()) known_state.reset();
}

namespace {

// Writes a changed state into the file; the errno of a failure, or 0. It
// counts as written first: a failure ends the program, which must not try
// again.
int put_unwritten_state() {
    if (!known_state || !known_state->unwritten()) return 0;
    known_state->in_file = known_state->state;
    return put_state_file(known_state->path, known_state->state);
}

// A program that returns from main ends without terminate; one that fails
// here has nothing left to fail to, and says so in one line. A state file
// whose directory is gone has no reader left.
void write_out_state_at_exit() {
    if (owns_state_file()) return;
    if (int error = put_unwritten_state(); error != 0 && error != ENOENT) {
        std::string line = program_name() + ": " + state_write_failure(known_state->path, error) + "\n";
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
        ::_exit(2);
    }
}

}  // namespace

void write_state(const MachineState& state) {
    read_state();   // the machine attached and its file known
    if (!known_state) {
        write_state_file(std::getenv(machine_variable), state);
        return;
    }
    static bool exit_write_registered = false;
    if (!exit_write_registered) std::atexit(write_out_state_at_exit);
    exit_write_registered = true;
    known_state->state = state;
}

void write_out_state() {
    if (int error = put_unwritten_state(); error != 0) fail(state_write_failure(known_state->path, error));
}

void finish_machine() {
    if (!owns_state_file()) {
        if (int error = put_unwritten_state(); error != 0 && error != ENOENT)
            fail(state_write_failure(known_state->path, error));
    }
    release_machine();
    let_go_of_state_file();
}

}  // namespace dos::core
