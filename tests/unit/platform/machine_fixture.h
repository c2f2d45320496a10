// A temporary machine for the core's tests: drives C and D are folders of a
// temporary directory, the state file lies beside them, and the process
// stands at the root of C when it attaches.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/machine.h"

namespace core_test {

// What a forked child did: its exit code (or -1 when a signal ended it) and
// what it wrote on standard error.
struct ChildRun {
    int exit_code = -1;
    std::string stderr_text;
};

// Runs body in a forked child that ends with body's result; the child's
// standard error is captured.
ChildRun run_in_child(const std::function<int()>& body);

void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);
bool host_exists(const std::string& path);

class MachineTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Attaches this process to the machine again, as a tool would start.
    void attach();
    // A host path below the temporary directory.
    std::string at(const std::string& relative) const { return base_ + "/" + relative; }
    // Makes the folders and files of relative host paths; a path ending in
    // "/" is a folder.
    void make(std::initializer_list<std::string> paths) const;

    std::string base_;
    std::string c_;   // the host folder of drive C
    std::string d_;   // and of drive D
    std::string state_;
    std::string saved_cwd_;
};

}  // namespace core_test
