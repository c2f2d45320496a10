// The files a DOS pattern names for reform, each with the name its entry
// gets in the archive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/machine.h"
#include "tools/archive/archive_builder.h"

namespace reform {

// The files gathered, in the order they were found, each by its index. A
// tree of a million files holds each file's facts and its name in its
// directory, and the names of each directory once: the names a file's
// entry and messages need are made when they are asked for.
class GatheredFiles : public archive::SourceFiles {
public:
    // A directory the next files lie in: its host path, its full DOS name
    // and the entry name of its files up to theirs ("LETTERS/OLD/", or "").
    void add_directory(std::string host_dir, std::string dos_dir, std::string entry_prefix);
    // A file of the directory added last, by its host name.
    void add_file(std::string_view name, const archive::FileFacts& facts);
    // The entry of the directory added last, its entry prefix its name.
    void add_directory_entry(const archive::FileFacts& facts);

    size_t count() const override { return files_.size(); }
    bool empty() const { return files_.empty(); }
    const archive::FileFacts& facts(size_t index) const override { return files_[index].facts; }
    std::string host_path(size_t index) const override;
    std::string shown(size_t index) const override;
    std::string entry_name(size_t index) const override;

private:
    struct Directory {
        std::string host_dir;
        std::string dos_dir;
        std::string entry_prefix;
    };
    // A file, or with an empty name the entry of its directory.
    struct File {
        archive::FileFacts facts;
        uint64_t name_start = 0;   // in names_
        uint32_t name_length = 0;
        uint32_t directory = 0;
    };

    std::string_view name_of(const File& file) const { return std::string_view(names_).substr(file.name_start, file.name_length); }

    std::vector<Directory> directories_;
    std::vector<File> files_;
    std::string names_;   // the files' names, one after another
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
    GatheredFiles files;
    std::vector<std::string> notes;        // what was skipped, one line each
    std::vector<std::string> unreadable;   // what is there and could not be read, one line each
};

// The directory a pattern takes its files from; nothing when it is not there.
std::optional<dos::HostName> pattern_directory(const std::string& pattern);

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
// be read, or whose entry name would be longer than an archive holds, is
// named in `unreadable`.
Gathered gather_files(const GatherRequest& request);

}  // namespace reform
