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
#include <string>
#include <vector>

#include <sys/types.h>

#include "tools/archive/zip_entry.h"
#include "tools/archive/zip_reader.h"
#include "tools/common/progress.h"
#include "tools/host_files/host_file.h"

namespace archive {

// What a build takes of a host file that becomes an entry, as it was
// found when the plan was made; a directory (by its mode) becomes an entry
// without data.
struct FileFacts {
    uint64_t size = 0;
    int64_t mtime = 0;
    mode_t mode = 0;
    uint32_t mtime_ticks = 0;   // 100-ns units within the second of mtime
    int64_t status_changed = 0;   // the inode's change time, in nanoseconds since 1970
    dev_t device = 0;
    ino_t inode = 0;
};

// The host files a build takes new data from, each by its index. A tree of
// a million files is held compactly: the facts of each file, and its names
// made only when they are asked for. Asked from several threads at once.
class SourceFiles {
public:
    virtual ~SourceFiles() = default;
    virtual size_t count() const = 0;
    virtual const FileFacts& facts(size_t index) const = 0;
    virtual std::string host_path(size_t index) const = 0;
    virtual std::string shown(size_t index) const = 0;        // its name in messages
    virtual std::string entry_name(size_t index) const = 0;
};

// The entry of a new file: name, date and time, attributes.
Entry entry_for_file(const std::string& name, const FileFacts& facts);

inline constexpr size_t no_index = SIZE_MAX;

// One entry of the archive to be written, by index: new data from a
// source file, an earlier entry kept, or new data in an earlier entry's
// place. A plan of a million entries holds two numbers for each.
struct PlannedEntry {
    size_t file = no_index;      // among the source files: the new data
    size_t earlier = no_index;   // among the earlier archive's entries: the one kept, or the one new data replaces

    bool is_new() const { return file != no_index; }
    bool replaces() const { return file != no_index && earlier != no_index; }
};

// What a build left out: the files gone before they were read, whose
// earlier entries (if any) stay, and the files that are there and could not
// be read, one line each. The archive written holds every other entry;
// those of the files that changed each time they were read hold them as
// last read.
struct BuildReport {
    std::vector<size_t> gone;             // their places in the plan
    std::vector<std::string> unreadable;
    std::vector<size_t> changing;         // their places in the plan
};

struct BuildSettings {
    int level = 6;                      // 1 fastest to 9 smallest
    unsigned workers = 0;               // 0: as the work calls for, up to one for each CPU this process may run on
    size_t piece_size = size_t{1} << 20;
    tool::Progress* progress = nullptr;       // told of each piece and entry written
};

// Each entry of new data as it was written, by its place in the plan, for
// the report.
using WrittenHook = std::function<void(size_t place, const Entry& written)>;

// What a build writes into and takes from.
struct BuildFiles {
    const SourceFiles& sources;
    const ZipReader* earlier = nullptr;   // the archive kept entries come from
    const host::File& out;
    host::File directory_spool;           // holds the central directory until the end (see ZipWriter)
};

// Writes the planned entries and the comment into `files.out`. A file that
// is gone or cannot be read goes into the report; one that changed since
// the plan found it is read again as it is now, and one that changes each
// time it is read goes into the report too.
BuildReport build_archive(const std::vector<PlannedEntry>& plan, BuildFiles files, const std::string& comment,
                          const BuildSettings& settings, const WrittenHook& written);

// The number of CPUs this process may run on.
unsigned available_cpus();

}  // namespace archive
