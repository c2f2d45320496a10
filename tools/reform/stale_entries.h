// The earlier entries of an archive that cannot stand beside the files an
// update finds now: where a file has given way to a directory of its name,
// or a directory to a file, the entries of what is gone would take the
// places of the new ones when the archive is restored. So would an entry
// that another writer stored under a name restored to the same file as one
// written now ("./A.DOC" beside "A.DOC", or a second entry of one name),
// and the entry of a name whose file or directory was renamed in letter
// case alone ("proj/" beside "Proj/"), which DOS restores to the new one.
// Every earlier name is taken as the restore takes it: "./X/F.DOC" lies
// below X as "X/F.DOC" does.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/archive/archive_builder.h"
#include "tools/archive/zip_reader.h"
#include "tools/reform/gather.h"

namespace reform {

struct StaleEntry {
    size_t earlier;    // among the earlier archive's entries
    std::string why;   // "NAME is a file now", "NAME is a directory now"
};

// The entries of `earlier` that `plan` keeps (new data replaces none of
// them) and that a file `plan` adds or replaces bars: a file entry restored
// to the file a file written now is restored to, a file entry whose name is
// now a directory on the way of a file added, an entry below a name that
// is now a file added, and an entry whose name is gone from the disk and
// differs only in letter case from a name added. In the order of the
// earlier entries. The earlier entries come first in `plan`, each in its
// own place.
std::vector<StaleEntry> stale_entries(const archive::ZipReader& earlier, const GatheredFiles& files,
                                      const std::vector<archive::PlannedEntry>& plan);

}  // namespace reform
