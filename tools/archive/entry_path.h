// Where an entry's name leads below the directory it is restored into. A
// name that would lead anywhere else is refused: an absolute name, one with
// a drive ("C:...") or a ":" anywhere (which no DOS name holds), one whose
// ".." (with "/" or "\" as separators) climbs above its start.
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

// A name from an archive as messages show it: each control byte (below 32,
// and 127) as \xNN, so that the name stays on its line and never reaches a
// terminal as a control sequence.
std::string shown_name(std::string_view name);

}  // namespace archive
