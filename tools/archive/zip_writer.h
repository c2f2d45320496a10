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

// A file without a name beside `archive_host_path` (or, where the file
// system makes none, one whose name is gone as soon as it is made) for the
// central directory while the archive is written; `tag` is the writer's
// temporary files', `shown` names the archive in messages.
host::File make_directory_spool(const std::string& archive_host_path, const std::string& tag, const std::string& shown);

// The central directory of an archive of a million entries would hold a
// record of each in memory until the end: each entry's central header goes
// instead to `directory_spool` as soon as the entry is whole, and finish
// copies them after the last entry.
class ZipWriter {
public:
    // Writes into `out` from its start.
    ZipWriter(const host::File& out, host::File directory_spool);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Copies an entry's compressed bytes from another archive unchanged,
    // with its data descriptor when it has one.
    void copy_entry(Entry entry, const host::File& source, uint64_t data_offset);
    // Copies entries that lie one after another in another archive, from
    // `start` (the first one's local header) to `end` (the last one's data
    // end), local headers and all, as they are: one copy for all of them.
    // Where `start` lies in this archive; add_copied then records each.
    uint64_t copy_run(const host::File& source, uint64_t start, uint64_t end);
    // The central header of an entry that copy_run copied, whose local
    // header now lies at `local_header_offset`.
    void add_copied(Entry entry, uint64_t local_header_offset);

    // An entry whose data is written piece by piece. Its local header goes
    // down first with the sizes not yet known and is filled in by
    // end_entry; `zip64` reserves room for sizes of 4 GiB and more.
    void begin_entry(Entry entry, bool zip64);
    void write_data(std::span<const uint8_t> bytes);
    void end_entry(uint32_t crc, uint64_t compressed_size, uint64_t uncompressed_size);
    // Takes back the entry begun and not ended, its header and data: the
    // next entry is written where it began.
    void abandon_entry();
    // The entry last begun, as end_entry left it.
    const Entry& last_entry() const { return open_; }

    // The central directory and the end records; then the archive is whole.
    void finish(const std::string& comment);

private:
    void put(std::span<const uint8_t> bytes);
    void flush();
    void add_central_header(const Entry& entry);
    void flush_directory();
    // Appends bytes of another file; a Failure `what_if_short` when it ends first.
    void copy_bytes(const host::File& source, uint64_t offset, uint64_t length, const std::string& what_if_short);
    // The two ways of copy_bytes, each moving `in_offset` and `left` on by
    // what it copied.
    void copy_in_kernel(const host::File& source, uint64_t& in_offset, uint64_t& left);
    void copy_through_buffer(const host::File& source, uint64_t& in_offset, uint64_t& left,
                             const std::string& what_if_short);
    // Has what is written handed to the disk every few MiB, so that putting
    // the archive in place (which makes journaling file systems write out
    // the rest at once) finds little left.
    void start_writeback();

    const host::File& out_;
    bool copies_on_server_;   // a network file system's: every copy is left to copy_file_range
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> copy_buffer_;   // what copy_bytes reads and writes through, once it needs one
    uint64_t position_ = 0;
    std::unique_ptr<BackgroundWriteback> writeback_;
    host::File directory_spool_;
    std::vector<uint8_t> directory_buffer_;   // central headers not yet in the spool
    uint64_t directory_size_ = 0;             // the central headers' bytes, spooled and buffered
    uint64_t entry_count_ = 0;
    Entry open_;                 // the entry last begun
    bool open_zip64_ = false;    // ...with room for ZIP64 sizes in its local header
    bool cut_at_finish_ = false;   // bytes taken back lie in the file, beyond what finish leaves
};

// Whether an entry of this many bytes needs ZIP64 sizes in its local
// header, with room for the growth that compression can bring.
bool may_need_zip64(uint64_t uncompressed_size);

}  // namespace archive
