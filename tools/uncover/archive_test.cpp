// Tests every entry of an archive (see archive_test.h).
#include "tools/uncover/archive_test.h"

#include <cstdint>
#include <string>

#include "tools/archive/archive_builder.h"
#include "tools/common/failure.h"
#include "tools/common/progress.h"
#include "tools/common/tool_output.h"
#include "tools/uncover/entry_checks.h"

namespace uncover {

namespace {

// The verdict travels in a Finding from test_entry to the callback in test_archive that counts the
// damaged.
enum Verdict : unsigned { whole, damaged };

// Reads the entry as a restore would, checking its size and CRC, and
// keeps nothing of its bytes.
Finding test_entry(const archive::ZipReader& reader, const archive::Entry& entry, CheckBuffers& buffers, size_t limit) {
    // Damage already noted in the entry is reported without reading any of its data.
    if (!entry.damage.empty()) return {damaged, {}, reader.damage_text(entry)};
    try {
        // An entry that read_whole accepts goes into the worker's reused buffer; another comes in
        // pieces, which are dropped, with a check for an interruption at each.
        if (read_whole(entry, limit))
            reader.extract_whole(entry, buffers.whole);
        else
            reader.extract(entry, [&](std::span<const uint8_t>) { buffers.stop_if_asked(); });
    } catch (const tool::Failure& failure) {
        // Only a tool::Failure becomes a finding, so one bad entry does not end the test; other
        // exceptions pass through.
        return {damaged, {}, failure.what()};
    }
    return {whole, {}, {}};
}

}  // namespace

int test_archive(const archive::ZipReader& reader, Interruption& interruption) {
    const auto& entries = reader.entries();
    uint64_t bytes = 0;
    for (const archive::Entry& entry : entries) bytes += entry.uncompressed_size;
    unsigned workers = archive::available_cpus();
    size_t limit = whole_entry_limit(workers);
    tool::Progress progress("uncover", entries.size(), bytes);
    size_t damaged_count = 0;
    bool finished = check_in_parallel(
        entries.size(), workers,
        [&](size_t item, CheckBuffers& buffers) { return test_entry(reader, entries[item], buffers, limit); },
        [&](size_t item, Finding& finding) {
            // A failure text counts as damage even beside the verdict whole.
            if (finding.verdict != whole || !finding.failure.empty()) {
                progress.clear();
                tool::print_failure("uncover", finding.failure);
                ++damaged_count;
            }
            // Damaged entries advance by their stated size too, so the progress adds up to the
            // total computed above.
            progress.advance(1, entries[item].uncompressed_size);
        },
        interruption);
    progress.finish();
    // An interrupted test gives check_found even if no damage was met, and prints no summary.
    if (!finished) {
        tool::print_failure("uncover", "interrupted: " + reader.shown() + " was not tested to its end");
        return check_found;
    }
    // Three entries of 400 bytes with one damaged give "3 entries, 1200 bytes, 1 damaged".
    std::string summary = reader.shown() + ": " + std::to_string(entries.size()) +
                          (entries.size() == 1 ? " entry, " : " entries, ") + std::to_string(bytes) + " bytes, ";
    summary += damaged_count == 0 ? "all whole" : std::to_string(damaged_count) + " damaged";
    tool::print_line("uncover: " + summary);
    return damaged_count == 0 ? check_clean : check_found;
}

}  // namespace uncover
