/*
 * Builds the temporary machine before the first test and removes it after the last. An environment
 * registered with GoogleTest during static initialization makes the directory, points the drive,
 * state and screen variables into it and then starts the machine in this process. The path
 * functions derive from the one root set there, so they are of use only once that setup has run.
 */
#include "test_machine.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/machine.h"

namespace test_machine {
namespace {

std::filesystem::path machine_root;

// mkdtemp writes the final name into the pattern itself. The canonical form has no symbolic links,
// so it compares equal to what getcwd reports in a child.
std::filesystem::path make_temporary_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "platexec.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::canonical(pattern);
}

class TestMachine : public testing::Environment {
public:
    // The variables and the working directory must stand before start_program runs.
    void SetUp() override {
        machine_root = make_temporary_directory();
        std::filesystem::create_directories(drive_c());
        std::filesystem::create_directories(drive_z());
        std::filesystem::path own_folder = std::filesystem::canonical("/proc/self/exe").parent_path();
        ::setenv("DRIVEPACK_C", drive_c().c_str(), 1);
        ::setenv("DRIVEPACK_Z", drive_z().c_str(), 1);
        ::setenv("DRIVEPACK_Y", own_folder.c_str(), 1);
        ::setenv("DRIVEPACK_MACHINE", (machine_root / "machine.state").c_str(), 1);
        ::setenv("DRIVEPACK_SCREEN", screen_file().c_str(), 1);
        std::filesystem::current_path(drive_c());
        char name[] = "platform_exec_tests";
        char* argv[] = {name, nullptr};
        dos::start_program(1, argv, dos::StartKind::tool);
    }
    void TearDown() override {
        // With an error code, a failed removal does not throw.
        std::error_code ignored;
        std::filesystem::remove_all(machine_root, ignored);
    }
};

// GoogleTest owns and deletes the environment; the variable exists to make the call happen before
// main.
const testing::Environment* const registered =
    testing::AddGlobalTestEnvironment(new TestMachine);

}  // namespace

std::filesystem::path root() { return machine_root; }
std::filesystem::path drive_c() { return machine_root / "c"; }
std::filesystem::path drive_z() { return machine_root / "z"; }
std::filesystem::path screen_file() { return machine_root / "screen"; }

// A file that cannot be opened reads as empty.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// _exit keeps the child from running exit handlers and writing out buffers copied from the parent.
// Only the low eight bits of the result survive: 256 arrives as 0.
int wait_status_of(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace test_machine
