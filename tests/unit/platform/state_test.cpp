// The machine state shared by a process tree, the start of a process on
// the machine, and the command tail it is handed.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "platform/core.h"
#include "platform/host.h"

namespace {

using core_test::MachineTest;
using core_test::run_in_child;
using dos::Error;

// Counts newline bytes, not pieces of text: a message without its final newline counts as 0, so an
// expected 1 demands one complete line.
size_t line_count(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

using MachineState = MachineTest;

TEST_F(MachineState, AChildsChangesOfDriveAndDirectoryAreItsParents) {
    make({"d/Work/"});
    core_test::ChildRun child = run_in_child([] {
        // Step codes start at 10 to stay apart from 2, the exit code the tests below expect when
        // the machine itself refuses to go on.
        if (dos::change_directory("D:\\WORK") != Error::none) return 10;
        dos::select_drive(3);
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.stderr_text;
    EXPECT_EQ(dos::current_drive(), 3);
    // current_directory counts drives from 1 and takes 0 for the current one, while select_drive
    // and current_drive count from 0. So D is 4 here and 3 in the line above.
    EXPECT_EQ(dos::current_directory(4).value, "WORK");
    EXPECT_EQ(dos::current_directory(0).value, "WORK");
    EXPECT_EQ(dos::current_directory(3).value, "");
}

// The state file holds each current directory on a line of its own; a name
// with a control byte could be written there but never read back.
TEST_F(MachineState, ADirectoryTheStateCannotHoldIsNeitherMadeCurrentNorMade) {
    // The literal is split because a hex escape takes every hex digit that follows: in "\x01dir"
    // the d would become part of the escape. Both directories exist on the host, so the refusals
    // below are not for want of an entry.
    make({"c/ctl\x01" "dir/", "c/new\nline/"});
    core_test::ChildRun child = run_in_child([] {
        if (dos::change_directory("C:\\CTL\x01" "DIR") != Error::path_not_found) return 10;
        if (dos::change_directory("C:\\NEW\nLINE") != Error::path_not_found) return 11;
        if (dos::make_directory("C:\\MADE\x02" "DIR") != Error::path_not_found) return 12;
        return dos::current_directory(0).value.empty() ? 0 : 13;
    });
    EXPECT_EQ(child.exit_code, 0) << child.stderr_text;
    EXPECT_FALSE(core_test::host_exists(at("c/MADE\x02" "DIR")));
    // The child saw its own directory unchanged; this checks that the parent's view of the shared
    // state is unchanged too.
    EXPECT_EQ(dos::current_directory(0).value, "");
}

// The file carries the state to the programs a program starts and back to
// its parent; changes in between stay in memory.
TEST_F(MachineState, TheFileIsWrittenForAStartOrTheEndAndOnlyWhenItChanged) {
    make({"c/Data/"});
    std::string before = core_test::read_text(state_);
    struct stat first {};
    ASSERT_EQ(::stat(state_.c_str(), &first), 0);
    dos::select_drive(3);
    ASSERT_EQ(dos::change_directory("C:\\DATA"), Error::none);
    EXPECT_EQ(dos::current_drive(), 3);
    EXPECT_EQ(dos::current_directory(3).value, "DATA");   // 3: drive C
    // Directory and drive are both put back, so the state equals what the file holds although it
    // changed twice in between.
    ASSERT_EQ(dos::change_directory("C:\\"), Error::none);
    dos::select_drive(2);
    dos::core::write_out_state();   // back where it was: nothing to write
    struct stat second {};
    ASSERT_EQ(::stat(state_.c_str(), &second), 0);
    // Equal text alone would not show that nothing was written. A file replaced by a new one with
    // the same text would be expected to show another inode number.
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(core_test::read_text(state_), before);

    ASSERT_EQ(dos::change_directory("C:\\DATA"), Error::none);
    // The change is known in memory only; the file still has its old text until write_out_state is
    // called.
    EXPECT_EQ(core_test::read_text(state_), before);
    dos::core::write_out_state();
    // A directory's line is the drive letter, a blank and the path without its leading backslash.
    // The newlines on both sides make the search match a whole line.
    EXPECT_NE(core_test::read_text(state_).find("\nC DATA\n"), std::string::npos) << core_test::read_text(state_);
}

TEST_F(MachineState, SelectingADriveThatDoesNotExistChangesNothing) {
    // Drive A is mapped by no variable here. The returned number is no error code, so the refusal
    // shows only in the current drive, which is still 2, that is C.
    EXPECT_EQ(dos::select_drive(0), 26);
    EXPECT_EQ(dos::current_drive(), 2);
    // The same drive A as above, numbered from 1 in this call.
    EXPECT_EQ(dos::current_directory(1).error, Error::invalid_drive);
    EXPECT_EQ(dos::change_directory("C:\\NOWHERE"), Error::path_not_found);
    EXPECT_EQ(dos::current_directory(0).value, "");
}

// Also when the program ends on a drive or in a directory that it has not
// written into the file yet: nobody is left to read that change.
TEST_F(MachineState, ANewMachineStartsAtTheWorkingDirectoryAndIsRemovedAtTheEnd) {
    make({"c/Data/Sub/"});
    for (const bool changed_at_the_end : {false, true}) {
        SCOPED_TRACE(changed_at_the_end ? "changed at the end" : "unchanged");
        std::string record = at("state-path");
        // The variable is unset in the child alone, so the parent keeps its own state file and can
        // tell the two paths apart afterwards.
        core_test::ChildRun child = run_in_child([&]() -> int {
            ::unsetenv("DRIVEPACK_MACHINE");
            if (::chdir(at("c/Data/Sub").c_str()) != 0) return 10;
            attach();
            const char* path = ::getenv("DRIVEPACK_MACHINE");
            if (path == nullptr || !core_test::host_exists(path)) return 11;
            // The child's environment is lost with it, so the path of its state file goes to the
            // parent through a file.
            core_test::write_text(record, path);
            if (dos::current_drive() != 2 || dos::current_directory(0).value != "DATA\\SUB") return 12;
            // This change is still only in memory when terminate runs, the case in which an ending
            // program would otherwise have something to write out.
            if (changed_at_the_end && dos::change_directory("\\DATA") != Error::none) return 13;
            dos::terminate(0);
        });
        ASSERT_EQ(child.exit_code, 0) << child.stderr_text;
        std::string path = core_test::read_text(record);
        ASSERT_FALSE(path.empty());
        EXPECT_NE(path, state_);
        EXPECT_FALSE(core_test::host_exists(path));
        // The lock file beside the state file has to go with it, or each machine would leave one
        // behind.
        EXPECT_FALSE(core_test::host_exists(path + ".lock"));
    }
}

TEST_F(MachineState, AStateFileGivenByTheCallerIsKept) {
    ASSERT_EQ(dos::change_directory("\\"), Error::none);
    // The return type is spelled out because the body has no return statement from which int could
    // be deduced.
    core_test::ChildRun child = run_in_child([]() -> int { dos::terminate(0); });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_TRUE(core_test::host_exists(state_));
}

TEST_F(MachineState, AWorkingDirectoryOnNoDriveEndsTheStartWithOneLine) {
    core_test::ChildRun child = run_in_child([&] {
        ::unsetenv("DRIVEPACK_MACHINE");
        ::setenv("DRIVEPACK_Z", d_.c_str(), 1);
        // Z stands for the host root by default and so covers every directory. With Z moved to the
        // directory of D, the base directory, which lies above the mapped ones, is on no drive.
        if (::chdir(base_.c_str()) != 0) return 10;
        attach();
        return 0;
    });
    EXPECT_EQ(child.exit_code, 2);
    EXPECT_EQ(line_count(child.stderr_text), 1u) << child.stderr_text;
    // The blank after the path makes sure that the directory itself is named, not merely a longer
    // path that starts with it.
    EXPECT_NE(child.stderr_text.find(base_ + " "), std::string::npos) << child.stderr_text;
    EXPECT_NE(child.stderr_text.find("DRIVEPACK_C"), std::string::npos) << child.stderr_text;
}

TEST_F(MachineState, ADamagedStateFileEndsTheProgramWithOneLine) {
    // The four texts differ in what is wrong: no heading, a current drive that is not a letter, a
    // directory that climbs with "..", and a last line without its newline, as a file cut short
    // would have.
    for (const char* damage : {"garbage\n", "drivepack machine state\ncurrent 7\n",
                               "drivepack machine state\ncurrent C\nC ..\\UP\n",
                               "drivepack machine state\ncurrent C\nC WORK"}) {
        SCOPED_TRACE(damage);
        core_test::write_text(state_, damage);
        // The child's own results are 0 and 1, so an exit code of 2 can come only from the refusal
        // while the state is read.
        core_test::ChildRun child = run_in_child([] { return dos::current_drive() == 2 ? 0 : 1; });
        EXPECT_EQ(child.exit_code, 2);
        EXPECT_EQ(line_count(child.stderr_text), 1u) << child.stderr_text;
        EXPECT_NE(child.stderr_text.find(state_), std::string::npos) << child.stderr_text;
    }
}

TEST_F(MachineState, AnEmptyStateFileIsANewMachine) {
    make({"c/Here/"});
    // The child inherits this working directory, and the new machine takes the current directory
    // of drive C from it.
    ASSERT_EQ(::chdir(at("c/Here").c_str()), 0);
    core_test::write_text(state_, "");
    core_test::ChildRun child = run_in_child([] { return dos::current_directory(3).value == "HERE" ? 0 : 1; });
    EXPECT_EQ(child.exit_code, 0) << child.stderr_text;
    EXPECT_EQ(dos::current_directory(3).value, "HERE");   // the new machine is in the file for the parent
}

// ------------------------------------------------------ special files

// The kinds of entry a state file's name may hold besides a regular file;
// each maker says whether it could make one here.
struct SpecialFile {
    // The words, article included, that the refusal must print after the path and "is".
    const char* kind;
    std::function<bool(const std::string&)> make;
};

// Binding a socket to a path creates the entry, and the entry stays when the descriptor is closed.
// A path as long as sun_path is turned down too, since the terminating zero copied with it needs
// the last byte.
bool make_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

std::vector<SpecialFile> special_files() {
    return {
        {"a character device", [](const std::string& path) { return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
        {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0; }},
        {"a directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }},
        {"a socket", make_socket},
    };
}

// Looks at the entry itself without following a link. 0 means that nothing could be examined, and
// is none of the file types the makers produce.
mode_t type_at(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

// A FIFO that blocked the read would end the child by the alarm, not by
// the refusal.
TEST_F(MachineState, AStateFileNameHoldingASpecialFileIsRefusedAndKept) {
    for (const SpecialFile& special : special_files()) {
        SCOPED_TRACE(special.kind);
        // Each maker fails on a name already taken, so the regular file has to go first. For the
        // same reason every round ends by putting an empty file back for the next one to unlink.
        ASSERT_EQ(::unlink(state_.c_str()), 0);
        if (!special.make(state_)) {
            ASSERT_EQ(std::string(special.kind), "a character device") << "only a device may need root";
            core_test::write_text(state_, "");
            continue;
        }
        const mode_t type = type_at(state_);
        core_test::ChildRun child = run_in_child([] {
            ::alarm(10);
            // Without this the child could answer from the state it already knows and not open the
            // special file at all.
            dos::core::forget_known_state();
            return dos::current_drive() == 2 ? 0 : 1;
        });
        EXPECT_EQ(child.exit_code, 2);
        EXPECT_EQ(line_count(child.stderr_text), 1u) << child.stderr_text;
        EXPECT_NE(child.stderr_text.find(state_ + " is " + special.kind), std::string::npos) << child.stderr_text;
        EXPECT_EQ(type_at(state_), type);
        // remove also takes an empty directory, which unlink would refuse.
        ASSERT_EQ(::remove(state_.c_str()), 0);
        core_test::write_text(state_, "");
    }
}

// A special file that takes the name while the program runs is not
// replaced when the changed state is written out.
TEST_F(MachineState, AChangedStateIsNotWrittenOverASpecialFile) {
    core_test::ChildRun child = run_in_child([this] {
        ::alarm(10);
        // The change comes first: it is made while the name still holds a regular file, and
        // without it write_out_state would have nothing to write and would not touch the FIFO.
        dos::select_drive(3);
        if (::unlink(state_.c_str()) != 0 || ::mkfifo(state_.c_str(), 0666) != 0) return 10;
        dos::core::write_out_state();
        return 0;
    });
    EXPECT_EQ(child.exit_code, 2);
    EXPECT_EQ(line_count(child.stderr_text), 1u) << child.stderr_text;
    EXPECT_NE(child.stderr_text.find(state_ + " is a FIFO"), std::string::npos) << child.stderr_text;
    EXPECT_EQ(type_at(state_), static_cast<mode_t>(S_IFIFO));
}

// ------------------------------------------------------------ the tail

std::string tail_of(const dos::ProgramPrefix& prefix) {
    // The length bounds the text, because the tail ends with a carriage return that is not
    // counted, not with a zero.
    return std::string(prefix.tail.text, prefix.tail.length);
}

// Takes the arguments by value because argv needs writable characters. The pointers lead into this
// copy and are good only until the function returns. The closing null pointer is not counted in
// the size passed on, as with the argv of main.
void start_as_program(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    dos::start_program(static_cast<int>(arguments.size()), argv.data(), dos::StartKind::program);
}

using ProgramStart = MachineTest;

TEST_F(ProgramStart, AHostShellsArgumentsBecomeOneBlankAndTheArgumentsJoined) {
    struct Case {
        std::vector<std::string> argv;
        std::string tail;
    };
    // The program's own name is not part of the tail, and without arguments there is not even a
    // blank. Arguments that are empty or hold a blank or tab are quoted, so their bounds survive
    // the joining.
    const std::vector<Case> cases = {
        {{"packdir"}, ""},
        {{"packdir", "C:\\DATA", "A:", "DOC"}, " C:\\DATA A: DOC"},
        {{"packdir", "two words", "tab\there", ""}, " \"two words\" \"tab\there\" \"\""},
    };
    for (const Case& c : cases) {
        start_as_program(c.argv);
        const dos::ProgramPrefix& prefix = dos::program_prefix();
        EXPECT_EQ(tail_of(prefix), c.tail);
        EXPECT_EQ(prefix.tail.text[prefix.tail.length], '\r');
        // The first FCB stays blank in every case, also where the first argument is C:\DATA.
        EXPECT_EQ(prefix.fcb1.drive, 0);
        EXPECT_EQ(std::string(prefix.fcb1.name, 8), "        ");
    }
}

TEST_F(ProgramStart, AProgramStartedByAnotherTakesTheExactTailAddressedToIt) {
    // Two hex digits stand for one byte, so the 148 digits carry 74 bytes. Digits 0 and 1 give the
    // drive, digits 2 to 7 the first three letters of the name.
    std::string fcbs(148, '0');
    fcbs.replace(0, 2, "01");            // FCB 1 on drive A
    fcbs.replace(2, 6, "414243");        // named ABC
    ::setenv(dos::host::tail_variable, " a,,b ; \"c", 1);
    ::setenv(dos::host::fcbs_variable, fcbs.c_str(), 1);
    ::setenv(dos::host::tail_pid_variable, std::to_string(::getppid()).c_str(), 1);
    // The tail counts only when the process id beside it is that of the reader's parent. This
    // process reads it itself, so getppid() addresses it here, while getpid() below would suit a
    // child of this process.
    start_as_program({"backrun", "ignored"});
    EXPECT_EQ(tail_of(dos::program_prefix()), " a,,b ; \"c");
    EXPECT_EQ(dos::program_prefix().fcb1.drive, 1);
    EXPECT_EQ(std::string(dos::program_prefix().fcb1.name, 3), "ABC");
    // The variables are gone once read, so a program started later does not inherit a tail meant
    // for this one. The last check below shows the same for a tail that was not taken.
    EXPECT_EQ(::getenv(dos::host::tail_variable), nullptr);
    EXPECT_EQ(::getenv(dos::host::tail_pid_variable), nullptr);
    EXPECT_EQ(::getenv(dos::host::fcbs_variable), nullptr);

    // Addressed to the child of another process: the host arguments count.
    ::setenv(dos::host::tail_variable, " other", 1);
    ::setenv(dos::host::tail_pid_variable, std::to_string(::getpid()).c_str(), 1);
    start_as_program({"backrun", "mine"});
    EXPECT_EQ(tail_of(dos::program_prefix()), " mine");
    EXPECT_EQ(::getenv(dos::host::tail_variable), nullptr);
}

TEST_F(ProgramStart, ATailOverDosLimitIsRefusedWithOneLine) {
    core_test::ChildRun child = run_in_child([] {
        // The joining blank counts: 126 characters make a tail of 127, which is refused, while 125
        // make 126, the longest length shown here to fit.
        start_as_program({"packdir", std::string(126, 'x')});
        return 0;
    });
    EXPECT_EQ(child.exit_code, 2);
    EXPECT_EQ(line_count(child.stderr_text), 1u) << child.stderr_text;
    core_test::ChildRun fits = run_in_child([] {
        start_as_program({"packdir", std::string(125, 'x')});
        return dos::program_prefix().tail.length == 126 ? 0 : 1;
    });
    EXPECT_EQ(fits.exit_code, 0) << fits.stderr_text;
}

}  // namespace
