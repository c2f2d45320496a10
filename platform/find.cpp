// DOS's find first and find next over host directories.
//
// The entries of the directory are listed when the search starts, in the
// bytewise order of their host names, so the order is the same every time
// and deleting the current match does not disturb the search. Each entry is
// looked at afresh when its turn comes: one deleted meanwhile is passed over.
// The listing lives in a small table in the machine; the 21 reserved bytes
// of the caller's record say which one and how far the search has come.
// Which names a pattern matches is DOS's rule of dos_rules.h, the one the
// archiver applies too.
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
#include "platform/dos_rules.h"
#include "platform/host.h"
#include "platform/machine.h"

namespace dos {
namespace {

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

std::vector<std::string> matching_entries(const std::string& directory, std::string_view pattern) {
    std::vector<std::string> entries;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return entries;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        if (is_hidden(name) || !fits_dos_name(name)) continue;
        if (matches_pattern(pattern, name)) entries.emplace_back(name);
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
    std::string upper_name = upper_case(name);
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

}  // namespace

void set_transfer_area(FindRecord* record) {
    transfer_area = record != nullptr ? record : &default_record;
}

// The pattern's directory part is resolved as any DOS name ("A:" being the
// current directory of drive A); its name part holds the wildcards.
Error find_first(std::string_view pattern, uint8_t attributes) {
    DosPattern parts = split_pattern(pattern);
    if (has_wildcards(parts.directory)) return Error::path_not_found;
    Result<core::ResolvedName> directory = core::resolve_name(dos_join(parts.directory, "."));
    if (!directory.ok()) return directory.error;
    if (!core::is_host_directory(directory.value.host_path)) return Error::path_not_found;
    Search search;
    search.directory = directory.value.host_path;
    search.attributes = attributes;
    if (!parts.name.empty()) search.entries = matching_entries(search.directory, parts.name);
    store_position(*transfer_area, start_search(std::move(search)));
    return next_match(*transfer_area);
}

Error find_next() {
    return next_match(*transfer_area);
}

}  // namespace dos
