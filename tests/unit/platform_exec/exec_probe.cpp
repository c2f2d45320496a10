// A child for the program-start tests. Writes what it was handed into the
// file named by EXEC_PROBE_REPORT, one "key=value" a line: each argument,
// the tail and FCB variables, whether the pid variable names it and its
// working directory. Then ends as EXEC_PROBE_END says: "exit:N" with exit
// code N, "signal:N" by signal N, "break-parent" after sending SIGINT to its
// parent; without it, exit code 0.
//
// Built as suite_probe it is a program of the suite: it links the machine
// and starts as one. With EXEC_PROBE_AGAIN naming a DOS program it starts
// that program before it ends, and appends to the file EXEC_PROBE_LEVELS one
// line for itself: "level=N room=P start=E", how deep in the tree it ran,
// the paragraphs its block can hold, and the DOS error of the start.
// EXEC_PROBE_BUDGET, when set, is how many levels more it may start, so that
// a tree the machine does not end still ends.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef SUITE_PROBE
#include "platform/machine.h"
#endif

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "(unset)";
}

void write_report(int argc, char** argv) {
    const char* report_name = std::getenv("EXEC_PROBE_REPORT");
    if (report_name == nullptr) return;
    FILE* report = std::fopen(report_name, "w");
    if (report == nullptr) return;
    for (int i = 0; i < argc; ++i) std::fprintf(report, "arg=%s\n", argv[i]);
    std::fprintf(report, "tail=%s\n", variable("DRIVEPACK_TAIL").c_str());
    std::fprintf(report, "fcbs=%s\n", variable("DRIVEPACK_FCBS").c_str());
    std::string parent_pid = std::to_string(::getppid());
    std::fprintf(report, "pid=%s\n", variable("DRIVEPACK_TAIL_PID") == parent_pid ? "parent" : "other");
    char cwd[4096];
    std::fprintf(report, "cwd=%s\n", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "(unknown)");
    std::fclose(report);
}

#ifdef SUITE_PROBE
void start_again(const char* program) {
    const unsigned room = dos::resize_memory(dos::program_segment(), 0xFFFF).largest_free;
    const char* budget = std::getenv("EXEC_PROBE_BUDGET");
    if (budget != nullptr) {
        if (std::atoi(budget) <= 0) return;
        ::setenv("EXEC_PROBE_BUDGET", std::to_string(std::atoi(budget) - 1).c_str(), 1);
    }
    dos::CommandTail tail;
    dos::ExecParams params;
    params.environment = dos::environment_block();
    params.tail = &tail;
    const dos::Error error = dos::exec(program, params);
    FILE* levels = std::fopen(variable("EXEC_PROBE_LEVELS").c_str(), "a");
    if (levels == nullptr) return;
    std::fprintf(levels, "level=%s room=%u start=%u\n", variable("DRIVEPACK_NESTING").c_str(), room,
                 static_cast<unsigned>(error));
    std::fclose(levels);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef SUITE_PROBE
    dos::start_program(argc, argv, dos::StartKind::tool);
#endif
    write_report(argc, argv);
#ifdef SUITE_PROBE
    if (const char* again = std::getenv("EXEC_PROBE_AGAIN")) start_again(again);
#endif
    std::string end = variable("EXEC_PROBE_END");
    if (end.rfind("exit:", 0) == 0) return std::atoi(end.c_str() + 5);
    if (end.rfind("signal:", 0) == 0) {
        ::raise(std::atoi(end.c_str() + 7));
        return 99;
    }
    if (end == "break-parent") ::kill(::getppid(), SIGINT);
    return 0;
}
