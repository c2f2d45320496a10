#include "tools/doscmd/directory_listing.h"

#include <cstdio>

namespace doscmd {
namespace {

constexpr size_t name_column = 12;
constexpr size_t size_column = 10;

std::string two_digits(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", value % 100);
    return text;
}

// DOS packs the date as (year - 1980) << 9 | month << 5 | day, and the time
// as hour << 11 | minute << 5 | seconds / 2.
std::string date_text(uint16_t date) {
    unsigned year = 1980u + (date >> 9);
    unsigned month = (date >> 5) & 0x0Fu;
    unsigned day = date & 0x1Fu;
    return two_digits(month) + "-" + two_digits(day) + "-" + std::to_string(year);
}

std::string time_text(uint16_t time) {
    return two_digits(time >> 11) + ":" + two_digits((time >> 5) & 0x3Fu);
}

std::string right_aligned(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

std::string listing_heading(std::string_view directory) {
    return " Directory of " + std::string(directory) + "\r\n\r\n";
}

std::string listing_line(const ListedEntry& entry) {
    std::string line = entry.name;
    line += std::string(line.size() < name_column ? name_column - line.size() : 0, ' ');
    line += ' ';
    line += entry.directory ? std::string("<DIR>     ") : right_aligned(std::to_string(entry.size), size_column);
    line += "  " + date_text(entry.date) + "  " + time_text(entry.time) + "\r\n";
    return line;
}

std::string listing_totals(size_t files, uint64_t bytes, size_t directories) {
    return right_aligned(std::to_string(files), 9) + " file(s) " + right_aligned(std::to_string(bytes), 14) +
           " bytes\r\n" + right_aligned(std::to_string(directories), 9) + " dir(s)\r\n";
}

}  // namespace doscmd
