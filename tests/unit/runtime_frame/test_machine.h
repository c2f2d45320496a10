// A machine of its own for the runtime's tests: drive C is a temporary
// folder, the state file and the screen file lie beside it, and standard
// input is at its end, so that a key read never waits. The process attaches
// once, through script_start, started in C:\WORK\SUB with the arguments
// below.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/script.h"
#include "runtime_support.h"

inline constexpr const char* test_arguments[] = {"first", "two words", "x,y"};

struct TestMachine {
    std::filesystem::path root;    // holds everything below
    std::filesystem::path drive_c;
    std::filesystem::path screen;
    ScriptContext ctx;             // as script_start left it
};

// Attaches on the first call.
TestMachine& test_machine();

using runtime_test::file_bytes;
using runtime_test::write_bytes;

// What is drawn on the screen from the moment the watch is made.
class ScreenWatch : public runtime_test::ScreenWatch {
public:
    ScreenWatch() : runtime_test::ScreenWatch(test_machine().screen) {}
};

// What echo writes to standard output (host descriptor 1) meanwhile.
class StdoutCapture : public runtime_test::StdoutCapture {
public:
    StdoutCapture() : runtime_test::StdoutCapture(test_machine().root / "stdout") {}
};
