// A tool's lines on standard output and its failure lines on standard error.
#include "tools/common/tool_output.h"

#include <cstdio>
#include <string>

namespace tool {

// Names and messages are made printable here before they reach C's streams: print_line and
// print_failure pass their text through shown_name, while print writes its bytes unchanged. A
// control byte becomes four characters, its high and low four bits as hex digits, so a tab (9) is
// shown as \x09. Bytes from 128 up are kept, which leaves UTF-8 names readable.
std::string shown_name(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(name.size());
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte != 127) {
            shown.push_back(c);
            continue;
        }
        shown += "\\x";
        shown.push_back(hex[byte >> 4]);
        shown.push_back(hex[byte & 15]);
    }
    return shown;
}

std::string date_text(const std::tm& local) {
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) ? text : "?";
}

std::string local_date_text(int64_t unix_time) {
    auto host_time = static_cast<time_t>(unix_time);
    std::tm local {};
    // localtime_r gives null when the year does not fit a tm; the plain count of seconds stands
    // in.
    if (localtime_r(&host_time, &local) == nullptr) return std::to_string(unix_time) + " seconds after 1970";
    return date_text(local);
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_line(std::string_view line) {
    std::string shown = shown_name(line);
    // Added after the escaping, which would turn it into \x0A.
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

}  // namespace tool
