/*
 * Builds one temporary machine on the first call of test_machine() and returns that same one from
 * then on. The folders, the environment, the current directory and standard input must be ready
 * before script_start runs, because the context records its surroundings there. The attaching
 * process removes the folder when it exits.
 */
#include "test_machine.h"

#include <unistd.h>

#include <cstdlib>
#include <iterator>

namespace fs = std::filesystem;

namespace {

pid_t attaching_process = 0;

// A process forked by a test (one that ends through script_exit) leaves the
// folder to the process that made it.
void remove_root() {
    if (::getpid() == attaching_process) fs::remove_all(test_machine().root);
}

TestMachine* attach() {
    auto* machine = new TestMachine;
    machine->root = runtime_test::make_temporary_root("rtframe");
    machine->drive_c = machine->root / "c";
    machine->screen = machine->root / "screen";
    fs::create_directories(machine->drive_c / "WORK" / "SUB");
    // Drive variables inherited from the host are cleared first, so that C is the one drive and
    // tests can rely on a missing one.
    for (uint8_t drive = 0; drive < 26; ++drive) ::unsetenv(dos::drive_variable(drive).c_str());
    ::setenv("DRIVEPACK_C", machine->drive_c.c_str(), 1);
    ::setenv("DRIVEPACK_MACHINE", (machine->root / "state").c_str(), 1);
    ::setenv("DRIVEPACK_SCREEN", machine->screen.c_str(), 1);
    fs::current_path(machine->drive_c / "WORK" / "SUB");
    runtime_test::put_input_at_end();

    static std::string name = "rtframe";
    static std::string args[std::size(test_arguments)];
    // Two extra places: the program name in front and the closing null pointer.
    static char* argv[std::size(test_arguments) + 2] = {name.data()};
    for (size_t i = 0; i < std::size(test_arguments); ++i) {
        args[i] = test_arguments[i];
        argv[i + 1] = args[i].data();
    }
    script_start(machine->ctx, static_cast<int>(std::size(test_arguments) + 1), argv, Parameters::taken);
    attaching_process = ::getpid();
    std::atexit(remove_root);
    return machine;
}

}  // namespace

TestMachine& test_machine() {
    // Never deleted, so the exit handler can still read root.
    static TestMachine* machine = attach();
    return *machine;
}

