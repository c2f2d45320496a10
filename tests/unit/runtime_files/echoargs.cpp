// A child for the program-runner tests. Appends one line to the file named
// by ECHOARGS_LOG: its own executable file, its working directory, the tail
// and FCBs the machine handed it, then its arguments, fields separated by
// TABs, control bytes written as \xNN. Then ends as its arguments say:
// "exit=N" with exit code N, "sigint" by SIGINT; otherwise exit code 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string escaped(const char* text) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 32 || *p == '\\') {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", *p);
            out += code;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

std::string own_tail() {
    const char* pid = std::getenv("DRIVEPACK_TAIL_PID");
    const char* tail = std::getenv("DRIVEPACK_TAIL");
    if (pid == nullptr || tail == nullptr || std::to_string(::getppid()) != pid) return "(none)";
    return escaped(tail);
}

void write_record(int argc, char** argv) {
    const char* log_name = std::getenv("ECHOARGS_LOG");
    if (log_name == nullptr) return;
    FILE* log = std::fopen(log_name, "a");
    if (log == nullptr) return;
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) std::strcpy(exe, "(unknown)");
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "(unknown)");
    const char* fcbs = std::getenv("DRIVEPACK_FCBS");
    std::fprintf(log, "%s\t%s\t%s\t%s", escaped(exe).c_str(), escaped(cwd).c_str(), own_tail().c_str(),
                 fcbs ? fcbs : "");
    for (int i = 1; i < argc; ++i) std::fprintf(log, "\t%s", escaped(argv[i]).c_str());
    std::fprintf(log, "\n");
    std::fclose(log);
}

}  // namespace

int main(int argc, char** argv) {
    write_record(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "exit=", 5) == 0) return std::atoi(argv[i] + 5);
        if (std::strcmp(argv[i], "sigint") == 0) {
            ::signal(SIGINT, SIG_DFL);
            ::raise(SIGINT);
        }
    }
    return 0;
}
