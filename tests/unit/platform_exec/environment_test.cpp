// The DOS environment block as read from the host environment. The block is
// built once per process, so every case is read by a fresh process, the
// environment probe.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "test_machine.h"

namespace {

// A variable to set (a value) or to remove (nothing).
using Setting = std::pair<const char*, std::optional<std::string>>;

// The block's entries as a child with these settings reads them, and
// whether the block ended with its empty text.
struct Block {
    std::vector<std::string> entries;
    bool terminated = false;

    // The name must match with its "=" and in the same case, so PATH does not find PATHEXT. A
    // variable set to nothing gives an empty string, a missing one nullopt.
    std::optional<std::string> value(const std::string& name) const {
        for (const std::string& entry : entries) {
            if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
        }
        return std::nullopt;
    }
};

// Forks, changes the variables in the child, so this process keeps its own environment, and then
// replaces the child with the probe, whose standard output is the pipe. If the probe cannot be
// started, the result has no entries and is not terminated.
Block block_with(const std::vector<Setting>& settings) {
    int channel[2];
    EXPECT_EQ(::pipe(channel), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        ::dup2(channel[1], STDOUT_FILENO);
        for (const Setting& setting : settings) {
            if (setting.second) {
                ::setenv(setting.first, setting.second->c_str(), 1);
            } else {
                ::unsetenv(setting.first);
            }
        }
        ::execl(ENVIRONMENT_PROBE_PATH, ENVIRONMENT_PROBE_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(channel[1]);
    std::string bytes;
    char buffer[4096];
    // Reads until the child's end closes the pipe, before the wait: a child blocked on a full pipe
    // would not end.
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(channel[0]);
    ::waitpid(pid, nullptr, 0);

    // Cuts the bytes at each NUL. "A=1", NUL, "B=", NUL, NUL is 8 bytes: two entries, then an
    // empty text at offset 7, and 7 + 1 is the size, so the block is terminated. Bytes after the
    // empty text, or its absence, leave terminated false.
    Block block;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) break;
        if (end == start) {
            block.terminated = end + 1 == bytes.size();
            break;
        }
        block.entries.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return block;
}

std::string on_c(const std::string& below) {
    return (test_machine::drive_c() / below).string();
}

TEST(EnvironmentBlock, HoldsTheHostVariablesAsTheyStand) {
    Block block = block_with({{"mydir", "C:\\DATA"}, {"EMPTY_ONE", ""}, {"COMSPEC", "C:\\X.COM /E:512"}});
    EXPECT_TRUE(block.terminated);
    EXPECT_EQ(block.value("mydir"), "C:\\DATA");
    EXPECT_EQ(block.value("EMPTY_ONE"), "");
    EXPECT_EQ(block.value("COMSPEC"), "C:\\X.COM /E:512");
    // Set by the test machine for this process and inherited through fork and exec.
    EXPECT_EQ(block.value("DRIVEPACK_MACHINE"), std::string(std::getenv("DRIVEPACK_MACHINE")));
}

TEST(EnvironmentBlock, PathReadsInDosFormWithoutElementsNoDriveHolds) {
    // The relative element, the empty one and the one outside the drives drop out; the root of
    // drive C keeps its backslash. DRIVEPACK_PATH is removed below because it would take the place
    // of PATH.
    std::string host_path = on_c("bin") + ":relative/bin::" + "/proc/on/no/drive:" +
                            (test_machine::drive_z() / "tools").string() + ":" +
                            test_machine::drive_c().string();
    Block block = block_with({{"PATH", host_path}, {"DRIVEPACK_PATH", std::nullopt}});
    EXPECT_EQ(block.value("PATH"), "C:\\BIN;Z:\\TOOLS;C:\\");
    // value() stops at the first match, so a second PATH entry has to be counted.
    EXPECT_EQ(std::count_if(block.entries.begin(), block.entries.end(),
                            [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
              1);
}

TEST(EnvironmentBlock, DrivepackPathIsPathAsItStands) {
    const std::string dos_path = "C:\\TOOLS;A:\\;D:\\X.Y";
    // The DOS path wins over a host PATH and also serves without one; with neither, the block has
    // no PATH entry at all.
    EXPECT_EQ(block_with({{"PATH", on_c("bin")}, {"DRIVEPACK_PATH", dos_path}}).value("PATH"), dos_path);
    EXPECT_EQ(block_with({{"PATH", std::nullopt}, {"DRIVEPACK_PATH", dos_path}}).value("PATH"), dos_path);
    EXPECT_EQ(block_with({{"PATH", std::nullopt}, {"DRIVEPACK_PATH", std::nullopt}}).value("PATH"),
              std::nullopt);
}

// Drive Y is the folder of the probe.
TEST(EnvironmentBlock, ComspecNamesDoscmdBesideTheProgram) {
    std::optional<std::string> comspec = block_with({{"COMSPEC", std::nullopt}}).value("COMSPEC");
    ASSERT_TRUE(comspec);
    EXPECT_EQ(*comspec, "Y:\\DOSCMD");
}

}  // namespace
