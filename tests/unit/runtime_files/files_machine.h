// A machine of its own for the file and program tests: drives C and A are
// temporary folders, the state file, the screen file and the log of the
// test child lie beside them, and standard input is at its end, so that a
// key read never waits. The process attaches once, through script_start;
// every test starts on drive C at the root of both drives, with both drives
// empty and a fresh ScriptContext.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/script.h"
#include "runtime_support.h"

struct FilesMachine {
    std::filesystem::path root;
    std::filesystem::path drive_c;
    std::filesystem::path drive_a;
    std::filesystem::path screen;
    std::filesystem::path child_log;   // where the test child records its runs
    ScriptContext ctx;                  // as script_start left it
};

// Attaches on the first call.
FilesMachine& files_machine();

// The host path of a DOS name on drive C or A, spelled as given.
std::filesystem::path host(std::string_view dos_name);

using runtime_test::file_bytes;
using runtime_test::write_bytes;

// A local time that falls on an even second.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second);
void set_mtime(const std::filesystem::path& path, std::time_t when);
std::time_t mtime(const std::filesystem::path& path);

// A text variable holding a value that did not fit.
StrVar cut_text(std::string_view shown);

// What is drawn on the screen from the moment the watch is made.
class ScreenWatch : public runtime_test::ScreenWatch {
public:
    ScreenWatch() : runtime_test::ScreenWatch(files_machine().screen) {}
};

// What reaches standard output (host descriptor 1) meanwhile.
class StdoutCapture : public runtime_test::StdoutCapture {
public:
    StdoutCapture() : runtime_test::StdoutCapture(files_machine().root / "stdout") {}
};

// An environment block of its own: "NAME=value" texts, then an empty one.
class EnvironmentBlock {
public:
    explicit EnvironmentBlock(std::initializer_list<std::string> entries = {});
    const char* data() const { return bytes_.data(); }

private:
    std::string bytes_;
};

// One run of the test child, as it recorded itself.
struct ChildRun {
    std::filesystem::path executable;
    std::string tail;   // "(none)" when no tail was meant for it
    std::vector<uint8_t> fcbs;
    std::vector<std::string> args;
};
std::vector<ChildRun> child_runs();

// Puts a copy of the test child at a host path below drive C.
void place_child(const std::filesystem::path& path);

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    ScriptContext ctx;
};
