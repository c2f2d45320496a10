// What a tool prints: its lines on standard output, each failure as one
// line on standard error. C's streams carry them, so that a tool starts
// without setting up the locales that iostreams need.
#pragma once

#include <string_view>

namespace archive {

// Appends text to standard output as it is.
void print(std::string_view text);

// "TOOL: TEXT" and a line break on standard error, after what standard
// output holds, so that both keep their order on a shared terminal.
void print_failure(std::string_view tool, std::string_view text);

// Writes out what standard output holds.
void flush_output();

}  // namespace archive
