/*
 * Sets up a throwaway machine on host folders and runs test code in forked children. SetUp builds
 * the folders, points the environment at them and enters C's folder before it attaches, because
 * the start reads those settings. TearDown leaves the folders before deleting them. Parent and
 * child have separate memory after the fork and exchange machine state through the state file, so
 * each forgets its copy when the other may have changed it.
 */
#include "machine_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core.h"

namespace core_test {

ChildRun run_in_child(const std::function<int()>& body) {
    // Output still buffered at the fork would be printed by both processes.
    std::fflush(nullptr);
    int channel[2];
    if (::pipe(channel) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        ::dup2(channel[1], STDERR_FILENO);
        dos::core::forget_known_state();   // a new process reads the state file afresh
        int code = body();
        dos::core::write_out_state();   // what a program's end does, for its parent
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(channel[1]);
    ChildRun run;
    char buffer[512];
    // Read to the end before waiting: a child that filled the pipe would block, and waiting for it
    // first would never end.
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) break;
        run.stderr_text.append(buffer, static_cast<size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    dos::core::forget_known_state();   // as the machine does when a child it started has ended
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// lstat does not follow links, so a link to nowhere counts as existing.
bool host_exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

void MachineTest::SetUp() {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    std::string pattern = (std::filesystem::temp_directory_path() / "core-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolves links in the temporary path, so that it compares equal to resolved paths.
    base_ = std::filesystem::canonical(pattern).string();
    c_ = at("c");
    d_ = at("d");
    state_ = at("machine.state");
    make({"c/", "d/"});
    // Drives set in the caller's environment must not show up in the test machine.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        ::unsetenv((std::string("DRIVEPACK_") + letter).c_str());
    }
    ::unsetenv("DRIVEPACK_CLOCK");
    ::setenv("DRIVEPACK_C", c_.c_str(), 1);
    ::setenv("DRIVEPACK_D", d_.c_str(), 1);
    ::setenv("DRIVEPACK_MACHINE", state_.c_str(), 1);
    ASSERT_EQ(::chdir(c_.c_str()), 0);
    attach();
}

void MachineTest::TearDown() {
    ASSERT_EQ(::chdir(saved_cwd_.c_str()), 0);
    std::error_code ignored;
    // Tests take away write permission; modes are restored before the removal.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base_, ignored)) {
        ::chmod(entry.path().c_str(), 0755);
    }
    std::filesystem::remove_all(base_, ignored);
    ::unsetenv("DRIVEPACK_MACHINE");
}

void MachineTest::attach() {
    char name[] = "core_test";
    char* argv[] = {name, nullptr};
    dos::start_program(1, argv, dos::StartKind::tool);
}

void MachineTest::make(std::initializer_list<std::string> paths) const {
    for (const std::string& path : paths) {
        if (path.back() == '/') {
            std::filesystem::create_directories(at(path));
        } else {
            std::filesystem::create_directories(std::filesystem::path(at(path)).parent_path());
            // The content names its own path, so a test can predict it and its length.
            write_text(at(path), "data of " + path);
        }
    }
}

}  // namespace core_test
