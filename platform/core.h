// What the machine's core shares among its own files: the drive map, DOS
// names resolved to host names, the machine state file and the few process
// facts fixed at start. Not for callers of the machine.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace dos::core {

inline constexpr uint8_t drive_count = 26;
inline constexpr uint8_t drive_c = 2;

// ------------------------------------------------------------------ drives

// The host directory of a drive (0 = A), made canonical, or nothing when the
// drive does not exist.
std::optional<std::string> drive_root(uint8_t drive);
// The same root as last found, not checked to be a directory still: for a
// caller whose next step fails where it is gone.
std::optional<std::string> known_drive_root(uint8_t drive);

// The DOS name of a host path that is canonical already (see
// dos_name_of_host).
std::optional<std::string> dos_name_of_canonical(std::string_view host_path);

// "/x/y" + "name": host paths joined with one "/".
std::string host_join(std::string_view directory, std::string_view name);

// Whether a host path leads to a directory, links followed.
bool is_host_directory(const std::string& host_path);

// ------------------------------------------------------------------- names

struct ResolvedName {
    uint8_t drive = 0;
    std::vector<std::string> parts;   // host names below the root, as found
    std::string host_path;
    bool exists = false;
    bool known_directory = false;   // found a directory on the way here, so no need to look again

    // "WORK\SUB", upper case: the form of a current directory.
    std::string directory() const;
    // "C:\WORK\SUB", upper case.
    std::string dos_path() const;
};

struct ListedEntry {
    std::string name;
    unsigned char type = 0;   // as the host listing gives it (DT_DIR, DT_LNK, ...)
};

// The host directories one machine call has listed, each read once: a call
// that looks for several names in one directory (a program's name with and
// without its extension) scans it once.
class Listings {
public:
    // The entries of a host directory, or nullptr when it cannot be read.
    const std::vector<ListedEntry>* of(const std::string& directory);
    // The same when this call has listed the directory already, else nullptr.
    const std::vector<ListedEntry>* listed(const std::string& directory) const;

private:
    std::deque<std::pair<std::string, std::vector<ListedEntry>>> read_;   // a deque: what of() gave stays put
};

// What a resolved name must fit. The machine's own calls keep DOS's limits
// (63-character directories, 79-character names); a tool works on the host
// file, and takes any name that a DOS text can carry.
enum class DosLimits { kept, waived };

Result<ResolvedName> resolve_name(std::string_view dos_name, Listings* listings = nullptr,
                                  DosLimits limits = DosLimits::kept);
// The next resolve_name walks the current directory from its root again:
// for when another process, or a rename, may have changed the way there.
void forget_walked_directories();

// ------------------------------------------------------------------- files

// A host modification time in DOS's packed local form, and back.
FileStamp stamp_of_time(int64_t host_time);
int64_t time_of_stamp(FileStamp stamp);

// ------------------------------------------------------------------ memory

// How many programs of this tree stay resident below this one, as handed
// down in host::nesting_variable: 0 for a program started from a host shell.
uint16_t nesting_depth();
// Whether DOS's memory holds a level more: room for a program this one
// starts.
bool room_for_child();

// ------------------------------------------------------------ machine state

// The current drive and every drive's current directory ("WORK\SUB", empty
// at the root), as the state file holds them.
struct MachineState {
    uint8_t current_drive = drive_c;
    std::array<std::string, drive_count> directories;

    bool operator==(const MachineState&) const = default;
};

// A current directory as DOS could hold it, and so as the state file
// stores it: upper case components without "." or "..", no control bytes,
// joined by "\", at most 63 bytes.
bool is_valid_directory(std::string_view directory);

MachineState read_state();
void write_state(const MachineState& state);
// The next read_state reads the file again: for when another process may
// have replaced it.
void forget_known_state();
// Writes a changed state into the file, for a program about to start.
void write_out_state();

// How a process uses the machine state: a program or the command
// interpreter changes it and holds it alone with its tree; a tool only reads
// it, and tools started side by side share it.
enum class MachineUse { changes, reads };

// Finds or creates the state file (see start_program) and holds it for this
// process tree; removes one that this process created. finish_machine, as a
// program ends, first writes a changed state into a file its parent reads.
void attach_machine(MachineUse use = MachineUse::changes);
void release_machine();
void finish_machine();

// The end by SIGTERM, SIGHUP or SIGINT (termination.cpp): a program ends the
// child it waits for by the same signal, waits for it, and removes the state
// file it created, with its lock file, before it ends by the signal.
// Installed by programs that run children; a signal that is ignored stays
// ignored.
void end_with_the_tree_on_termination();
// Those signals held back (for the start of a child, until its pid is
// noted), and, in a new child before it runs its program, at their default.
void hold_back_termination(sigset_t& before);
void termination_at_default();
// The child waited for now, 0 for none; the state file this process
// created, empty for none.
void note_running_child(pid_t child);
void note_owned_state_file(const std::string& state_path);

// Holds the state file for this process tree (holds.cpp): a process of the
// tree passes, a stranger's start ends with one line naming the tree that
// holds it, exit code 2. let_go_of_state_file, as the holder ends, takes away
// the lock file that it alone still holds.
void hold_state_file(const std::string& state_path, MachineUse use);
void let_go_of_state_file();

// ----------------------------------------------------------------- process

// The name this process reports its own failures under.
std::string program_name();
void set_program_name(const char* argv0);

// One line on standard error, then the end with exit code 2: for a machine
// that cannot go on (no drive for the working directory, a damaged state
// file, a tail that does not fit).
[[noreturn]] void fail(std::string_view message);

// Takes DRIVEPACK_CLOCK, when set, as the time of this moment.
void start_clock();

}  // namespace dos::core
