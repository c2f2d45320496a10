// The text side of the command interpreter: how a command line, a batch
// line and the PATH value are taken apart. Nothing here touches the machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace doscmd {

// A command line taken apart at its first blank or TAB: the command word as
// typed, and the rest, which begins with that blank (or is empty).
struct CommandLine {
    std::string word;
    std::string rest;
};
// Leading blanks and one "@" (which only keeps a batch line from being
// shown) are not part of the command.
CommandLine split_command_line(std::string_view line);

enum class Internal { none, change_dir, echo, remark, exit, select_drive, list_directory, show_environment };

// An internal command and its argument. CD, CHDIR, DIR, ECHO, EXIT, REM and
// SET are recognised in any letter case, also joined to their argument by
// "\", "." or "/" ("cd\", "cd..", "echo.", "dir\"). For CD the argument is
// its first word; for ECHO it is the text to print, the one separating
// character dropped; for the others it is the rest, trimmed.
struct InternalCommand {
    Internal kind = Internal::none;
    std::string argument;
    bool joined = false;   // the argument followed the name without a blank
};
InternalCommand recognise_internal(const CommandLine& line);

// A drive alone: a letter and a colon ("a:" reads as drive A). Returns the
// drive number, 0 = A, or -1.
int drive_alone(std::string_view text);

// %0 to %9 replaced by the batch parameters (empty beyond the last), "%%" by
// "%"; any other "%" stays.
std::string expand_batch_parameters(std::string_view line, const std::vector<std::string>& parameters);

// A batch file's parameters from the rest of its command line: words
// separated by blanks, TABs, ",", ";" or "=", as DOS splits them.
std::vector<std::string> split_batch_arguments(std::string_view rest);

// The lines of a batch file: ended by LF, CR dropped, the file ending at the
// first DOS end-of-file mark (1Ah).
std::vector<std::string> split_batch_lines(std::string_view contents);

// The directories of a PATH value, each ending with "\"; empty elements are
// passed over.
std::vector<std::string> path_directories(std::string_view path);

// The extension of a program name: the text after the first "." of its last
// component (after the last ":", "\" or "/"); empty when it has none.
std::string_view extension_of(std::string_view name);

// Whether a name carries its own drive or directory.
bool has_location(std::string_view name);

// A variable of a DOS environment block ("NAME=value" texts each ended by
// NUL, an empty text at the end); names match without regard to case.
std::string environment_value(const char* block, std::string_view name);

// Host arguments joined by single blanks, each as it stands: the words after
// "/C" are the line, as sh -c takes its argument, so "cd SUB" given as one
// word and "cd" "SUB" given as two are the same line.
std::string join_words(const std::vector<std::string>& words);

// The text without blanks and TABs around it (and without a trailing CR).
std::string_view trim_blanks(std::string_view text);

}  // namespace doscmd
