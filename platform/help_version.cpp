// The answers to --help and --version that every program and tool gives.
#include "platform/help_version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/version.h"

namespace dos {
namespace {

std::string file_name_of(const char* argv0) {
    std::string_view path = argv0 != nullptr ? argv0 : "";
    size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A full disk or a closed pipe must not pass for an answer given.
void write_or_fail(const std::string& name, const std::string& text) {
    bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    written = std::fflush(stdout) == 0 && written;
    if (written) return;
    int reason = errno;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", name.c_str(), std::strerror(reason));
    std::exit(1);
}

}  // namespace

bool answer_help_or_version(int argc, char** argv, const char* usage) {
    if (argc != 2 || argv[1] == nullptr) return false;
    std::string_view first = argv[1];
    std::string name = file_name_of(argv[0]);
    if (first == "--help") {
        std::string text = usage;
        if (text.empty() || text.back() != '\n') text += '\n';
        write_or_fail(name, text);
        return true;
    }
    if (first == "--version") {
        write_or_fail(name, name + " (drivepack) " + suite_version + "\n");
        return true;
    }
    return false;
}

}  // namespace dos
