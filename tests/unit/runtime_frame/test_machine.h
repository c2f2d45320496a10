// A machine of its own for the runtime's tests: drive C is a temporary
// folder, the state file and the screen file lie beside it, and standard
// input is at its end, so that a key read never waits. The process attaches
// once, through script_start, started in C:\WORK\SUB with the arguments
// below.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/script.h"

inline constexpr const char* test_arguments[] = {"first", "two words", "x,y"};

struct TestMachine {
    std::filesystem::path root;    // holds everything below
    std::filesystem::path drive_c;
    std::filesystem::path screen;
    ScriptContext ctx;             // as script_start left it
};

// Attaches on the first call.
TestMachine& test_machine();

// The bytes of a host file, empty when it is missing.
std::string file_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// What is drawn on the screen from the moment the watch is made.
class ScreenWatch {
public:
    ScreenWatch();
    std::string drawn() const;     // the bytes as the terminal receives them
    std::string visible() const;   // the same without ANSI control sequences

private:
    size_t start_;
};

// What echo writes to standard output (host descriptor 1) meanwhile.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text() const;

private:
    std::filesystem::path file_;
    int saved_;
};
