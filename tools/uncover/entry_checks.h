// Checks of many entries of an archive on all CPUs at once, for the checks
// that write nothing (uncover -t, uncover -c): each worker takes the next
// item, reads what it needs with buffers of its own, and leaves a finding;
// the calling thread takes the findings in the order of the items as they
// come, so that what is printed keeps the order of the entries whatever
// the number of workers. Workers run at most a bounded number of items
// ahead of the first finding not yet taken, so memory stays bounded
// however many entries the archive holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/archive/zip_reader.h"
#include "tools/host_files/host_file.h"
#include "tools/uncover/interruption.h"

namespace uncover {

// The exit codes of the checks: nothing found; something damaged or
// different; the check could not be made.
inline constexpr int check_clean = 0;
inline constexpr int check_found = 1;
inline constexpr int check_failed = 2;

// Thrown where a check stops because a signal ended the checks.
struct Stopped {};

// A worker's own buffers: a decompressor for entries read whole, and room
// for the bytes of a file they are compared with.
struct CheckBuffers {
    archive::WholeReading whole;
    std::vector<uint8_t> file_bytes;
    const std::atomic<bool>* stopping = nullptr;

    // For the pieces of an entry read as a stream, so that a long one does
    // not hold up the end once a signal came.
    void stop_if_asked() const {
        if (stopping && stopping->load(std::memory_order_relaxed)) throw Stopped{};
    }
};

// What checking one item found. `verdict` is the caller's to count by;
// `line` is for standard output and `failure` for standard error, each
// empty when there is nothing to say.
struct Finding {
    unsigned verdict = 0;
    std::string line;
    std::string failure;
};

using ItemCheck = std::function<Finding(size_t item, CheckBuffers& buffers)>;
using FindingTaker = std::function<void(size_t item, Finding& finding)>;

// Runs `check` for the items 0 to count - 1 on `workers` threads and hands
// each finding to `take` on the calling thread, in the order of the items.
// A check that throws gives a finding whose failure is what it threw.
// False when a signal ended the checks early: the items not yet taken are
// then never handed over.
bool check_in_parallel(size_t count, unsigned workers, const ItemCheck& check, const FindingTaker& take,
                       Interruption& interruption);

// The size up to which a worker reads an entry whole: as for a restore, all
// workers' buffers stay within a fixed budget.
size_t whole_entry_limit(unsigned workers);

// Whether the entry is read whole with this limit, else as a stream.
inline bool read_whole(const archive::Entry& entry, size_t limit) {
    return entry.uncompressed_size <= limit && entry.compressed_size <= limit;
}

// Whether `file` holds exactly the entry's bytes: the entry read whole
// within `limit` into `whole`, else piece by piece up to the first piece
// that differs, `between_pieces` called before each. `file_bytes` is room
// for the file's bytes.
bool holds_entry_bytes(const archive::ZipReader& reader, const archive::Entry& entry, const host::File& file,
                       size_t limit, archive::WholeReading& whole, std::vector<uint8_t>& file_bytes,
                       const std::function<void()>& between_pieces);

}  // namespace uncover
