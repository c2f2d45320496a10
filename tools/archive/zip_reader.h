// Reads a ZIP archive: the central directory with its entries, and each
// entry's data, stored or deflated, checked against its size and CRC. Reads
// what other writers make too: data descriptors (the central directory has
// the sizes), ZIP64 records and fields, and bytes put before the archive.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tools/archive/bytes.h"
#include "tools/archive/zip_entry.h"
#include "tools/host_files/host_file.h"

struct libdeflate_decompressor;

namespace archive {

using ByteSink = std::function<void(std::span<const uint8_t>)>;

// A decompressor and its buffers, for reading entries whole; one for each
// thread that reads.
class WholeReading {
public:
    WholeReading();
    ~WholeReading();
    WholeReading(const WholeReading&) = delete;
    WholeReading& operator=(const WholeReading&) = delete;

private:
    friend class ZipReader;
    libdeflate_decompressor* decompressor_;
    std::vector<uint8_t> compressed_;
    std::vector<uint8_t> data_;
};

class ZipReader {
public:
    // Opens the archive, reads its central directory and checks each
    // entry's local header against it. `shown` names it in messages.
    // Something that is not a ZIP archive, or is cut short, or whose
    // directory is damaged, is a Failure. An entry whose local header is
    // missing or disagrees with its central one about its name or sizes, or
    // whose bytes overlap another entry's, has its `damage` set: such
    // archives make a few bytes stand for many entries.
    ZipReader(const std::string& host_path, const std::string& shown);

    const std::vector<Entry>& entries() const { return entries_; }
    const std::string& comment() const { return comment_; }
    const host::File& file() const { return file_; }
    const std::string& shown() const { return shown_; }

    // "ARCHIVE: entry NAME is damaged: WHY" for an entry whose damage is set.
    std::string damage_text(const Entry& entry) const;

    // Where the entry's compressed bytes begin; a Failure naming the entry
    // when it is damaged.
    uint64_t data_offset(const Entry& entry) const;

    // Hands the entry's uncompressed bytes to `sink` in pieces, then checks
    // the size and the CRC; any fault is a Failure naming the entry, thrown
    // after the bytes read so far were handed over.
    void extract(const Entry& entry, const ByteSink& sink) const;

    // The entry's uncompressed bytes, read at once into the buffers of
    // `reading` and checked as extract checks them; for entries that fit in
    // memory. Nothing is handed over from an entry that is damaged. The
    // bytes stay valid until `reading` reads the next entry.
    std::span<const uint8_t> extract_whole(const Entry& entry, WholeReading& reading) const;

private:
    struct EndOfDirectory {
        uint64_t entry_count = 0;
        uint64_t directory_offset = 0;   // as recorded
        uint64_t directory_size = 0;
        uint64_t directory_end = 0;      // where the directory really ends
    };
    EndOfDirectory find_end_of_directory();
    void read_directory(const EndOfDirectory& end);
    Entry read_central_header(ByteReader& reader, uint64_t shift);
    // Where an entry's local header and data lie.
    struct Span {
        uint64_t header = 0;
        uint64_t data = 0;
        uint64_t end = 0;
        size_t index = 0;   // in entries_
    };
    void check_local_headers();
    std::string local_header_damage(const Entry& entry, std::vector<uint8_t>& buffer, uint64_t& data) const;
    void mark_overlaps(std::vector<Span>& spans);
    [[noreturn]] void damaged(const std::string& why) const;
    [[noreturn]] void entry_damaged(const Entry& entry, const std::string& why) const;
    void check_readable(const Entry& entry) const;
    void extract_stored(const Entry& entry, uint64_t offset, const ByteSink& sink, uint32_t& crc) const;
    void extract_deflated(const Entry& entry, uint64_t offset, const ByteSink& sink, uint32_t& crc) const;

    host::File file_;
    std::string shown_;
    uint64_t size_ = 0;
    uint64_t directory_start_ = 0;
    std::vector<Entry> entries_;
    std::string comment_;
    std::vector<std::pair<uint64_t, uint64_t>> data_starts_;   // local header offset, data offset; sorted
};

// The CRC-32 of ZIP entries, continued from `crc` (0 to start).
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);
// The CRC of two pieces joined, from the CRCs of each and the second's length.
uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length);

}  // namespace archive
