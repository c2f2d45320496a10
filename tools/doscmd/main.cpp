// doscmd [/C LINE]: the command interpreter.
//
// With /C (or /c) it runs the one command line that follows it in its tail
// and ends with that command's exit code; from a host shell the words after
// /C are that line, as sh -c takes its argument. Without, it reads command lines
// from standard input, each after the prompt (the current drive and
// directory, "C:\WORK>"), until EXIT or the end of the input, and ends with
// the exit code of the last command. A line read from a file or a pipe is
// written after its prompt, as a terminal would have shown it typed.
//
// A command line is an internal command (CD or CHDIR, also joined as "cd\"
// or "cd..", a drive name such as "A:", DIR, SET, ECHO, REM, EXIT), or a
// program or batch file looked for as DOS does: the name as given, then each
// directory of PATH, with .COM, .EXE and .BAT tried for a name without
// extension. A batch file runs line by line with %0 to %9 replaced. What DOS
// would print ("Bad command or file name", "Invalid directory", "Invalid
// drive specified", "File not found") goes to standard output with CR LF
// line ends, and the command fails with exit code 1. Wrong usage ends with
// exit code 2.
//
// DIR and SET show the machine as the programs see it: DIR the names its
// file search finds, SET the environment block they read, with PATH in DOS
// form and COMSPEC.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/help_version.h"
#include "platform/machine.h"
#include "tools/doscmd/command_line.h"
#include "tools/doscmd/interpreter.h"

namespace {

constexpr uint8_t exit_usage = 2;

constexpr const char* usage =
    "usage: doscmd [/C LINE]\n"
    "With /C, runs the one command line LINE and ends with its exit code.\n"
    "Without, shows the prompt (C:\\WORK>) and runs each command line it reads\n"
    "until EXIT or the end of the input.\n"
    "Internal commands: CD, CHDIR, A: (a drive), DIR, SET, ECHO, REM, EXIT;\n"
    "any other name is a program or batch file, looked for as DOS does.\n"
    "See doscmd(1).\n";

// What the interpreter was handed: a parent on the machine hands over its
// exact tail, double blanks and quotes included; from a host shell the
// arguments are the words of the line, which may then be longer than a tail.
std::string handed_command_text(int argc, char** argv) {
    if (!dos::tail_was_handed()) return doscmd::join_words(std::vector<std::string>(argv + 1, argv + argc));
    const dos::CommandTail& tail = dos::program_prefix().tail;
    return std::string(tail.text, tail.length);
}

// The command line after "/C" (or "/c"), which may also be glued to it.
std::optional<std::string> line_after_run_switch(std::string_view text) {
    if (text.size() < 2 || text[0] != '/' || (text[1] != 'C' && text[1] != 'c')) return std::nullopt;
    return std::string(text.substr(2));
}

}  // namespace

int main(int argc, char** argv) {
    if (dos::answer_help_or_version(argc, argv, usage)) return 0;
    dos::start_program(argc, argv, dos::StartKind::interpreter);
    std::string text = handed_command_text(argc, argv);
    std::string_view switches = doscmd::trim_blanks(text);
    doscmd::Interpreter interpreter;
    if (switches.empty()) {
        interpreter.run_interactive();
    } else if (std::optional<std::string> line = line_after_run_switch(switches)) {
        interpreter.run_line(*line);
    } else {
        std::fprintf(stderr, "doscmd: usage: doscmd [/C LINE]\n");
        dos::terminate(exit_usage);
    }
    dos::terminate(interpreter.exit_code());
}
