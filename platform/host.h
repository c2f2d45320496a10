// What the machine's host files share among themselves; not for callers of
// the machine.
#pragma once

#include <sched.h>

#include <optional>
#include <string>

#include "platform/machine.h"

namespace dos::host {

// The one mapping from a host errno to the DOS error code a caller sees.
Error error_from_errno(int host_errno);

// The host directory of the machine's current directory on the current
// drive: where a child process starts.
Result<std::string> current_host_directory();

// Writes out what the screen holds back (screen.cpp); called before the
// process ends, waits for a key or starts a child.
void flush_screen();

// Ends the process as DOS's break handling does: flushes the screen,
// removes a state file this process created, and dies by SIGINT, so that
// the parent reads termination type 1.
[[noreturn]] void end_by_break();

// The environment variables through which a suite program started by
// another receives the exact tail bytes and FCBs: they are read only by a
// child of the process whose pid DRIVEPACK_TAIL_PID names, so a grandchild
// started by a host program never takes them for its own.
inline constexpr const char* tail_variable = "DRIVEPACK_TAIL";
inline constexpr const char* tail_pid_variable = "DRIVEPACK_TAIL_PID";
inline constexpr const char* fcbs_variable = "DRIVEPACK_FCBS";   // 74 bytes as hex
// How many programs of the tree a program was started below (memory.cpp).
// Every start hands it down one more; it passes through host programs in
// between, so a tree that starts itself again ends, whatever runs between.
inline constexpr const char* nesting_variable = "DRIVEPACK_NESTING";
// The CPUs a suite program started bound to its parent's CPU spreads over
// again (placement.cpp), in the kernel's list form, "0-3,8".
inline constexpr const char* cpus_variable = "DRIVEPACK_CPUS";

// Whether a host executable is a program of the suite: one that links the
// machine, whose start takes what the machine hands it.
bool is_suite_executable(const std::string& host_path);

// A suite child starts on its parent's CPU, where the parent sleeps until it
// ends, and spreads over the parent's CPUs again when it starts
// (placement.cpp says why).
class SuiteChildPlacement {
public:
    // Nothing when this process may run on one CPU only: there is nowhere
    // else to go.
    static std::optional<SuiteChildPlacement> for_this_process();

    // The CPUs to spread over, for cpus_variable.
    std::string handed_cpus() const;
    // Binds this process, and so a child it starts, to the CPU it runs on;
    // whether that was done.
    bool bind_to_this_cpu() const;
    // Back to the CPUs this process had before it was bound.
    void spread_again() const;

private:
    SuiteChildPlacement() = default;
    cpu_set_t spread_{};
};

// The first step of a suite program's start when its parent handed it CPUs.
void spread_over_handed_cpus();

}  // namespace dos::host
