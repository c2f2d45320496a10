// Deleting the work files of one run: those a run made, not older files of
// the same name pattern that a person keeps in the directory.
#include "runtime/script.h"

namespace {

// Packed dates and times compare in chronological order, date first.
bool older_than(const dos::FindRecord& record, dos::FileStamp since) {
    if (record.date != since.date) return record.date < since.date;
    return record.time < since.time;
}

}  // namespace

void delete_files_since(ScriptContext& ctx, Text pattern, dos::FileStamp since) {
    for (bool found = find_first(ctx, pattern); found; found = find_next(ctx)) {
        if (!older_than(ctx.find.record, since)) dos::delete_file(found_name(ctx));
    }
}
