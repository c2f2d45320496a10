// Builds an archive from a plan: entries kept from the earlier archive are
// copied as they are, compressed bytes and all; new ones are read from
// their files and compressed on all CPUs at once. Every file is cut into
// pieces of a bounded size and the pieces are compressed as independent
// jobs, a bounded amount ahead of the writer, so memory stays bounded
// whatever the size of a file. The archive is written in plan order and is
// the same byte for byte whatever the number of workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tools/archive/zip_entry.h"
#include "tools/archive/zip_reader.h"
#include "tools/common/progress.h"
#include "tools/host_files/host_file.h"

namespace archive {

// A host file that becomes an entry, as it was found when the plan was made;
// a directory (by its mode) becomes an entry without data.
struct SourceFile {
    std::string host_path;
    std::string shown;       // its name in messages
    uint64_t size = 0;
    int64_t mtime = 0;
    mode_t mode = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// The entry of a new file: name, date and time, attributes.
Entry entry_for_file(const std::string& name, const SourceFile& source);

struct PlannedEntry {
    Entry entry;                        // for a kept entry: the earlier archive's, as read
    std::optional<SourceFile> source;   // new data; without it, the entry is kept
    std::optional<uint32_t> replaced;   // the index of the earlier archive's entry that new data takes the place of
};

// What a build left out: the files gone before they were read, whose
// earlier entries (if any) stay, and the files that are there and could not
// be read, one line each. The archive written holds every other entry.
struct BuildReport {
    std::vector<size_t> gone;             // their places in the plan
    std::vector<std::string> unreadable;
};

struct BuildSettings {
    int level = 6;                      // 1 fastest to 9 smallest
    unsigned workers = 0;               // 0: as the work calls for, up to one for each CPU this process may run on
    size_t piece_size = size_t{1} << 20;
    tool::Progress* progress = nullptr;       // told of each piece and entry written
};

// The entries as they were written, for the report.
using WrittenHook = std::function<void(const PlannedEntry& planned, const Entry& written)>;

// Writes the planned entries and the comment into `out`. `earlier` is the
// archive kept entries come from. A file that is gone or cannot be read
// goes into the report; one that shrinks or is replaced while it is read is
// a Failure naming it.
BuildReport build_archive(const std::vector<PlannedEntry>& plan, const ZipReader* earlier, const host::File& out,
                   const std::string& comment, const BuildSettings& settings, const WrittenHook& written);

// The number of CPUs this process may run on.
unsigned available_cpus();

}  // namespace archive
