// DOS's find first and find next over host directories.
//
// The entries of the directory are listed when the search starts, in the
// bytewise order of their host names, so the order is the same every time
// and deleting the current match does not disturb the search. Each entry is
// looked at afresh when its turn comes: one deleted meanwhile is passed over.
// The listing lives in a small table in the machine; the 21 reserved bytes
// of the caller's record say which one and how far the search has come.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core.h"
#include "platform/host.h"
#include "platform/machine.h"

namespace dos {
namespace {

// A name split as DOS sees it: the name part and the extension part, at the
// last "." (a host name may hold several).
struct DosName {
    std::string_view name;
    std::string_view extension;
};

DosName split_at_last_dot(std::string_view text) {
    size_t dot = text.find_last_of('.');
    if (dot == std::string_view::npos) return {text, {}};
    return {text.substr(0, dot), text.substr(dot + 1)};
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// One part of a pattern against one part of a name, as DOS matches the
// blank-padded fields of its directory entries: "*" matches the rest of the
// part, "?" any one character or the padding after the end, so "A?" matches
// "A" as well as "AB". Other characters match without regard to case.
bool part_matches(std::string_view pattern, std::string_view text) {
    size_t length = std::max(pattern.size(), text.size());
    for (size_t i = 0; i < length; ++i) {
        if (i >= pattern.size()) return false;   // the name goes on
        char p = pattern[i];
        if (p == '*') return true;
        if (p == '?') continue;
        if (i >= text.size() || upper(p) != upper(text[i])) return false;
    }
    return true;
}

bool name_matches(const DosName& pattern, std::string_view host_name) {
    DosName name = split_at_last_dot(host_name);
    return part_matches(pattern.name, name.name) && part_matches(pattern.extension, name.extension);
}

// Names beginning with "." are hidden; they, with "." and "..", never match.
bool is_hidden(std::string_view host_name) {
    return !host_name.empty() && host_name.front() == '.';
}

// A host name longer than the record's name field cannot be shown to a DOS
// caller, and a cut one would name another file: such names never match.
constexpr size_t record_name_room = sizeof(FindRecord::name) - 1;

// A host name holding ":" or "\" cannot stand in a DOS name: the full name
// of such a match would name nothing, or another file ("x\y.txt" would be
// X\Y.TXT), so such names never match either.
bool fits_dos_name(std::string_view host_name) {
    return host_name.size() <= record_name_room && host_name.find_first_of(":\\") == std::string_view::npos;
}

struct Search {
    uint32_t serial = 0;   // 0: the slot is free
    std::string directory;   // host directory
    std::vector<std::string> entries;
    uint8_t attributes = 0;
};

constexpr size_t search_slots = 8;

struct SearchTable {
    std::array<Search, search_slots> slots;
    uint32_t last_serial = 0;
    size_t next_slot = 0;
};

SearchTable table;
FindRecord default_record{};
FindRecord* transfer_area = &default_record;

// The reserved bytes: the slot, the search's serial, the next entry.
struct Position {
    uint8_t slot = 0;
    uint32_t serial = 0;
    uint32_t next = 0;
};

void store_position(FindRecord& record, const Position& position) {
    std::memset(record.reserved, 0, sizeof record.reserved);
    record.reserved[0] = position.slot;
    std::memcpy(record.reserved + 1, &position.serial, sizeof position.serial);
    std::memcpy(record.reserved + 5, &position.next, sizeof position.next);
}

Position load_position(const FindRecord& record) {
    Position position;
    position.slot = record.reserved[0];
    std::memcpy(&position.serial, record.reserved + 1, sizeof position.serial);
    std::memcpy(&position.next, record.reserved + 5, sizeof position.next);
    return position;
}

// A new search takes the oldest slot: DOS never learns that a caller has
// given up a search.
Position start_search(Search search) {
    size_t slot = table.next_slot;
    table.next_slot = (table.next_slot + 1) % search_slots;
    if (++table.last_serial == 0) ++table.last_serial;
    search.serial = table.last_serial;
    table.slots[slot] = std::move(search);
    return {static_cast<uint8_t>(slot), table.last_serial, 0};
}

std::vector<std::string> matching_entries(const std::string& directory, const DosName& pattern) {
    std::vector<std::string> entries;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return entries;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        if (is_hidden(name) || !fits_dos_name(name)) continue;
        if (name_matches(pattern, name)) entries.emplace_back(name);
    }
    ::closedir(listing);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Fills the record with an entry as it stands now; false when it is gone or
// is of a kind the search does not take. Only regular files and
// directories are entries to DOS.
bool describe_entry(const Search& search, const std::string& name, FindRecord& record) {
    struct stat status {};
    if (::stat(core::host_join(search.directory, name).c_str(), &status) != 0) return false;
    bool directory = S_ISDIR(status.st_mode);
    if (directory ? (search.attributes & attr_directory) == 0 : !S_ISREG(status.st_mode)) return false;
    FileStamp stamp = core::stamp_of_time(status.st_mtime);
    record.attribute = directory ? attr_directory : 0;
    if (!directory && (status.st_mode & S_IWUSR) == 0) record.attribute |= attr_read_only;
    record.time = stamp.time;
    record.date = stamp.date;
    // No DOS file is 4 GiB or more; a larger host file shows the largest size.
    record.size = directory ? 0 : static_cast<uint32_t>(std::min<off_t>(status.st_size, UINT32_MAX));
    std::memset(record.name, 0, sizeof record.name);
    std::string upper_name = core::to_upper(name);
    std::memcpy(record.name, upper_name.data(), upper_name.size());
    return true;
}

Error next_match(FindRecord& record) {
    Position position = load_position(record);
    if (position.slot >= search_slots) return Error::no_more_files;
    const Search& search = table.slots[position.slot];
    if (search.serial == 0 || search.serial != position.serial) return Error::no_more_files;
    while (position.next < search.entries.size()) {
        const std::string& name = search.entries[position.next++];
        if (describe_entry(search, name, record)) {
            store_position(record, position);
            return Error::none;
        }
    }
    store_position(record, position);
    return Error::no_more_files;
}

size_t name_part_start(std::string_view pattern) {
    size_t last = pattern.find_last_of("\\/:");
    return last == std::string_view::npos ? 0 : last + 1;
}

}  // namespace

void set_transfer_area(FindRecord* record) {
    transfer_area = record != nullptr ? record : &default_record;
}

// The pattern's directory part is resolved as any DOS name ("A:" being the
// current directory of drive A); its name part holds the wildcards.
Error find_first(std::string_view pattern, uint8_t attributes) {
    size_t start = name_part_start(pattern);
    std::string_view directory_part = pattern.substr(0, start);
    std::string_view name_part = pattern.substr(start);
    if (core::has_wildcards(directory_part)) return Error::path_not_found;
    Result<core::ResolvedName> directory = core::resolve_name(std::string(directory_part) + ".");
    if (!directory.ok()) return directory.error;
    if (!core::is_host_directory(directory.value.host_path)) return Error::path_not_found;
    Search search;
    search.directory = directory.value.host_path;
    search.attributes = attributes;
    if (!name_part.empty()) search.entries = matching_entries(search.directory, split_at_last_dot(name_part));
    store_position(*transfer_area, start_search(std::move(search)));
    return next_match(*transfer_area);
}

Error find_next() {
    return next_match(*transfer_area);
}

}  // namespace dos
