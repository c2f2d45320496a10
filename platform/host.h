// What the machine's host files share among themselves; not for callers of
// the machine.
#pragma once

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

}  // namespace dos::host
