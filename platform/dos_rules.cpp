// DOS's rules for names and dates (see dos_rules.h).
//
// This file must hold only portable code with no host call: the machine,
// the runtime and the tools all build on it, and the ZIP code uses it
// without the machine.
#include "platform/dos_rules.h"

#include <algorithm>

namespace dos {

// ----------------------------------------------------------------- letters

std::string upper_case(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = upper(c);
    return result;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

bool dos_name_less(std::string_view a, std::string_view b) {
    // Compared as unsigned bytes, as std::string compares them.
    auto upper_byte = [](char c) { return static_cast<unsigned char>(upper(c)); };
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        if (upper_byte(a[i]) != upper_byte(b[i])) return upper_byte(a[i]) < upper_byte(b[i]);
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

std::optional<uint8_t> drive_of_letter(char letter) {
    const char drive = upper(letter);
    if (drive < 'A' || drive > 'Z') return std::nullopt;
    return static_cast<uint8_t>(drive - 'A');
}

// ------------------------------------------------------------------- names

bool has_wildcards(std::string_view text) {
    return text.find_first_of("*?") != std::string_view::npos;
}

bool is_hidden(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

bool can_make_name(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    if (base.find_first_not_of(' ') == std::string_view::npos) return false;
    for (unsigned char c : component) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return component.find_first_of("\"*+,/:;<=>?[\\]|") == std::string_view::npos;
}

size_t last_component_start(std::string_view name) {
    size_t last = name.find_last_of("\\/:");
    return last == std::string_view::npos ? 0 : last + 1;
}

NameAndExtension split_extension(std::string_view name) {
    size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

namespace {

std::string with_single_backslashes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '/') c = '\\';
        if (c == '\\' && !out.empty() && out.back() == '\\') continue;
        out.push_back(c);
    }
    return out;
}

// Where the path of a DOS name starts: behind "X:" when it has a drive.
size_t path_start(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' ? 2 : 0;
}

// "\" and "C:\" are roots, and keep their backslash as a directory.
bool is_root(std::string_view directory) {
    return directory == "\\" || (directory.size() == 3 && directory[1] == ':' && directory[2] == '\\');
}

// One part of a pattern against one part of a name. "?" matches the
// padding after a name's end too: DOS compares blank-padded fields.
bool part_matches(std::string_view pattern, std::string_view part) {
    const size_t length = std::max(pattern.size(), part.size());
    for (size_t i = 0; i < length; ++i) {
        if (i >= pattern.size()) return false;   // the name goes on
        const char p = pattern[i];
        if (p == '*') return true;
        if (p == '?') continue;
        if (i >= part.size() || upper(p) != upper(part[i])) return false;
    }
    return true;
}

}  // namespace

DosPattern split_pattern(std::string_view pattern) {
    std::string text = with_single_backslashes(pattern);
    size_t start = last_component_start(text);
    std::string directory = text.substr(0, start);
    if (!directory.empty() && directory.back() == '\\' && !is_root(directory)) directory.pop_back();
    return {directory, text.substr(start)};
}

bool split_dos_name(std::string_view dos_name, std::string& parent, std::string& last) {
    std::string text = with_single_backslashes(dos_name);
    size_t start = path_start(text);
    while (text.size() > start + 1 && text.back() == '\\') text.pop_back();
    auto slash = text.find_last_of('\\');
    if (slash == std::string::npos || slash < start) {
        if (text.size() == start) return false;   // "C:" or "": no parent to make
        parent = text.substr(0, start);
        last = text.substr(start);
        return true;
    }
    if (slash + 1 == text.size()) return false;   // a root
    parent = text.substr(0, slash == start ? slash + 1 : slash);
    last = text.substr(slash + 1);
    return true;
}

std::string dos_join(std::string_view dos_directory, std::string_view name) {
    std::string joined(dos_directory);
    if (!joined.empty() && joined.back() != '\\' && joined.back() != ':') joined += '\\';
    joined += name;
    return joined;
}

bool matches_pattern(std::string_view pattern, std::string_view name) {
    const NameAndExtension wanted = split_extension(pattern);
    const NameAndExtension given = split_extension(name);
    return part_matches(wanted.name, given.name) && part_matches(wanted.extension, given.extension);
}

// ------------------------------------------------------------------- dates

namespace {

constexpr int first_year = 1980;
constexpr int last_year = 2107;

bool is_leap_year(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// DOS itself never writes a field out of its range, but other writers'
// archives hold such stamps: a date of 0 (month 0, day 0) for "no date",
// or a day 31 in a month of 30. Each field is read as the nearest value it
// may hold, within the stamp's own year. Carrying the excess on, as mktime
// would, makes 1980-00-00 the 30th of November 1979: a moment before DOS's
// calendar, which packs again as another stamp. Read the nearest way, a
// stamp stands for a moment of DOS's calendar that packs to a valid stamp
// reading back as the same moment, and a restored file keeps the year its
// archive shows.
CalendarTime within_ranges(CalendarTime moment) {
    moment.month = std::clamp(moment.month, 1, 12);
    moment.day = std::clamp(moment.day, 1, days_in_month(moment.year, moment.month));
    moment.hour = std::clamp(moment.hour, 0, 23);
    moment.minute = std::clamp(moment.minute, 0, 59);
    moment.second = std::clamp(moment.second, 0, 59);
    return moment;
}

}  // namespace

FileStamp pack_stamp(const CalendarTime& given) {
    if (given.year < first_year) return {0, 1 << 5 | 1};
    if (given.year > last_year) return {23 << 11 | 59 << 5 | 29, (last_year - first_year) << 9 | 12 << 5 | 31};
    const CalendarTime moment = within_ranges(given);
    FileStamp stamp;
    stamp.date = static_cast<uint16_t>((moment.year - first_year) << 9 | moment.month << 5 | moment.day);
    stamp.time = static_cast<uint16_t>(moment.hour << 11 | moment.minute << 5 | moment.second / 2);
    return stamp;
}

CalendarTime unpack_stamp(FileStamp stamp) {
    CalendarTime moment;
    moment.year = first_year + (stamp.date >> 9);
    moment.month = (stamp.date >> 5) & 0x0F;
    moment.day = stamp.date & 0x1F;
    moment.hour = stamp.time >> 11;
    moment.minute = (stamp.time >> 5) & 0x3F;
    moment.second = std::min(stamp.time & 0x1F, 29) * 2;   // 30 and 31 would be 60 and 62
    return within_ranges(moment);
}

FileStamp stamp_of_local_time(const std::tm& local) {
    return pack_stamp({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec});
}

std::tm local_time_of_stamp(FileStamp stamp) {
    const CalendarTime moment = unpack_stamp(stamp);
    std::tm local{};
    local.tm_year = moment.year - 1900;
    local.tm_mon = moment.month - 1;
    local.tm_mday = moment.day;
    local.tm_hour = moment.hour;
    local.tm_min = moment.minute;
    local.tm_sec = moment.second;
    local.tm_isdst = -1;
    return local;
}

}  // namespace dos
