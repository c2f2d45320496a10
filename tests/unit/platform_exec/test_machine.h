// A temporary machine for the tests of program starts, the console, the
// screen and the environment: drive C and drive Z are folders of one
// temporary directory, drive Y is the folder of this test program, the
// machine state and the screen are files of their own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace test_machine {

std::filesystem::path root();          // the temporary directory
std::filesystem::path drive_c();
std::filesystem::path drive_z();
std::filesystem::path screen_file();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Runs body in a forked child, which ends with body's result as exit code;
// returns the child's wait status.
int wait_status_of(const std::function<int()>& body);

}  // namespace test_machine
