// The program runner with real child processes: command tails, FCBs, the
// search of the current directory and PATH, the command interpreter as last
// resort, termination words, drive switches and the environment.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "files_machine.h"

namespace fs = std::filesystem;

namespace {

using RunTest = MachineTest;
using EnvironmentTest = MachineTest;

// A copy of the test child stands here in place of a command interpreter, so its log shows what
// the interpreter would have been given.
const char* const shell = "C:\\SHELL\\CMD.EXE";

// Writes only the given characters and leaves the rest as a new Fcb has them. The name may have at
// most 8 characters and the extension 3, as nothing is checked.
dos::Fcb make_fcb(uint8_t drive, std::string_view name, std::string_view ext) {
    dos::Fcb fcb;
    fcb.drive = drive;
    std::memcpy(fcb.name, name.data(), name.size());
    std::memcpy(fcb.ext, ext.data(), ext.size());
    return fcb;
}

// Compares the whole block, so bytes outside drive, name and extension count too.
bool same_fcb(const dos::Fcb& a, const dos::Fcb& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The name and the extension have no NUL at their end, so their lengths are given.
std::string shown(const dos::Fcb& fcb) {
    return std::to_string(fcb.drive) + "[" + std::string(fcb.name, 8) + "." + std::string(fcb.ext, 3) + "]";
}

// The text up to and including its first CR; the area must hold one.
std::string area_text(const ScriptContext& ctx) {
    const char* text = ctx.command.tail.text;
    return std::string(text, std::strchr(text, '\r') - text + 1);
}

TEST(ParseFcbs, FirstTwoWordsOfTheTail) {
    const dos::Fcb blank{};
    const struct {
        const char* tail;
        dos::Fcb first;
        dos::Fcb second;
    } cases[] = {
        {" -d -o A:\\C.zip\\DATA.ZIP C:\\DATA\r", make_fcb(0, "-D", ""), make_fcb(0, "-O", "")},
        {" a:file.txt c:x\r", make_fcb(1, "FILE", "TXT"), make_fcb(3, "X", "")},
        {" VeryLongName.extension\r", make_fcb(0, "VERYLONG", "EXT"), blank},
        {"   *.? a.b.c\r", make_fcb(0, "*", "?"), make_fcb(0, "A", "B.C")},
        {" one\rtwo", make_fcb(0, "ONE", ""), blank},
        {"   \r", blank, blank},
        {"", blank, blank},
    };
    // A drive letter becomes its number, a: is 1 and c: is 3, while 0 means none was given.
    // Letters are put in upper case, the name is cut at 8 and the extension at 3. The first dot
    // parts them, so a.b.c gives A and B.C. Words after the CR do not count.
    for (const auto& c : cases) {
        dos::Fcb first, second;
        // Fills both blocks with junk, so a byte that parse_fcbs leaves unwritten shows in the
        // comparison, also when there is no word for the block.
        std::memset(static_cast<void*>(&first), 0xAA, sizeof first);
        std::memset(static_cast<void*>(&second), 0xAA, sizeof second);
        parse_fcbs(c.tail, first, second);
        EXPECT_TRUE(same_fcb(first, c.first)) << c.tail << " gave " << shown(first);
        EXPECT_TRUE(same_fcb(second, c.second)) << c.tail << " gave " << shown(second);
    }
}

TEST(SetCommandTail, BuildsOrRefusesWhole) {
    ScriptContext ctx;
    set_command_tail(ctx, {"-d", "-o", "A:\\X.ZIP"});
    // One blank stands in front and one after each argument, so an empty list still gives a single
    // blank.
    EXPECT_EQ(area_text(ctx), " -d -o A:\\X.ZIP \r");
    EXPECT_FALSE(ctx.command.refused);
    set_command_tail(ctx, {});
    EXPECT_EQ(area_text(ctx), " \r");

    // " " + argument + " " must leave room for the CR in 127 bytes.
    const std::string fits(124, 'f');
    // 1 blank, 124 letters, 1 blank and the CR make 127; with 125 letters it would be 128.
    set_command_tail(ctx, {fits.c_str()});
    EXPECT_FALSE(ctx.command.refused);
    EXPECT_EQ(area_text(ctx), " " + fits + " \r");
    const std::string too_long(125, 'g');
    for (const StrVar& argument : {join({too_long.c_str()}), cut_text("short")}) {
        // The first argument would fit, but one bad argument refuses the whole tail.
        set_command_tail(ctx, {"a", argument});
        EXPECT_TRUE(ctx.command.refused) << argument.c_str();
        set_command_tail(ctx, {"a"});
        EXPECT_FALSE(ctx.command.refused) << "a new tail starts afresh";
    }
}

TEST(IsDriveName, LetterAndColonOnly) {
    EXPECT_TRUE(is_drive_name("A:"));
    EXPECT_TRUE(is_drive_name("c:"));
    EXPECT_FALSE(is_drive_name("C:\\"));
    EXPECT_FALSE(is_drive_name("C"));
    EXPECT_FALSE(is_drive_name(""));
    EXPECT_FALSE(is_drive_name("1:"));
    // This character comes just before A in ASCII and catches a range that starts one too early.
    EXPECT_FALSE(is_drive_name("@:"));
}

// Runs "prog" with the tail in the area and checks what the one child run
// received: the tail, its words and the FCBs.
void expect_child_received(ScriptContext& ctx, const std::string& tail, const std::vector<std::string>& words) {
    // Takes away earlier runs, so the log holds only the one started below.
    fs::remove(files_machine().child_log);
    // A value that no run here gives, so the 0 afterwards must have been set by run_program.
    ctx.status = 77;
    run_program(ctx, "prog");
    EXPECT_EQ(ctx.status, 0);
    EXPECT_EQ(static_cast<size_t>(ctx.command.tail.length), tail.size());
    // The length does not count the CR, which follows directly after the trimmed text.
    EXPECT_EQ(ctx.command.tail.text[tail.size()], '\r');
    const std::vector<ChildRun> runs = child_runs();
    ASSERT_EQ(runs.size(), 1u) << tail;
    EXPECT_EQ(runs[0].tail, tail);
    EXPECT_EQ(runs[0].args, words);
    // The child records both blocks one after the other, and they are compared with those the
    // caller's context holds after the run.
    ASSERT_EQ(runs[0].fcbs.size(), 2 * sizeof(dos::Fcb));
    dos::Fcb first, second;
    std::memcpy(static_cast<void*>(&first), runs[0].fcbs.data(), sizeof first);
    std::memcpy(static_cast<void*>(&second), runs[0].fcbs.data() + sizeof first, sizeof second);
    EXPECT_TRUE(same_fcb(first, ctx.fcb1)) << shown(first);
    EXPECT_TRUE(same_fcb(second, ctx.fcb2)) << shown(second);
}

// The tail a child receives: one blank in front, trailing blanks dropped,
// counted in the length byte; the FCBs filled from its first two words.
TEST_F(RunTest, ChildReceivesTheTrimmedTailAndTheFcbs) {
    place_child(host("C:\\PROG"));
    // No PATH and no COMSPEC, so the program can only come from the current directory. The context
    // keeps a pointer into this block, which therefore has to live through the runs.
    const EnvironmentBlock environment;
    ctx.environment = environment.data();

    set_command_tail(ctx, {"-d", "-o", "A:\\C.zip\\DATA.ZIP", "C:\\DATA"});
    expect_child_received(ctx, " -d -o A:\\C.zip\\DATA.ZIP C:\\DATA", {"-d", "-o", "A:\\C.zip\\DATA.ZIP", "C:\\DATA"});
    // 3 for each of the two switches, 18 for the archive and 8 for the directory, each with its
    // blank in front.
    EXPECT_EQ(ctx.command.tail.length, 32);
    EXPECT_EQ(std::string(ctx.fcb1.name, 8), "-D      ");
    EXPECT_EQ(std::string(ctx.fcb2.name, 8), "-O      ");

    set_command_tail(ctx, {});
    expect_child_received(ctx, "", {});

    set_command_tail(ctx, {"a  ", "", "b:x "});
    // The two blanks of the first argument, the one after it and the one after the empty argument
    // make four. Those behind b:x are dropped.
    expect_child_received(ctx, " a    b:x", {"a", "b:x"});
    EXPECT_EQ(ctx.fcb2.drive, 2);
}

TEST_F(RunTest, SearchesCurrentDirectoryThenPathThenTheInterpreter) {
    const struct {
        const char* label;
        std::optional<std::string> path;
        std::vector<std::string> files;   // copies of the test child below drive C
        const char* name;
        const char* started;              // below drive C; nullptr: the interpreter
    } cases[] = {
        {"element ending with a backslash", "C:\\BIN;C:\\TOOLS\\", {"TOOLS/PROG.COM"}, "prog", "TOOLS/PROG.COM"},
        {"elements before extensions", "C:\\BIN;C:\\TOOLS", {"BIN/PROG.EXE", "TOOLS/PROG.COM"}, "prog", "BIN/PROG.EXE"},
        {".com before .exe", "C:\\BIN", {"BIN/PROG.EXE", "BIN/PROG.COM"}, "prog", "BIN/PROG.COM"},
        {"current directory first", "C:\\BIN", {"BIN/PROG.COM", "WORK/PROG.EXE"}, "prog", "WORK/PROG.EXE"},
        {"host program without extension", "C:\\BIN;C:\\TOOLS", {"TOOLS/prog"}, "prog", "TOOLS/prog"},
        {"explicit .EXE", "C:\\BIN;C:\\TOOLS", {"BIN/PROG.COM", "TOOLS/PROG.EXE"}, "prog.exe", "TOOLS/PROG.EXE"},
        {"other extension as it is", "C:\\BIN", {"BIN/PROG.DAT"}, "prog.dat", "BIN/PROG.DAT"},
        {"directory with a dot", "C:\\TOOLS.OLD", {"TOOLS.OLD/PROG.EXE"}, "prog", "TOOLS.OLD/PROG.EXE"},
        {"empty element is the root", "C:\\BIN;;C:\\TOOLS", {"PROG.COM"}, "prog", "PROG.COM"},
        {"batch file, any case", "C:\\BIN", {"WORK/PROG.BAT", "BIN/PROG.BAT"}, "Prog.Bat", nullptr},
        {"no PATH", std::nullopt, {"BIN/PROG.COM"}, "prog", nullptr},
        {"nothing there", "C:\\BIN;C:\\TOOLS", {}, "prog", nullptr},
    };
    const fs::path drive = files_machine().drive_c;
    for (const auto& c : cases) {
        // Starts each case from an empty drive. WORK goes too, so it is made again and entered
        // again before the run.
        for (const fs::directory_entry& entry : fs::directory_iterator(drive)) fs::remove_all(entry.path());
        fs::create_directories(drive / "WORK");
        ASSERT_EQ(dos::change_directory("C:\\WORK"), dos::Error::none);
        // The interpreter is there in every case, so a program that was not found still leaves a
        // run in the log, under a different path.
        place_child(host(shell));
        for (const std::string& file : c.files) place_child(drive / file);
        // With a PATH, the COMSPEC carries an option after a blank, which must not become part of
        // the interpreter's name.
        const EnvironmentBlock environment =
            c.path ? EnvironmentBlock{"PATH=" + *c.path, std::string("COMSPEC=") + shell + " /E:512"}
                   : EnvironmentBlock{std::string("COMSPEC=") + shell};
        ctx.environment = environment.data();
        fs::remove(files_machine().child_log);

        set_command_tail(ctx, {"x"});
        run_program(ctx, c.name);
        const std::vector<ChildRun> runs = child_runs();
        ASSERT_EQ(runs.size(), 1u) << c.label;
        const fs::path expected = c.started ? drive / c.started : host(shell);
        // The child is compared by its resolved path, since a temporary folder may be reached
        // through a link.
        EXPECT_EQ(runs[0].executable, fs::canonical(expected)) << c.label;
        // The interpreter gets the name as it was typed, a blank, and then the tail with its own
        // leading blank, which makes two blanks before x.
        const std::string tail = c.started ? " x" : std::string("/C ") + c.name + "  x";
        EXPECT_EQ(runs[0].tail, tail) << c.label;
    }
}

TEST_F(RunTest, StatusWordIsTheTerminationWord) {
    place_child(host("C:\\PROG"));
    const EnvironmentBlock environment;
    ctx.environment = environment.data();
    const struct {
        const char* argument;
        StatusWord status;
    } cases[] = {{"exit=2", 2}, {"exit=0", 0}, {"sigint", 256}};
    // The low byte of the word is the exit code and the high byte tells how the program ended: 256
    // is code 0 with 1 in the high byte, for an end by interrupt.
    for (const auto& c : cases) {
        set_command_tail(ctx, {c.argument});
        ctx.status = 77;
        run_program(ctx, "prog");
        EXPECT_EQ(ctx.status, c.status) << c.argument;
    }
    // The interpreter's end reaches the caller the same way.
    place_child(host(shell));
    const EnvironmentBlock with_shell{std::string("COMSPEC=") + shell};
    ctx.environment = with_shell.data();
    set_command_tail(ctx, {"exit=2"});
    // There is no such batch file, so the interpreter is started. The argument reaches it in the
    // tail and makes it end with 2.
    run_program(ctx, "nothing.bat");
    EXPECT_EQ(ctx.status, 2);
}

TEST_F(RunTest, NothingStartedLeavesStatusOne) {
    place_child(host("C:\\PROG"));
    place_child(host(shell));
    // 3 for C:\, 52 letters and 8 for \CMD.EXE make 63. The file is really there, so only the
    // length of the name can stop it.
    const std::string long_dir(52, 'L');
    place_child(host("C:\\" + long_dir + "\\CMD.EXE"));   // a COMSPEC of 63 characters
    const std::string name60(60, 'N');
    const EnvironmentBlock no_interpreter{"PATH=C:\\BIN"};
    const EnvironmentBlock missing_interpreter{"COMSPEC=C:\\NONE.EXE"};
    const EnvironmentBlock long_interpreter{"COMSPEC=C:\\" + long_dir + "\\CMD.EXE"};
    const EnvironmentBlock with_shell{std::string("COMSPEC=") + shell};
    // /C and a blank take 3, the name 60, the blank after it 1, the blank before the argument 1
    // and the argument 62, which makes 127.
    const std::string argument62(62, 'a');

    const struct {
        const char* label;
        const EnvironmentBlock* environment;
        StrVar name;
        std::vector<StrVar> arguments;
    } cases[] = {
        {"no COMSPEC", &no_interpreter, join({"missing"}), {}},
        {"COMSPEC names nothing", &missing_interpreter, join({"missing"}), {}},
        {"COMSPEC longer than 59", &long_interpreter, join({"missing"}), {}},
        {"cut name", &with_shell, cut_text("prog"), {}},
        {"refused tail", &with_shell, join({"prog"}), {cut_text("x")}},
        {"interpreter tail of 127", &with_shell, join({name60.c_str()}), {join({argument62.c_str()})}},
    };
    // PROG lies in the current directory, so the cut name and the refused tail fail by their flags
    // and not because nothing was found. Neither may fall through to the interpreter.
    for (const auto& c : cases) {
        fs::remove(files_machine().child_log);
        ctx.environment = c.environment->data();
        if (c.arguments.empty()) {
            set_command_tail(ctx, {});
        } else {
            set_command_tail(ctx, {c.arguments[0]});
        }
        // Starts at 0, so the 1 must come from the failed run.
        ctx.status = 0;
        run_program(ctx, c.name);
        EXPECT_EQ(ctx.status, 1) << c.label;
        EXPECT_TRUE(child_runs().empty()) << c.label;
    }

    // One byte less fits: the interpreter gets all 126 characters.
    fs::remove(files_machine().child_log);
    const std::string argument61(61, 'a');
    set_command_tail(ctx, {argument61.c_str()});
    // The environment is still the one of the last case, with an interpreter that can be started.
    run_program(ctx, name60.c_str());
    const std::vector<ChildRun> runs = child_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].tail, "/C " + name60 + "  " + argument61);
    EXPECT_EQ(runs[0].tail.size(), dos::max_tail);
}

TEST_F(RunTest, InterpreterNameEndsAtBlankOrSlashAndFitsFiftyNine) {
    const std::string dir48(48, 'M');   // "C:\" + 48 + "\CMD.EXE": 59 characters
    place_child(host("C:\\" + dir48 + "\\CMD.EXE"));
    place_child(host("C:\\SHELL\\CMD.EXE"));
    // The first name has exactly 59 characters and must still work. In the second the slash ends
    // the name without a blank before it.
    for (const std::string& comspec : {"C:\\" + dir48 + "\\CMD.EXE", std::string("C:\\SHELL\\CMD.EXE/E:512")}) {
        fs::remove(files_machine().child_log);
        const EnvironmentBlock environment{"COMSPEC=" + comspec};
        ctx.environment = environment.data();
        set_command_tail(ctx, {});
        run_program(ctx, "cd\\");
        const std::vector<ChildRun> runs = child_runs();
        ASSERT_EQ(runs.size(), 1u) << comspec;
        // No program has this name, so it goes to the interpreter. The blank after the name stays
        // even though no argument follows.
        EXPECT_EQ(runs[0].tail, "/C cd\\ ") << comspec;
    }
}

TEST_F(RunTest, DriveNameSwitchesTheDriveOnly) {
    place_child(host(shell));
    const EnvironmentBlock environment{std::string("COMSPEC=") + shell};
    ctx.environment = environment.data();
    set_command_tail(ctx, {cut_text("refused")});   // a drive switch does not look at the tail
    ctx.status = 77;
    run_program(ctx, "a:");
    EXPECT_EQ(dos::current_drive(), 0);
    run_program(ctx, "Q:");
    EXPECT_EQ(dos::current_drive(), 0) << "a drive that does not exist changes nothing";
    run_program(ctx, "C:");
    EXPECT_EQ(dos::current_drive(), 2);
    // A drive switch starts nothing and leaves the status as it was, both when it works and when
    // the drive is missing.
    EXPECT_EQ(ctx.status, 77);
    EXPECT_TRUE(child_runs().empty());

    // "C:\" is a program name, and ends at the interpreter.
    set_command_tail(ctx, {});
    run_program(ctx, "C:\\");
    const std::vector<ChildRun> runs = child_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].tail, "/C C:\\ ");
}

TEST_F(RunTest, ReturnToStartSelectsTheDriveAndDirectory) {
    fs::create_directories(host("C:\\WORK\\SUB"));
    str_set(ctx.start_drive, "C:");
    str_set(ctx.start_dir, "WORK\\SUB");
    // Moves away to drive A first, so that the return has a drive to change.
    dos::select_drive(0);
    ScreenWatch screen;
    return_to_start(ctx);
    // The directory is kept without its leading backslash, yet it is taken from the root of the
    // drive.
    EXPECT_EQ(dos::current_drive(), 2);
    EXPECT_EQ(dos::current_directory(3).value, "WORK\\SUB");
    // An empty directory means the root, so the return has to leave WORK\SUB and not stay there.
    str_set(ctx.start_dir, "");
    return_to_start(ctx);
    EXPECT_EQ(dos::current_directory(3).value, "");
    EXPECT_EQ(screen.visible(), "");
}

TEST_F(EnvironmentTest, NamesMatchWithoutRegardToCaseAndWhole) {
    // PATHX begins like PATH and would be found by a comparison of the first letters only. MYDI is
    // the opposite case, a name shorter than the stored one.
    const EnvironmentBlock environment{"PATHX=C:\\WRONG", "MYDIR=C:\\DATA", "Empty=", "comspec=C:\\SHELL"};
    ctx.environment = environment.data();
    const struct {
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"mydir", true, "C:\\DATA"},
        {"PATH", false, ""},
        {"MYDI", false, ""},
        {"EMPTY", true, ""},
        {"COMSPEC", true, "C:\\SHELL"},
        {"MISSING", false, ""},
    };
    for (const auto& c : cases) {
        // A name that is not found must set the value to an empty text. EMPTY gives the same text,
        // so only the result tells the two apart.
        const char* value = "junk";
        EXPECT_EQ(get_env(ctx, c.name, value), c.found) << c.name;
        EXPECT_STREQ(value, c.value) << c.name;
    }
}

TEST_F(EnvironmentTest, ProgramEnvironmentReadsPathAsTheMachineGivesIt) {
    const char* value = nullptr;
    // Asks the context that script_start filled: the list that attach put into DRIVEPACK_PATH
    // appears there under the name PATH, with its last backslash kept.
    ASSERT_TRUE(get_env(files_machine().ctx, "path", value));
    EXPECT_STREQ(value, "C:\\BIN;C:\\TOOLS\\");
}

}  // namespace
