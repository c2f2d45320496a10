// A tool's lines on standard output and its failure lines on standard error.
#include "tools/archive/tool_output.h"

#include <cstdio>
#include <string>

#include "tools/archive/entry_path.h"

namespace archive {

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_line(std::string_view line) {
    std::string shown = shown_name(line);
    shown += '\n';
    print(shown);
}

void print_failure(std::string_view tool, std::string_view text) {
    std::fflush(stdout);
    std::string line(tool);
    line += ": ";
    line += shown_name(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void flush_output() {
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace archive
