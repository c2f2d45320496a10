// The answers every program and outside tool of the suite gives to
// "--help" and "--version" at a Linux prompt, before it attaches to the
// machine: they need no drive.
#pragma once

namespace dos {

// When the only argument is "--help", writes `usage` to standard output;
// when it is "--version", writes "NAME (drivepack) VERSION", NAME being the
// tool's file name. Returns whether it answered, and the tool then ends with
// exit code 0. Any other command line is the tool's own, "--help" among
// further words included: nothing is written and it returns false. An
// answer that standard output cannot take is one line on standard error
// and exit code 1.
bool answer_help_or_version(int argc, char** argv, const char* usage);

}  // namespace dos
