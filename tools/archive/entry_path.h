// Where an entry's name leads below the directory it is restored into. A
// name that would lead anywhere else is refused: an absolute name, one with
// a drive ("C:..."), one whose ".." (with "/" or "\" as separators) climbs
// above its start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace archive {

struct EntryPath {
    std::vector<std::string> parts;   // the components below the target, "." and ".." resolved
    bool directory = false;           // the name ends with a separator
    std::string refusal;              // why the name is refused; empty when it is not
};

EntryPath entry_path(std::string_view name);

}  // namespace archive
