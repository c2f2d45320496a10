// What a tool prints: its lines on standard output, each failure as one
// line on standard error. C's streams carry them, so that a tool starts
// without setting up the locales that iostreams need.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tool {

// A name as messages show it: each control byte (below 32,
// and 127) as \xNN, so that the name stays on its line and never reaches a
// terminal as a control sequence.
std::string shown_name(std::string_view name);

// A local date and time as messages show it: "2024-05-06 07:08:09".
std::string date_text(const std::tm& local);
// The same of a host time in seconds since 1970, in the local time zone.
std::string local_date_text(int64_t unix_time);

// Appends text to standard output as it is.
void print(std::string_view text);

// One line and its line break on standard output, each control byte in it
// shown as \xNN (shown_name), so that a name in it never reaches a
// terminal as a control sequence.
void print_line(std::string_view line);

// "TOOL: TEXT" and a line break on standard error, after what standard
// output holds, so that both keep their order on a shared terminal. Control
// bytes in TEXT are shown as print_line shows them: a failure stays one line.
void print_failure(std::string_view tool, std::string_view text);

// Writes out what standard output holds.
void flush_output();

}  // namespace tool
