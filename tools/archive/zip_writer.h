// Writes a ZIP archive front to back into one host file: each entry's
// local header and data, then the central directory and the end records,
// with ZIP64 records and fields wherever a size, an offset or a count needs
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tools/archive/zip_entry.h"
#include "tools/host_files/host_file.h"

namespace archive {

class BackgroundWriteback;

class ZipWriter {
public:
    // Writes into `out` from its start.
    explicit ZipWriter(const host::File& out);
    // Room for the records of this many entries, so that the list of them
    // never holds twice what it needs while it grows.
    void reserve(size_t entries) { entries_.reserve(entries); }
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Copies an entry's compressed bytes from another archive unchanged,
    // with its data descriptor when it has one.
    void copy_entry(Entry entry, const host::File& source, uint64_t data_offset);
    // Copies entries that lie one after another in another archive, from
    // `start` (the first one's local header) to `end` (the last one's data
    // end), local headers and all, as they are: one copy for all of them.
    void copy_run(std::vector<Entry> run, const host::File& source, uint64_t start, uint64_t end);

    // An entry whose data is written piece by piece. Its local header goes
    // down first with the sizes not yet known and is filled in by
    // end_entry; `zip64` reserves room for sizes of 4 GiB and more.
    void begin_entry(Entry entry, bool zip64);
    void write_data(std::span<const uint8_t> bytes);
    void end_entry(uint32_t crc, uint64_t compressed_size, uint64_t uncompressed_size);
    // Takes back the entry begun and not ended, its header and data: the
    // next entry is written where it began.
    void abandon_entry();

    // The central directory and the end records; then the archive is whole.
    void finish(const std::string& comment);

    const std::vector<Entry>& entries() const { return entries_; }

private:
    void put(std::span<const uint8_t> bytes);
    void flush();
    // Appends bytes of another file; a Failure `what_if_short` when it ends first.
    void copy_bytes(const host::File& source, uint64_t offset, uint64_t length, const std::string& what_if_short);
    // Has what is written handed to the disk every few MiB, so that putting
    // the archive in place (which makes journaling file systems write out
    // the rest at once) finds little left.
    void start_writeback();

    const host::File& out_;
    std::vector<uint8_t> buffer_;
    uint64_t position_ = 0;
    std::unique_ptr<BackgroundWriteback> writeback_;
    std::vector<Entry> entries_;
    bool open_zip64_ = false;   // the entry begun and not yet ended
    bool cut_at_finish_ = false;   // bytes taken back lie in the file, beyond what finish leaves
};

// Whether an entry of this many bytes needs ZIP64 sizes in its local
// header, with room for the growth that compression can bring.
bool may_need_zip64(uint64_t uncompressed_size);

}  // namespace archive
