// Where an entry's name leads below the directory it is restored into.
// ZIP names separate directories with "/"; every other byte, ":" and "\"
// included, belongs to the name, as a Linux name may hold it. A name that
// would lead anywhere but below its start is refused: an absolute one, and
// one whose ".." climbs above its start.
#pragma once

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

}  // namespace archive
