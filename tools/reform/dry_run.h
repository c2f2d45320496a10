// reform -n: what a run would do to its archive, said and not done.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/archive/archive_builder.h"
#include "tools/reform/gather.h"

namespace reform {

// What the run's plan comes to.
struct PlannedChange {
    std::string shown;           // the archive in messages
    bool exists = false;         // there is an earlier archive
    bool comment_changes = false;
    size_t added = 0;
    size_t replaced = 0;
    size_t kept = 0;
};

// "N added, N replaced, N kept": what a run writes, and what -n says it would.
std::string counts_text(size_t added, size_t replaced, size_t kept);

// One line for each entry the run would add ("  would add NAME") or
// replace ("  would replace NAME"), in the order a run writes them, then
// whether it would make or rewrite the archive, with its counts.
void print_dry_run(const std::vector<archive::PlannedEntry>& entries, const GatheredFiles& files,
                   const PlannedChange& change);

}  // namespace reform
