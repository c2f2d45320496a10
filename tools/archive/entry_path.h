// Where an entry's name leads below the directory it is restored into.
// ZIP names separate directories with "/"; every other byte, ":" and "\"
// included, belongs to the name, as a Linux name may hold it; but a writer
// on DOS, OS/2 or Windows, where no name holds a "\", may have put that
// down for "/". A name that would lead anywhere but below its start is
// refused: an absolute one, and one whose ".." climbs above its start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

struct EntryPath {
    std::vector<std::string> parts;   // the components below the target, "." and ".." resolved
    bool directory = false;           // the name ends with "/"
    std::string refusal;              // why the name is refused; empty when it is not
};

EntryPath entry_path(std::string_view name);
// The same for an entry of an archive, by the system its writer ran on (the
// high byte of "version made by").
EntryPath entry_path(std::string_view name, uint16_t version_made_by);

// Whether the writer's system separates directories with "\" too.
bool backslash_separates(uint16_t version_made_by);

}  // namespace archive
