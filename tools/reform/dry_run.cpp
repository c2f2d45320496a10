// Says what a run of reform would write (see dry_run.h).
#include "tools/reform/dry_run.h"

#include "tools/common/tool_output.h"

namespace reform {

// Zero counts are spelled out too: 2, 0 and 5 give "2 added, 0 replaced, 5 kept".
std::string counts_text(size_t added, size_t replaced, size_t kept) {
    return std::to_string(added) + " added, " + std::to_string(replaced) + " replaced, " + std::to_string(kept) + " kept";
}

// The totals come from change and are not counted from entries, so the caller must keep the two in
// step.
void print_dry_run(const std::vector<archive::PlannedEntry>& entries, const GatheredFiles& files,
                   const PlannedChange& change) {
    // planned.file is used as an index into files only once is_new() holds; other entries get no
    // line.
    for (const archive::PlannedEntry& planned : entries)
        if (planned.is_new())
            tool::print_line((planned.replaces() ? "  would replace " : "  would add ") + files.entry_name(planned.file));
    std::string line = "reform: " + change.shown + (change.exists ? " would be rewritten: " : " would be made: ") +
                       counts_text(change.added, change.replaced, change.kept);
    // With "0 added, 0 replaced" the counts alone would not explain the rewrite.
    if (change.exists && change.added + change.replaced == 0 && change.comment_changes)
        line += " (the base its comment records changes)";
    tool::print_line(line + "; -n: nothing was written");
}

}  // namespace reform
