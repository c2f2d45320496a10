// The start and the end of a process on the machine: attaching to the
// machine state, the program prefix (command tail and FCBs), and DOS's ways
// of ending.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core.h"
#include "platform/host.h"
#include "platform/machine.h"

namespace dos {
namespace {

ProgramPrefix prefix;
bool handed_a_tail = false;
std::string own_name = "drivepack";

void set_tail(std::string_view text) {
    prefix.tail = CommandTail{};
    std::memcpy(prefix.tail.text, text.data(), text.size());
    prefix.tail.text[text.size()] = '\r';
    prefix.tail.length = static_cast<uint8_t>(text.size());
}

bool needs_quotes(std::string_view argument) {
    return argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
}

// The tail a DOS user would have typed for these host arguments: one blank,
// then the arguments joined by single blanks, quoted where they hold a blank
// or a TAB (or are empty, so that they still count as a parameter).
std::string tail_from_arguments(int argc, char** argv) {
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument(argv[i]);
        tail += ' ';
        if (needs_quotes(argument)) {
            tail += '"';
            tail += argument;
            tail += '"';
        } else {
            tail += argument;
        }
    }
    return tail;
}

std::optional<uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// Both FCBs, 74 bytes, as two hex digits each.
bool set_fcbs_from_hex(std::string_view hex) {
    unsigned char bytes[2 * sizeof(Fcb)];
    if (hex.size() != 2 * sizeof bytes) return false;
    for (size_t i = 0; i < sizeof bytes; ++i) {
        std::optional<uint8_t> high = hex_digit(hex[2 * i]);
        std::optional<uint8_t> low = hex_digit(hex[2 * i + 1]);
        if (!high || !low) return false;
        bytes[i] = static_cast<unsigned char>(*high << 4 | *low);
    }
    std::memcpy(&prefix.fcb1, bytes, sizeof(Fcb));
    std::memcpy(&prefix.fcb2, bytes + sizeof(Fcb), sizeof(Fcb));
    return true;
}

// A program of the suite started by another one finds its exact tail bytes
// in the environment, addressed to its parent's pid: a grandchild started by
// a host program in between never takes them for its own.
bool handed_tail_is_ours() {
    const char* pid = std::getenv(host::tail_pid_variable);
    return pid != nullptr && std::string_view(pid) == std::to_string(::getppid());
}

void take_handed_tail() {
    const char* tail = std::getenv(host::tail_variable);
    std::string_view text = tail != nullptr ? tail : "";
    if (text.size() > max_tail) {
        core::fail("the command tail handed over holds " + std::to_string(text.size()) +
                   " characters; DOS passes at most " + std::to_string(max_tail));
    }
    set_tail(text);
    const char* fcbs = std::getenv(host::fcbs_variable);
    if (fcbs != nullptr && !set_fcbs_from_hex(fcbs)) {
        core::fail(std::string("the file control blocks handed over in ") + host::fcbs_variable +
                   " are damaged");
    }
}

void forget_handed_tail() {
    ::unsetenv(host::tail_variable);
    ::unsetenv(host::tail_pid_variable);
    ::unsetenv(host::fcbs_variable);
}

// A tool reads its host arguments, so a long argument list is no fault of
// its; a program takes its tail, which must fit as DOS would hold it.
void take_tail_from_arguments(int argc, char** argv, StartKind kind) {
    std::string tail = tail_from_arguments(argc, argv);
    if (tail.size() <= max_tail) {
        set_tail(tail);
    } else if (kind == StartKind::program) {
        core::fail("the command line holds " + std::to_string(tail.size()) +
                   " characters; DOS passes at most " + std::to_string(max_tail) + " to a program");
    }
}

void remove_trace_of_machine() {
    host::flush_screen();
    core::finish_machine();
}

}  // namespace

namespace core {

std::string program_name() {
    return own_name;
}

void set_program_name(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return;
    std::string_view name(argv0);
    size_t slash = name.find_last_of('/');
    own_name = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

void fail(std::string_view message) {
    std::string line = own_name + ": " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    terminate(2);
}

}  // namespace core

void start_program(int argc, char** argv, StartKind kind) {
    core::set_program_name(argc > 0 ? argv[0] : nullptr);
    handed_a_tail = handed_tail_is_ours();
    prefix = ProgramPrefix{};
    core::start_clock();
    if (kind != StartKind::tool) core::end_with_the_tree_on_termination();
    core::attach_machine(kind == StartKind::tool ? core::MachineUse::reads : core::MachineUse::changes);
    if (handed_a_tail) {
        take_handed_tail();
    } else {
        take_tail_from_arguments(argc, argv, kind);
    }
    forget_handed_tail();
}

const ProgramPrefix& program_prefix() {
    return prefix;
}

bool tail_was_handed() {
    return handed_a_tail;
}

void terminate(uint8_t exit_code) {
    remove_trace_of_machine();
    std::exit(exit_code);
}

namespace host {

void end_by_break() {
    remove_trace_of_machine();
    ::signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
    ::raise(SIGINT);
    ::_exit(128 + SIGINT);   // only if SIGINT could not end the process
}

}  // namespace host

}  // namespace dos
