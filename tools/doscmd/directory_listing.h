// How DIR shows a directory: a heading, one line an entry, then the counts.
// The text only; the entries come from the machine's file search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace doscmd {

// One entry as the machine's search reports it.
struct ListedEntry {
    std::string name;       // "LETTER.DOC", as the machine shows it
    bool directory = false;
    uint32_t size = 0;
    uint16_t date = 0;      // DOS's packed date and time
    uint16_t time = 0;
};

// " Directory of C:\WORK", then an empty line.
std::string listing_heading(std::string_view directory);

// A name as DIR shows it on a terminal: UTF-8 characters as they are, and
// "?" for each control character and each byte that begins no character, so
// that no name moves the cursor or breaks its line; and how many columns it
// takes (two for a wide character, none for a combining mark).
struct ShownName {
    std::string text;
    size_t columns = 0;
};
ShownName shown_name(std::string_view name);

// The name in a column of 12 (a longer one pushes the rest right), "<DIR>"
// or the size in a column of 10, the date as MM-DD-YYYY and the time as
// HH:MM: "LETTER.DOC          480  03-04-2021  05:06".
std::string listing_line(const ListedEntry& entry);

// "        2 file(s)            480 bytes", then "        1 dir(s)".
std::string listing_totals(size_t files, uint64_t bytes, size_t directories);

}  // namespace doscmd
