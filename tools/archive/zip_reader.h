// Reads a ZIP archive: the central directory with its entries, and each
// entry's data, stored or deflated, checked against its size and CRC. Reads
// what other writers make too: data descriptors (the central directory has
// the sizes), ZIP64 records and fields, and bytes put before the archive.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

class DirectoryWindow;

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

    // Checks the archive as opening it does, its central directory and each
    // entry's local header against it, but keeps no entry: what a writer
    // checks of an archive just written, in little memory whatever its
    // size. The number of entries; a Failure that names the first damage.
    // Overlapping entries are not looked for.
    static uint64_t check_layout(const std::string& host_path, const std::string& shown);
    static uint64_t check_layout(host::File file, const std::string& shown);

    // The entries in the order of the central directory. Each is made
    // afresh from the reader's compact records when asked for, so that an
    // archive of millions of entries is held in a few dozen bytes an entry.
    size_t entry_count() const { return stored_.size(); }
    Entry entry(size_t index) const;
    // The entry's name, in view as long as the reader lives.
    std::string_view entry_name(size_t index) const { return name_of(stored_[index]); }
    uint64_t uncompressed_size(size_t index) const { return stored_[index].uncompressed_size; }
    uint16_t version_made_by(size_t index) const { return stored_[index].version_made_by; }
    // What a copy of the entry writes at the least: its local header as it
    // lies here (or, when a data descriptor follows, which makes a copy
    // write the header anew, the header's fixed part and name), then its
    // compressed bytes.
    uint64_t least_copy_length(size_t index) const;
    // The entries as a range, each made when reached and handed over by
    // value: what is to outlive it (a view of its name) is taken from a copy.
    class EntryList;
    EntryList entries() const;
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
        bool count_is_16_bits = true;    // no ZIP64 end record gave the count
    };
    // An entry's fields that every entry has, packed; its name lies in
    // names_. Rare: comment, other writers' extra fields or damage, kept in
    // rare_ for the few entries that have them.
    struct Stored {
        uint64_t compressed_size = 0;
        uint64_t uncompressed_size = 0;
        uint64_t local_header_offset = 0;
        uint64_t name_at = 0;
        uint32_t crc = 0;
        uint32_t external_attributes = 0;
        uint32_t header_length = 0;   // of the local header, name and extra fields; 0 when it was not found
        int32_t mtime = 0;
        uint16_t version_made_by = 0;
        uint16_t flags = 0;
        uint16_t method = 0;
        uint16_t time = 0;
        uint16_t date = 0;
        uint16_t internal_attributes = 0;
        uint16_t name_length = 0;
        bool has_mtime = false;
        bool has_ticks = false;
        bool rare = false;
        bool has_status_changed = false;
        uint32_t mtime_ticks = 0;
        int64_t status_changed = 0;
    };
    struct Rare {
        std::string comment;
        std::vector<uint8_t> other_extra_fields;
        std::string damage;
    };

    // Whether the entries read are kept, or checked a batch at a time and
    // let go.
    enum class Keeping { every_entry, none };

    ZipReader(host::File file, const std::string& shown);
    EndOfDirectory find_end_of_directory();
    uint64_t read_directory(const EndOfDirectory& end, Keeping keeping);
    void read_entry(DirectoryWindow& window, uint64_t shift, Keeping keeping);
    void read_central_header(DirectoryWindow& window, uint64_t shift);
    void read_headers_beyond_the_count(DirectoryWindow& window, uint64_t shift, Keeping keeping);
    void check_and_let_go_of_the_batch();
    std::string_view name_of(const Stored& stored) const { return {names_.data() + stored.name_at, stored.name_length}; }
    Rare& rare(size_t index);
    void check_local_headers();
    std::string local_header_damage(Stored& stored, std::vector<uint8_t>& buffer) const;
    void mark_overlaps();
    void mark_damaged(size_t index, const std::string& why);
    [[noreturn]] void damaged(const std::string& why) const;
    [[noreturn]] void entry_damaged(const Entry& entry, const std::string& why) const;
    [[noreturn]] void stored_entry_damaged(const Stored& stored, const std::string& why) const;
    void check_readable(const Entry& entry) const;
    void extract_stored(const Entry& entry, uint64_t offset, const ByteSink& sink, uint32_t& crc) const;
    void extract_deflated(const Entry& entry, uint64_t offset, const ByteSink& sink, uint32_t& crc) const;

    host::File file_;
    std::string shown_;
    uint64_t size_ = 0;
    uint64_t directory_start_ = 0;
    std::vector<Stored> stored_;
    uint64_t read_ = 0;   // central headers read, kept or not
    std::string names_;
    std::unordered_map<uint32_t, Rare> rare_;   // by index in stored_
    std::string comment_;
    // The entries whose local header was found, by its offset (then by
    // index): where an entry's data begins is looked up by its offset.
    std::vector<uint32_t> by_header_;
};

class ZipReader::EntryList {
public:
    class Iterator {
    public:
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const ZipReader* reader, size_t index) : reader_(reader), index_(index) {}
        Entry operator*() const { return reader_->entry(index_); }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        const ZipReader* reader_ = nullptr;
        size_t index_ = 0;
    };

    explicit EntryList(const ZipReader& reader) : reader_(&reader) {}
    size_t size() const { return reader_->entry_count(); }
    bool empty() const { return size() == 0; }
    Entry operator[](size_t index) const { return reader_->entry(index); }
    Entry back() const { return reader_->entry(size() - 1); }
    Iterator begin() const { return {reader_, 0}; }
    Iterator end() const { return {reader_, size()}; }

private:
    const ZipReader* reader_;
};

inline ZipReader::EntryList ZipReader::entries() const { return EntryList(*this); }

// The CRC-32 of ZIP entries, continued from `crc` (0 to start).
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);
// The CRC of two pieces joined, from the CRCs of each and the second's length.
uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length);

}  // namespace archive
