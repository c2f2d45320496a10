// Says what a run of reform would write (see dry_run.h).
#include "tools/reform/dry_run.h"

#include "tools/common/tool_output.h"

namespace reform {

void print_dry_run(const std::vector<archive::PlannedEntry>& entries, const std::vector<bool>& replacing,
                   const PlannedChange& change) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].source) tool::print_line((replacing[i] ? "  would replace " : "  would add ") + entries[i].entry.name);
    std::string counts = std::to_string(change.added) + " added, " + std::to_string(change.replaced) + " replaced, " +
                         std::to_string(change.kept) + " kept";
    std::string line = "reform: " + change.shown + (change.exists ? " would be rewritten: " : " would be made: ") + counts;
    if (change.exists && change.added + change.replaced == 0 && change.comment_changes)
        line += " (the base its comment records changes)";
    tool::print_line(line + "; -n: nothing was written");
}

}  // namespace reform
