// The places one process tree holds while it runs: the directory whose work
// files a program uses, and the machine state file. Every holder runs in a
// child of its own, so that no hold outlives its test; a stranger is a
// child of the test, which the holder neither started nor handed anything.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "machine_fixture.h"
#include "platform/core.h"

namespace {

using core_test::run_in_child;
using dos::core::MachineUse;
using HeldPlaces = core_test::MachineTest;

// How a refusal names a holder: its program and pid.
std::string holder_text(pid_t pid) {
    return std::string(program_invocation_short_name) + " (process " + std::to_string(pid) + ")";
}

// A tree that holds places beside the test until it goes: the test's own
// children are strangers to it, neither handed its descriptors nor started
// by it.
class Holder {
public:
    explicit Holder(const std::function<bool()>& take) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            const char took = take() ? 1 : 0;
            ssize_t ignored = ::write(ready[1], &took, 1);
            char byte = 0;
            ignored = ::read(go[0], &byte, 1);
            (void)ignored;
            dos::terminate(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char took = 0;
        took_ = ::read(ready[0], &took, 1) == 1 && took == 1;
        ::close(ready[0]);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { let_go(); }

    bool took() const { return took_; }
    pid_t pid() const { return pid_; }
    // Ends the holder and waits for its end.
    void let_go() {
        if (pid_ <= 0) return;
        ::close(go_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool took_ = false;
};

// The fixture's process holds its own state file, as the tool it stands for
// would; the trees of these tests hold another one.
class HeldStateFile : public core_test::MachineTest {
protected:
    std::string state() const { return at("tree.state"); }
};

size_t line_count(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(HeldPlaces, ADirectoryHeldByATreeIsRefusedToAStrangerAndNamesItsHolder) {
    make({"c/WORK/", "c/ELSE/"});
    ASSERT_EQ(dos::change_directory("C:\\WORK"), dos::Error::none);
    Holder holder([] {
        if (dos::hold_current_directory()) return false;
        // a process of the tree passes, and so does a second hold of its own
        return run_in_child([] { return dos::hold_current_directory() ? 1 : 0; }).exit_code == 0 &&
               !dos::hold_current_directory();
    });
    ASSERT_TRUE(holder.took());
    const std::string expected =
        "C:\\WORK is in use by another run, " + holder_text(holder.pid()) + ", until it ends";
    core_test::ChildRun stranger = run_in_child([&] {
        const std::optional<std::string> refusal = dos::hold_current_directory();
        if (!refusal) return 1;
        std::fputs(refusal->c_str(), stderr);
        return *refusal == expected ? 0 : 2;
    });
    EXPECT_EQ(stranger.exit_code, 0) << stranger.stderr_text;
    // another directory is no one's
    core_test::ChildRun elsewhere = run_in_child([] {
        if (dos::change_directory("C:\\ELSE") != dos::Error::none) return 2;
        return dos::hold_current_directory() ? 1 : 0;
    });
    EXPECT_EQ(elsewhere.exit_code, 0);
}

TEST_F(HeldPlaces, ADirectoryIsFreeOnceItsHolderEndedOrWasKilled) {
    make({"c/WORK/"});
    ASSERT_EQ(dos::change_directory("C:\\WORK"), dos::Error::none);
    for (int signal_number : {0, SIGKILL}) {
        core_test::ChildRun holder = run_in_child([&] {
            if (dos::hold_current_directory()) return 1;
            if (signal_number != 0) ::raise(signal_number);
            return 0;
        });
        EXPECT_EQ(holder.exit_code, signal_number == 0 ? 0 : -1) << signal_number;
        core_test::ChildRun next = run_in_child([] {
            return dos::hold_current_directory() ? 1 : 0;
        });
        EXPECT_EQ(next.exit_code, 0) << signal_number << next.stderr_text;
    }
}

// Whether a process outside every tree finds a host directory locked.
bool locked_for_a_stranger(const std::string& host_directory) {
    return run_in_child([&] {
               const int fd = ::open(host_directory.c_str(), O_RDONLY | O_DIRECTORY);
               if (fd < 0) return 2;
               return ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1;
           }).exit_code == 0;
}

// The directory an archive's name leads to is held, made when missing: the
// name's own last component, a plain name or not, decides which one.
TEST_F(HeldPlaces, TheDirectoryAnArchivesNameLeadsToIsHeld) {
    make({"d/Store/OLD/"});
    struct Case {
        const char* archive;
        const char* held;   // below the temporary directory
    };
    const Case table[] = {
        {"D:\\STORE\\C.ZIP", "d/Store"},              // the host spelling of the directory
        {"D:\\STORE\\NEW\\DATA.TXT", "d/Store/NEW"},  // made first
        {"D:\\STORE\\OLD\\..", "d"},                  // the directory of D:\STORE
        {"D:\\STORE\\", "d"},
    };
    for (const Case& row : table) {
        Holder holder([&] { return dos::hold_directory_of(row.archive); });
        EXPECT_TRUE(holder.took()) << row.archive;
        EXPECT_TRUE(locked_for_a_stranger(at(row.held))) << row.archive;
        if (std::string(row.held) != "d/Store") {
            EXPECT_FALSE(locked_for_a_stranger(at("d/Store"))) << row.archive;
        }
    }
}

// Whether a stranger that uses the machine as `stranger` may start while a
// tree that uses it as `holder` holds the state file; a process of the tree
// always may.
struct Sharing {
    MachineUse holder;
    MachineUse stranger;
    bool refused;
};

TEST_F(HeldStateFile, ATreeThatChangesTheMachineHoldsItAloneWhileReadersShareIt) {
    const Sharing table[] = {
        {MachineUse::changes, MachineUse::changes, true},
        {MachineUse::changes, MachineUse::reads, true},
        {MachineUse::reads, MachineUse::changes, true},
        {MachineUse::reads, MachineUse::reads, false},
    };
    for (const Sharing& row : table) {
        const std::string label = std::to_string(static_cast<int>(row.holder)) + "/" +
                                  std::to_string(static_cast<int>(row.stranger));
        Holder holder([&] {
            dos::core::hold_state_file(state(), row.holder);
            core_test::ChildRun member = run_in_child([&] {
                dos::core::hold_state_file(state(), row.stranger);
                return 0;
            });
            return member.exit_code == 0;
        });
        ASSERT_TRUE(holder.took()) << label;
        core_test::ChildRun stranger = run_in_child([&] {
            dos::core::hold_state_file(state(), row.stranger);
            return 0;
        });
        EXPECT_EQ(stranger.exit_code, row.refused ? 2 : 0) << label << ": " << stranger.stderr_text;
        if (row.refused) {
            EXPECT_EQ(line_count(stranger.stderr_text), 1u) << label;
            EXPECT_NE(stranger.stderr_text.find(state() + " is in use by another run, " + holder_text(holder.pid())),
                      std::string::npos)
                << label << ": " << stranger.stderr_text;
        } else {
            EXPECT_EQ(stranger.stderr_text, "") << label;
        }
    }
}

TEST_F(HeldStateFile, TheStateFilesLockFileGoesWithItsHolderAndAKilledOnesIsTakenOver) {
    const std::string lock = state() + ".lock";
    core_test::ChildRun killed = run_in_child([&] {
        dos::core::hold_state_file(state(), MachineUse::changes);
        ::raise(SIGKILL);
        return 0;
    });
    EXPECT_EQ(killed.exit_code, -1);
    EXPECT_TRUE(core_test::host_exists(lock));   // left behind, but held by no one

    core_test::ChildRun next = run_in_child([&] {
        dos::core::hold_state_file(state(), MachineUse::changes);
        if (!core_test::host_exists(lock)) return 1;
        dos::terminate(0);
    });
    EXPECT_EQ(next.exit_code, 0) << next.stderr_text;
    EXPECT_FALSE(core_test::host_exists(lock));
}

TEST_F(HeldStateFile, AReaderLeavesTheLockFileToAnotherReaderStillRunning) {
    const std::string lock = state() + ".lock";
    Holder first([&] {
        dos::core::hold_state_file(state(), MachineUse::reads);
        return true;
    });
    ASSERT_TRUE(first.took());
    core_test::ChildRun second = run_in_child([&]() -> int {
        dos::core::hold_state_file(state(), MachineUse::reads);
        dos::terminate(0);
    });
    EXPECT_EQ(second.exit_code, 0) << second.stderr_text;
    EXPECT_TRUE(core_test::host_exists(lock));
    // the first still holds it: a tree that changes the machine is refused
    core_test::ChildRun changer = run_in_child([&] {
        dos::core::hold_state_file(state(), MachineUse::changes);
        return 0;
    });
    EXPECT_EQ(changer.exit_code, 2) << changer.stderr_text;
    first.let_go();
    EXPECT_FALSE(core_test::host_exists(lock));
}

}  // namespace
