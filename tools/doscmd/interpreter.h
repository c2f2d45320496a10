// The command interpreter's engine: runs command lines on the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "tools/doscmd/command_line.h"

namespace doscmd {

class Interpreter {
public:
    // Runs one command line: an internal command, a drive name, or a program
    // or batch file looked for as DOS does.
    void run_line(std::string_view line);

    // Runs command lines from standard input, each after the prompt, until
    // EXIT or the end of the input.
    void run_interactive();

    // That of the last command: 0 after an internal command that succeeded,
    // 1 after one that failed or an unknown name, a child's exit code.
    uint8_t exit_code() const { return exit_code_; }

private:
    // A batch file being run: its lines, %0 to %9, and the next line.
    struct Batch {
        std::vector<std::string> lines;
        std::vector<std::string> parameters;
        size_t next = 0;
    };

    void change_dir(const InternalCommand& command);
    void echo(const InternalCommand& command);
    void list_directory(const InternalCommand& command);
    void show_environment(const InternalCommand& command);
    void select_drive(std::string_view word);
    void run_program(const CommandLine& line);
    bool start_program(const std::string& candidate, const dos::CommandTail& tail);
    bool start_batch(const std::string& candidate, const CommandLine& line);
    void run_batch(Batch batch);
    void take_termination_word();
    void fail_with_drive(int drive);
    void fail_with(std::string_view message);
    std::string prompt() const;

    std::optional<Batch> batch_;   // while a batch file runs
    dos::FindRecord find_record_{};   // DIR's search, which the machine keeps pointing at
    uint8_t exit_code_ = 0;
    bool echo_on_ = true;
    bool exit_requested_ = false;
};

}  // namespace doscmd
