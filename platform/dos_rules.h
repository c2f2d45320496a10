// DOS's rules for names and dates: DOS's sizes, the case of letters, the
// parts of a name, wildcards, and the packed date and time of a file.
//
// Portable code with no host call: nothing here opens a file, reads the
// environment or the clock, or asks the locale. The machine applies these
// rules to host files, and the runtime and every tool apply the same ones,
// so that a program's search and the archiver name the same files and a
// date reads the same in a directory listing and in an archive. Built as a
// library of its own, so that code which does not use the machine (the ZIP
// format) can use the rules without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace dos {

// ------------------------------------------------------------------- sizes

// DOS's sizes. A directory below the root must fit the 64 bytes that
// INT 21h 47h fills, NUL included; a whole name with its drive fits DOS's
// 80-byte full-name buffer; what a caller hands in fits one 128-byte text.
inline constexpr size_t max_path = 64;         // a directory or pattern with its NUL
inline constexpr size_t max_tail = 126;        // command-tail characters before the CR
inline constexpr size_t max_directory = max_path - 1;
inline constexpr size_t max_full_name = 79;
inline constexpr size_t max_given_name = 127;

// ----------------------------------------------------------------- letters

// Only the letters a to z have a case, as in DOS's own names: the host's
// locale never decides (a Turkish "i", or a byte of a UTF-8 name, stays
// as it is).
constexpr char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string upper_case(std::string_view text);
bool equal_ignoring_case(std::string_view a, std::string_view b);

// DOS's order of names: upper-cased first, then the exact bytes, so that
// names differing only in case sort the same way every time.
bool dos_name_less(std::string_view a, std::string_view b);

// The drive a letter names (0 = A, either case), or nothing.
std::optional<uint8_t> drive_of_letter(char letter);

// ------------------------------------------------------------------- names

bool has_wildcards(std::string_view text);

// A host name beginning with "." is hidden, as are "." and "..".
bool is_hidden(std::string_view name);

// Whether DOS could make an entry of this name: it has a base name before
// its first "." (blanks alone pad an empty one, as in DOS's directory), and
// no wildcard, control byte or character that DOS forbids in names.
bool can_make_name(std::string_view component);

// Where the last component of a DOS name begins: after its last "\", "/"
// or ":" ("C:*.DOC" at 2, "*.DOC" at 0).
size_t last_component_start(std::string_view name);

// A name's base name and extension, split at its last "." (a host name may
// hold several): "A.TAR.GZ" is "A.TAR" and "GZ".
struct NameAndExtension {
    std::string_view name;
    std::string_view extension;
};
NameAndExtension split_extension(std::string_view name);

// A DOS pattern's directory and the name pattern in its last component.
struct DosPattern {
    std::string directory;   // "C:\DATA", "C:\", "\", "C:" or "" (the current directory)
    std::string name;        // "*.DOC"
};

// Splits a pattern where its last component begins. "/" reads as "\", and
// two or more backslashes in a row read as one ("C:\\*.*" is "C:\*.*").
DosPattern split_pattern(std::string_view pattern);

// Splits a DOS name into its directory and its last component ("C:\A\B"
// into "C:\A" and "B", "C:\A" into "C:\" and "A"); the root of a drive has
// no parent.
bool split_dos_name(std::string_view dos_name, std::string& parent, std::string& last);

// "C:\DATA" + "X" = "C:\DATA\X"; "C:\" + "X" = "C:\X"; "C:" + "X" = "C:X".
std::string dos_join(std::string_view dos_directory, std::string_view name);

// Whether a name matches a DOS name pattern, as DOS matches the
// blank-padded fields of its directory entries. The name and the extension
// are matched apart (each split at its last "."); "*" matches the rest of
// its part, "?" any one character or the padding after the end, so "A?.TXT"
// matches "A.TXT" as well as "AB.TXT"; other characters match without
// regard to case. A pattern without "." matches names without an extension
// only; "*.*" matches every name.
bool matches_pattern(std::string_view pattern, std::string_view name);

// ------------------------------------------------------------------- dates

// Packed DOS date and time: date = (year-1980)<<9 | month<<5 | day,
// time = hour<<11 | minute<<5 | seconds/2.
struct FileStamp {
    uint16_t time = 0;
    uint16_t date = 0;
    // Date and time as one number that orders stamps by their moment.
    uint32_t packed() const { return uint32_t{date} << 16 | time; }
};

// A moment of the calendar: the year in full, month and day from 1.
struct CalendarTime {
    int year = 1980;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// DOS dates run from 1980 to 2107: a moment before them packs as the first
// DOS moment, one after them as the last. Seconds are kept in two-second
// units, rounded down.
FileStamp pack_stamp(const CalendarTime& moment);
CalendarTime unpack_stamp(FileStamp stamp);

// The same for the host's broken-down local time: what localtime_r gives,
// and what mktime takes (its daylight saving time left for mktime to find).
FileStamp stamp_of_local_time(const std::tm& local);
std::tm local_time_of_stamp(FileStamp stamp);

}  // namespace dos
