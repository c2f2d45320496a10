// The files a DOS pattern names for reform, each with the name its entry
// gets in the archive.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tools/archive/archive_builder.h"

namespace reform {

struct NamedFile {
    std::string entry_name;      // "LETTERS/X.DOC": host names as they are, "/" between them
    archive::SourceFile file;
};

struct GatherRequest {
    std::string pattern;         // as given: "C:\DATA\*.DOC"
    bool recurse = false;        // -r
    bool paths = false;          // -p
    std::string base;            // the archive's base directory ("C:\DATA"); empty: the pattern's
    // The archive itself, never archived into itself.
    std::optional<std::pair<dev_t, ino_t>> archive_file;
};

struct Gathered {
    std::string directory;       // the pattern's directory, full DOS name
    bool directory_found = false;
    std::vector<NamedFile> files;
    std::vector<std::string> notes;        // what was skipped, one line each
    std::vector<std::string> unreadable;   // what is there and could not be read, one line each
};

// The pattern's directory and name pattern, the files it matches (and with
// -r those below its directory, hidden ones included, and an entry for
// each directory below it) and their entry names:
// - with -p, the path below the pattern's directory;
// - without, the path below the archive's base; a directory outside the
//   base stores its path below its drive's root, and a name that a file
//   below the base could take as well is refused (a Failure), so that two
//   files never share an entry.
// A link that leads nowhere, a file gone since the listing and a special
// file are skipped and noted; a file or directory that is there and cannot
// be read is named in `unreadable`.
Gathered gather_files(const GatherRequest& request);

}  // namespace reform
