// How the interpreter takes command lines, batch lines and PATH apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/doscmd/command_line.h"

namespace doscmd {
namespace {

using Words = std::vector<std::string>;

// Blanks, tabs and an "@" before the word are dropped, but the rest keeps its leading blanks.
// "cd\" stays one word here; taking it apart is left to recognise_internal.
TEST(CommandLine, SplitsTheWordFromTheRestKeepingTheBlank) {
    struct Case {
        const char* line;
        const char* word;
        const char* rest;
    } cases[] = {
        {"reform -u  -es", "reform", " -u  -es"},
        {"  @echo off", "echo", " off"},
        {"C:\\BIN\\TOOL", "C:\\BIN\\TOOL", ""},
        {"\tcd\\", "cd\\", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        CommandLine line = split_command_line(c.line);
        EXPECT_EQ(line.word, c.word) << c.line;
        EXPECT_EQ(line.rest, c.rest) << c.line;
    }
}

TEST(CommandLine, RecognisesInternalCommandsAlsoJoinedToTheirArgument) {
    struct Case {
        const char* line;
        Internal kind;
        const char* argument;
        bool joined;
    } cases[] = {
        {"cd\\", Internal::change_dir, "\\", true},
        {"CD\\DATA\\OLD", Internal::change_dir, "\\DATA\\OLD", true},
        {"cd..", Internal::change_dir, "..", true},
        {"Chdir  A:  ", Internal::change_dir, "A:", false},
        {"cd", Internal::change_dir, "", false},
        {"echo  two  blanks", Internal::echo, " two  blanks", false},
        {"ECHO.", Internal::echo, "", true},
        {"echo", Internal::echo, "", false},
        {"rem anything %1", Internal::remark, "anything %1", false},
        {"exit", Internal::exit, "", false},
        {"a:", Internal::select_drive, "", false},
        {"cdrom", Internal::none, "", false},
        {"echoes hi", Internal::none, "", false},
        {"C:\\", Internal::none, "", false},
        {"1:", Internal::none, "", false},
    };
    // A joined argument has to begin with a sign such as "\" or ".", so "cdrom" is no command. For
    // cd the blanks around the argument go; for echo just one separating blank or the joined "."
    // goes, so "echo  two  blanks" keeps its second blank. A drive is selected by a letter and
    // colon alone, which rules out "C:\" and "1:".
    for (const Case& c : cases) {
        InternalCommand command = recognise_internal(split_command_line(c.line));
        EXPECT_EQ(command.kind, c.kind) << c.line;
        // Argument and joined are compared for these two kinds alone; in other rows those columns
        // have no effect.
        if (c.kind == Internal::change_dir || c.kind == Internal::echo) {
            EXPECT_EQ(command.argument, c.argument) << c.line;
            EXPECT_EQ(command.joined, c.joined) << c.line;
        }
    }
}

TEST(BatchLines, ExpandsParametersAndDoublePercent) {
    Words parameters{"RUN", "C:\\DATA", "A:"};
    // Parameter 0 is the batch file's own name. Numbers past the last parameter expand to nothing,
    // which leaves the blank before "%9" at the end.
    EXPECT_EQ(expand_batch_parameters("%0 %1 %2 [%3] %9", parameters), "RUN C:\\DATA A: [] ");
    // What "%%" yields is not scanned again, so "%%1" gives "%1" and not the first parameter. A
    // "%" before anything but a digit or another "%", or at the end, stays.
    EXPECT_EQ(expand_batch_parameters("100%% %%1 %x %", parameters), "100% %1 %x %");
}

TEST(BatchLines, SplitsArgumentsAsDosDoes) {
    // Blanks, tabs, commas, semicolons and equals signs all separate, and no empty words arise at
    // either end or between two blanks.
    EXPECT_EQ(split_batch_arguments(" one  two,three;four=five\tsix "),
              (Words{"one", "two", "three", "four", "five", "six"}));
    EXPECT_EQ(split_batch_arguments(""), Words{});
}

TEST(BatchLines, SplitsTheFileAtLineFeedsAndStopsAtTheEndMark) {
    // An empty line is kept, and a last line without a line feed still counts.
    EXPECT_EQ(split_batch_lines("echo a\r\n\r\necho b"), (Words{"echo a", "", "echo b"}));
    // The literal is in two pieces because the "e" and "c" of "echo" are hex digits and would be
    // read as part of the \x1A escape.
    EXPECT_EQ(split_batch_lines("echo a\r\n\x1A" "echo never\r\n"), (Words{"echo a"}));
}

TEST(ProgramSearch, PathDirectoriesEndWithOneBackslash) {
    // An empty entry between two semicolons is skipped. With the backslash in place, a file name
    // can be appended directly.
    EXPECT_EQ(path_directories("C:\\BIN;;D:\\TOOLS.OLD\\;Z:\\USR\\BIN"),
              (Words{"C:\\BIN\\", "D:\\TOOLS.OLD\\", "Z:\\USR\\BIN\\"}));
    EXPECT_EQ(path_directories(""), Words{});
}

TEST(ProgramSearch, ExtensionIsThatOfTheLastComponent) {
    EXPECT_EQ(extension_of("RUN.BAT"), "BAT");
    EXPECT_EQ(extension_of("D:\\TOOLS.OLD\\TOOL"), "");
    // The extension starts at the first dot of the last component, unlike dos::split_extension,
    // which splits at the last one and would give "gz".
    EXPECT_EQ(extension_of("a.tar.gz"), "tar.gz");
    EXPECT_TRUE(has_location("A:TOOL"));
    EXPECT_TRUE(has_location("..\\TOOL"));
    EXPECT_FALSE(has_location("TOOL.EXE"));
}

TEST(Environment, FindsAVariableWithoutRegardToCase) {
    // The explicit \0 at the end and the literal's own terminator together form the empty string
    // that closes an environment block. PATHX stands first so that a match on the beginning of a
    // name alone would return "no".
    const char block[] = "PATHX=no\0Path=C:\\BIN\0MYDIR=C:\\DATA\0";
    EXPECT_EQ(environment_value(block, "PATH"), "C:\\BIN");
    EXPECT_EQ(environment_value(block, "mydir"), "C:\\DATA");
    EXPECT_EQ(environment_value(block, "COMSPEC"), "");
}

TEST(Arguments, JoinedWithSingleBlanksEachAsItStands) {
    EXPECT_EQ(join_words({"reform", "-u", "A:\\X.ZIP"}), "reform -u A:\\X.ZIP");
    // Joining loses the boundaries between words, so one argument holding a blank and two separate
    // ones give the same line.
    EXPECT_EQ(join_words({"/C", "cd SUB"}), join_words({"/C", "cd", "SUB"}));
    // No quotes are added or removed, and an empty word still gets its separating blank, hence the
    // one at the end.
    EXPECT_EQ(join_words({"echo", "\"two  words\"", ""}), "echo \"two  words\" ");
}

}  // namespace
}  // namespace doscmd
