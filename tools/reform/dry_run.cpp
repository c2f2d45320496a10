// Says what a run of reform would write (see dry_run.h).
#include "tools/reform/dry_run.h"

#include "tools/common/tool_output.h"

namespace reform {

void print_dry_run(const std::vector<archive::PlannedEntry>& entries, const GatheredFiles& files,
                   const PlannedChange& change) {
    for (const archive::PlannedEntry& planned : entries)
        if (planned.is_new())
            tool::print_line((planned.replaces() ? "  would replace " : "  would add ") + files.entry_name(planned.file));
    std::string counts = std::to_string(change.added) + " added, " + std::to_string(change.replaced) + " replaced, " +
                         std::to_string(change.kept) + " kept";
    std::string line = "reform: " + change.shown + (change.exists ? " would be rewritten: " : " would be made: ") + counts;
    if (change.exists && change.added + change.replaced == 0 && change.comment_changes)
        line += " (the base its comment records changes)";
    tool::print_line(line + "; -n: nothing was written");
}

}  // namespace reform
