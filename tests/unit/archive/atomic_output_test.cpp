// Output that replaces a file whole: the final name holds the earlier file
// or the new one, and a run that ends early, by a failure, an ending signal
// or a kill, leaves nothing beside it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.h"
#include "tools/host_files/host_file.h"

namespace {

using host::AtomicOutput;
using host::Temporary;

std::vector<std::string> names_in(const TempTree& tree, const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tree.path(directory)))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Tries it on the very directory under test, because support for O_TMPFILE depends on the file
// system. The trial file never has a name and is gone once its descriptor is closed.
bool file_system_makes_unnamed_files(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void write_text(AtomicOutput& output, const std::string& text) {
    output.file().write_all({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Runs `work` in a child process and returns how it ended (its wait status).
template <typename Work>
int in_child(Work work) {
    // The child is a copy of the test runner, so it leaves by _exit: no exit handlers run and the
    // remaining tests are not run twice. Objects local to work are still destroyed if it returns.
    pid_t child = ::fork();
    if (child == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(AtomicOutput, ReplacesTheFileWholeAndLeavesNoOtherName) {
    for (Temporary kind : {Temporary::unnamed_where_possible, Temporary::named}) {
        TempTree tree;
        tree.write("d/final.zip", "earlier");
        {
            // The inner block ends the output's life before the last checks, so they also cover
            // what its destructor leaves behind.
            AtomicOutput output(tree.path("d/final.zip"), "FINAL.ZIP", "test", 0640, kind);
            write_text(output, "new");
            // One name is expected only if an unnamed file was asked for and the directory
            // supports it; otherwise the temporary file shows up as a second name.
            bool unnamed = kind == Temporary::unnamed_where_possible && file_system_makes_unnamed_files(tree.path("d"));
            EXPECT_EQ(names_in(tree, "d").size(), unnamed ? 1u : 2u);
            EXPECT_EQ(tree.read("d/final.zip"), "earlier");
            output.commit();
        }
        EXPECT_EQ(tree.read("d/final.zip"), "new");
        EXPECT_EQ(names_in(tree, "d"), std::vector<std::string>{"final.zip"});
        // The mask keeps the nine permission bits and drops set-id and sticky bits before
        // comparing with the mode given to the constructor.
        EXPECT_EQ(std::filesystem::status(tree.path("d/final.zip")).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms(0640));
    }
}

// Without commit(), the end of the block has to discard the new bytes for both kinds of temporary
// file.
TEST(AtomicOutput, OneNeverCommittedLeavesTheEarlierFileAlone) {
    for (Temporary kind : {Temporary::unnamed_where_possible, Temporary::named}) {
        TempTree tree;
        tree.write("d/final.zip", "earlier");
        {
            AtomicOutput output(tree.path("d/final.zip"), "FINAL.ZIP", "test", 0644, kind);
            write_text(output, "half");
        }
        EXPECT_EQ(tree.read("d/final.zip"), "earlier");
        EXPECT_EQ(names_in(tree, "d"), std::vector<std::string>{"final.zip"});
    }
}

// A named temporary file is removed when an ending signal comes, and the
// process still ends by that signal, as its parent expects.
TEST(AtomicOutput, AnEndingSignalRemovesTheNamedTemporaryFile) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        TempTree tree;
        tree.write("d/final.zip", "earlier");
        // The signal must end a child, not the test runner. It also ends the child before the
        // output's destructor runs, so the removal has to come from the signal handling.
        int status = in_child([&] {
            AtomicOutput output(tree.path("d/final.zip"), "FINAL.ZIP", "test", 0644, Temporary::named);
            write_text(output, "half");
            // If the temporary file has no name on disk, no signal is raised, the child exits
            // normally and the assertion on its status fails.
            if (std::filesystem::exists(output.temp_path())) ::raise(signal_number);
        });
        // A handler that cleaned up and then called exit would fail here, since the parent would
        // see an exit code and not a signal.
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << signal_number << " did not end the child: " << status;
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_EQ(tree.read("d/final.zip"), "earlier");
        EXPECT_EQ(names_in(tree, "d"), std::vector<std::string>{"final.zip"}) << "signal " << signal_number;
    }
}

// SIGKILL cannot be caught, so neither a handler nor a destructor can tidy up. Only a file that
// never had a name vanishes by itself, when the kernel closes its last descriptor; elsewhere the
// test is skipped.
TEST(AtomicOutput, AKillLeavesNothingWhereTheFileSystemMakesUnnamedFiles) {
    TempTree tree;
    tree.write("d/final.zip", "earlier");
    if (!file_system_makes_unnamed_files(tree.path("d"))) GTEST_SKIP() << "this file system makes no unnamed files";
    int status = in_child([&] {
        AtomicOutput output(tree.path("d/final.zip"), "FINAL.ZIP", "test", 0644);
        write_text(output, "half");
        ::raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(names_in(tree, "d"), std::vector<std::string>{"final.zip"});
    EXPECT_EQ(tree.read("d/final.zip"), "earlier");
}

}  // namespace
