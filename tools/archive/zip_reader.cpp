// Reads a ZIP archive's central directory and checks each entry's data
// against its headers, size and CRC.
#include "tools/archive/zip_reader.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include <libdeflate.h>
#include <zlib.h>

#include "tools/archive/entry_path.h"
#include "tools/common/failure.h"
#include "tools/common/tool_output.h"

namespace archive {

namespace {

constexpr size_t chunk_size = 256 * 1024;
// The end record sits within the last 22 bytes plus the longest comment.
constexpr uint64_t end_search_span = end_record_size + max16;

// The modification time of NTFS times in the form the writer puts them
// down (ntfs_times_field); nothing for any other form, which an entry
// keeps as it stands. The field is taken by value: the caller's stays unread.
std::optional<uint64_t> ntfs_times_as_written(ByteReader field) {
    if (field.remaining() != 32 || field.u32() != 0 || field.u16() != 1 || field.u16() != 24) return std::nullopt;
    uint64_t modified = field.u64();
    if (field.u64() != modified || field.u64() != modified) return std::nullopt;
    return modified;
}

// The modification time of NTFS times in any form another writer puts
// them down: the attribute of tag 1 holds it, then the access and the
// creation time. The field is taken by value, as above.
std::optional<uint64_t> ntfs_modification_time(ByteReader field) {
    field.u32();   // reserved
    while (field.remaining() >= 4) {
        uint16_t tag = field.u16();
        ByteReader attribute(field.raw(field.u16()));
        if (tag == 1 && attribute.remaining() >= 8 && !field.short_read()) return attribute.u64();
    }
    return std::nullopt;
}

// An extra field as it stands in the extra block: its tag, its length and
// its bytes, for an entry that keeps it unread.
std::vector<uint8_t> field_as_stored(uint16_t tag, ByteReader field) {
    ByteWriter kept;
    kept.u16(tag);
    kept.u16(static_cast<uint16_t>(field.remaining()));
    kept.raw(field.raw(field.remaining()));
    return std::move(kept.bytes());
}

// The part of a second of an NTFS modification time, when it agrees with
// the extended timestamp `mtime` on the second.
std::optional<uint32_t> ticks_within(int64_t mtime, uint64_t modified) {
    if (static_cast<int64_t>(modified / ticks_per_second) - ntfs_epoch_offset != mtime) return std::nullopt;
    return static_cast<uint32_t>(modified % ticks_per_second);
}

// The seconds since 1970 of an NTFS time, when an extended timestamp can
// hold them.
std::optional<int32_t> timestamp_seconds_of(uint64_t modified) {
    const int64_t seconds = static_cast<int64_t>(modified / ticks_per_second) - ntfs_epoch_offset;
    if (seconds < std::numeric_limits<int32_t>::min() || seconds > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(seconds);
}

// The extended timestamp holds 32 bits, which some writers put down signed
// (a time past 2038 then reads as one before 1970) and others unsigned: of
// the two readings, the one nearer to the entry's DOS stamp. The first DOS
// moment stands for every moment before it too: a time before 1970 has
// that stamp however long before it lies, and one past 2038 never has.
int64_t timestamp_near_stamp(int32_t stored, DosStamp stamp) {
    if (stored >= 0) return stored;
    const int64_t as_signed = stored;
    if (stamp.packed() == dos::pack_stamp({}).packed()) return as_signed;
    const int64_t as_unsigned = static_cast<int64_t>(static_cast<uint32_t>(stored));
    const int64_t dos = unix_time_of(stamp);
    return std::llabs(as_unsigned - dos) < std::llabs(as_signed - dos) ? as_unsigned : as_signed;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length) {
    return static_cast<uint32_t>(crc32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}

ZipReader::ZipReader(host::File file, const std::string& shown) : file_(std::move(file)), shown_(shown) {
    size_ = file_.size();
}

ZipReader::ZipReader(const std::string& host_path, const std::string& shown)
    : ZipReader(host::File::open_read(host_path, shown), shown) {
    read_directory(find_end_of_directory(), Keeping::every_entry);
    check_local_headers();
}

uint64_t ZipReader::check_layout(const std::string& host_path, const std::string& shown) {
    return check_layout(host::File::open_read(host_path, shown), shown);
}

uint64_t ZipReader::check_layout(host::File file, const std::string& shown) {
    ZipReader reader(std::move(file), shown);
    return reader.read_directory(reader.find_end_of_directory(), Keeping::none);
}

void ZipReader::damaged(const std::string& why) const { throw tool::Failure(shown_ + " is damaged: " + why); }

void ZipReader::entry_damaged(const Entry& entry, const std::string& why) const {
    throw tool::Failure(shown_ + ": entry " + tool::shown_name(entry.name) + " is damaged: " + why);
}

void ZipReader::stored_entry_damaged(const Stored& stored, const std::string& why) const {
    throw tool::Failure(shown_ + ": entry " + tool::shown_name(std::string(name_of(stored))) + " is damaged: " + why);
}

std::string ZipReader::damage_text(const Entry& entry) const {
    return shown_ + ": entry " + tool::shown_name(entry.name) + " is damaged: " + entry.damage;
}

ZipReader::EndOfDirectory ZipReader::find_end_of_directory() {
    uint64_t span = std::min(size_, end_search_span);
    std::vector<uint8_t> tail(span);
    file_.read_exact_at(size_ - span, tail, "cannot read " + shown_);

    // The last end record whose comment fits in the file is the one.
    std::optional<size_t> found;
    for (size_t p = span >= end_record_size ? span - end_record_size + 1 : 0; p-- > 0;) {
        ByteReader probe{std::span(tail).subspan(p)};
        if (probe.u32() != end_record_signature) continue;
        probe.skip(16);
        if (p + end_record_size + probe.u16() <= span) {
            found = p;
            break;
        }
    }
    if (!found) throw tool::Failure(shown_ + " is not a ZIP archive, or it is cut short");

    uint64_t end_position = size_ - span + *found;
    ByteReader record{std::span(tail).subspan(*found)};
    record.skip(4);
    uint16_t disk = record.u16();
    uint16_t directory_disk = record.u16();
    record.skip(2);
    EndOfDirectory end;
    end.entry_count = record.u16();
    end.directory_size = record.u32();
    end.directory_offset = record.u32();
    comment_ = record.text(record.u16());
    if (disk != 0 || directory_disk != 0) throw tool::Failure(shown_ + " spans several disks, which is not read here");
    end.directory_end = end_position;

    // A ZIP64 locator right before the end record leads to the ZIP64 end record.
    if (end_position >= zip64_locator_size + zip64_end_record_size) {
        uint8_t locator_bytes[zip64_locator_size];
        file_.read_exact_at(end_position - zip64_locator_size, locator_bytes, "cannot read " + shown_);
        ByteReader locator(locator_bytes);
        if (locator.u32() == zip64_locator_signature) {
            locator.skip(4);
            uint64_t recorded = locator.u64();
            uint64_t expected = end_position - zip64_locator_size - zip64_end_record_size;
            uint8_t record64_bytes[zip64_end_record_size];
            auto read_record = [&](uint64_t at) {
                return at + zip64_end_record_size <= size_ && file_.read_at(at, record64_bytes) == sizeof record64_bytes &&
                       ByteReader(record64_bytes).u32() == zip64_end_record_signature;
            };
            uint64_t at = read_record(recorded) ? recorded : expected;
            if (!read_record(at)) damaged("its ZIP64 end record is missing");
            ByteReader record64(record64_bytes);
            record64.skip(16);
            if (record64.u32() != 0 || record64.u32() != 0)
                throw tool::Failure(shown_ + " spans several disks, which is not read here");
            record64.skip(8);
            end.entry_count = record64.u64();
            end.directory_size = record64.u64();
            end.directory_offset = record64.u64();
            end.directory_end = at;
            end.count_is_16_bits = false;
        }
    }
    return end;
}

// Reads the central directory a window at a time, so that it is never held
// whole: a header is handed over in view until the next one is asked for.
class DirectoryWindow {
public:
    DirectoryWindow(const host::File& file, uint64_t start, uint64_t size, std::string cut_short)
        : file_(file), next_(start), end_(start + size), cut_short_(std::move(cut_short)) {}

    // Whether the next bytes of the directory are `signature`; reads nothing.
    bool next_is(uint32_t signature) {
        if (filled_ - position_ < 4) refill(4);
        return filled_ - position_ >= 4 && ByteReader(std::span<const uint8_t>(buffer_).subspan(position_, 4)).u32() == signature;
    }

    // The next `count` bytes; fewer where the directory ends first.
    std::span<const uint8_t> next(size_t count) {
        if (filled_ - position_ < count) refill(count);
        size_t given = std::min(count, filled_ - position_);
        auto bytes = std::span<const uint8_t>(buffer_).subspan(position_, given);
        position_ += given;
        return bytes;
    }

private:
    static constexpr size_t window_size = 1 << 20;

    void refill(size_t count) {
        size_t kept = filled_ - position_;
        if (position_ != 0)
            std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(position_), buffer_.begin() + static_cast<std::ptrdiff_t>(filled_),
                      buffer_.begin());
        buffer_.resize(std::max({buffer_.size(), window_size, count}));
        size_t room = static_cast<size_t>(std::min<uint64_t>(buffer_.size() - kept, end_ - next_));
        file_.read_exact_at(next_, std::span(buffer_).subspan(kept, room), cut_short_);
        next_ += room;
        position_ = 0;
        filled_ = kept + room;
    }

    const host::File& file_;
    uint64_t next_;
    uint64_t end_;
    std::string cut_short_;
    std::vector<uint8_t> buffer_;
    size_t position_ = 0;
    size_t filled_ = 0;
};

uint64_t ZipReader::read_directory(const EndOfDirectory& end, Keeping keeping) {
    if (end.directory_size > end.directory_end) damaged("its central directory is cut short");
    directory_start_ = end.directory_end - end.directory_size;
    // Bytes put before the archive (a self-extracting stub) shift every offset alike.
    if (directory_start_ < end.directory_offset) damaged("its central directory lies outside the file");
    uint64_t shift = directory_start_ - end.directory_offset;

    // Each central header takes at least 46 bytes, which bounds a forged count.
    if (end.entry_count > end.directory_size / central_header_size) damaged("its central directory is cut short");
    if (end.entry_count > std::numeric_limits<uint32_t>::max())
        throw tool::Failure(shown_ + " holds more entries than are read here");
    if (keeping == Keeping::every_entry) {
        stored_.reserve(static_cast<size_t>(end.entry_count));
        // The names take what the fixed fields leave of the directory, at
        // most, and no name is longer than 65535 bytes.
        names_.reserve(static_cast<size_t>(
            std::min(end.directory_size - end.entry_count * central_header_size, end.entry_count * max16)));
    }
    DirectoryWindow window(file_, directory_start_, end.directory_size, shown_ + " is damaged: its central directory is cut short");
    for (uint64_t i = 0; i < end.entry_count; ++i) read_entry(window, shift, keeping);
    if (end.count_is_16_bits) read_headers_beyond_the_count(window, shift, keeping);
    if (keeping == Keeping::none) check_and_let_go_of_the_batch();
    return read_;
}

void ZipReader::read_entry(DirectoryWindow& window, uint64_t shift, Keeping keeping) {
    read_central_header(window, shift);
    ++read_;
    constexpr size_t batch = 4096;
    if (keeping == Keeping::none && stored_.size() == batch) check_and_let_go_of_the_batch();
}

void ZipReader::check_and_let_go_of_the_batch() {
    std::vector<uint8_t> buffer;
    for (Stored& stored : stored_) {
        std::string damage = local_header_damage(stored, buffer);
        if (!damage.empty()) stored_entry_damaged(stored, damage);
    }
    stored_.clear();
    names_.clear();
    rare_.clear();
}

// A writer without ZIP64 records keeps only the low 16 bits of a count
// above 65535 in the end record: 70,000 entries read as 4,464. Where more
// central headers follow the counted ones, they are the entries the count
// wrapped past, 65,536 at a time; taking the count as it stands would
// leave them out without a word.
void ZipReader::read_headers_beyond_the_count(DirectoryWindow& window, uint64_t shift, Keeping keeping) {
    while (window.next_is(central_header_signature))
        for (uint32_t i = 0; i <= max16; ++i) read_entry(window, shift, keeping);
}

void ZipReader::read_central_header(DirectoryWindow& window, uint64_t shift) {
    ByteReader reader(window.next(central_header_size));
    if (reader.u32() != central_header_signature) damaged("its central directory is not where its end record says");
    Stored stored;
    stored.version_made_by = reader.u16();
    reader.skip(2);   // version needed
    stored.flags = reader.u16();
    stored.method = reader.u16();
    stored.time = reader.u16();
    stored.date = reader.u16();
    stored.crc = reader.u32();
    stored.compressed_size = reader.u32();
    stored.uncompressed_size = reader.u32();
    uint16_t name_length = reader.u16();
    uint16_t extra_length = reader.u16();
    uint16_t comment_length = reader.u16();
    uint16_t start_disk = reader.u16();
    stored.internal_attributes = reader.u16();
    stored.external_attributes = reader.u32();
    stored.local_header_offset = reader.u32();
    size_t variable_length = size_t{name_length} + extra_length + comment_length;
    ByteReader variable(window.next(variable_length));
    if (reader.short_read() || variable.remaining() < variable_length) damaged("its central directory is cut short");
    stored.name_at = names_.size();
    stored.name_length = name_length;
    auto name = variable.raw(name_length);
    names_.append(reinterpret_cast<const char*>(name.data()), name.size());
    ByteReader extra(variable.raw(extra_length));
    auto comment = variable.raw(comment_length);
    size_t index = stored_.size();
    if (!comment.empty()) rare(index).comment.assign(comment.begin(), comment.end());

    auto keep_other_field = [&](const std::vector<uint8_t>& field) {
        std::vector<uint8_t>& others = rare(index).other_extra_fields;
        others.insert(others.end(), field.begin(), field.end());
    };
    std::optional<uint64_t> ntfs_mtime;
    // Another writer's NTFS times: their modification time, and the field
    // as it stands, kept unless it gives the entry its time.
    std::optional<uint64_t> other_ntfs_mtime;
    std::vector<uint8_t> other_ntfs_field;
    while (extra.remaining() >= 4) {
        uint16_t tag = extra.u16();
        ByteReader field(extra.raw(extra.u16()));
        if (tag == ntfs_extra_tag && !ntfs_mtime && (ntfs_mtime = ntfs_times_as_written(field))) {
            continue;
        } else if (tag == ntfs_extra_tag && !other_ntfs_mtime && (other_ntfs_mtime = ntfs_modification_time(field))) {
            other_ntfs_field = field_as_stored(tag, field);
        } else if (tag == zip64_extra_tag) {
            if (stored.uncompressed_size == max32) stored.uncompressed_size = field.u64();
            if (stored.compressed_size == max32) stored.compressed_size = field.u64();
            if (stored.local_header_offset == max32) stored.local_header_offset = field.u64();
            if (start_disk == max16) start_disk = static_cast<uint16_t>(field.u32());
            if (field.short_read()) stored_entry_damaged(stored, "its ZIP64 field is cut short");
        } else if (tag == status_change_extra_tag && field.remaining() == 8) {
            stored.status_changed = static_cast<int64_t>(field.u64());
            stored.has_status_changed = true;
        } else if (tag == timestamp_extra_tag) {
            if (field.remaining() >= 5 && (field.u8() & 1)) {
                stored.mtime = static_cast<int32_t>(field.u32());
                stored.has_mtime = true;
            }
        } else {
            keep_other_field(field_as_stored(tag, field));
        }
    }
    std::optional<uint32_t> ticks = ntfs_mtime && stored.has_mtime ? ticks_within(stored.mtime, *ntfs_mtime) : std::nullopt;
    if (ticks) {
        stored.mtime_ticks = *ticks;
        stored.has_ticks = true;
    } else if (ntfs_mtime) {
        keep_other_field(ntfs_times_field(*ntfs_mtime));
    }
    // Without an extended timestamp, another writer's NTFS times give the
    // entry its time to the 100 ns, where the DOS time is off by up to two
    // seconds.
    std::optional<int32_t> other_seconds = other_ntfs_mtime ? timestamp_seconds_of(*other_ntfs_mtime) : std::nullopt;
    if (other_seconds && !stored.has_mtime) {
        stored.mtime = *other_seconds;
        stored.mtime_ticks = static_cast<uint32_t>(*other_ntfs_mtime % ticks_per_second);
        stored.has_mtime = stored.has_ticks = true;
        other_ntfs_field.clear();
    }
    if (!other_ntfs_field.empty()) keep_other_field(other_ntfs_field);
    if (start_disk != 0) throw tool::Failure(shown_ + " spans several disks, which is not read here");
    stored.local_header_offset += shift;
    stored.rare = rare_.contains(static_cast<uint32_t>(index));
    stored_.push_back(stored);
}

ZipReader::Rare& ZipReader::rare(size_t index) { return rare_[static_cast<uint32_t>(index)]; }

Entry ZipReader::entry(size_t index) const {
    const Stored& stored = stored_[index];
    Entry entry;
    entry.name = name_of(stored);
    entry.version_made_by = stored.version_made_by;
    entry.flags = stored.flags;
    entry.method = stored.method;
    entry.stamp.time = stored.time;
    entry.stamp.date = stored.date;
    if (stored.has_mtime) entry.mtime = timestamp_near_stamp(stored.mtime, entry.stamp);
    if (stored.has_ticks) entry.mtime_ticks = stored.mtime_ticks;
    if (stored.has_status_changed) entry.status_changed = stored.status_changed;
    entry.crc = stored.crc;
    entry.compressed_size = stored.compressed_size;
    entry.uncompressed_size = stored.uncompressed_size;
    entry.internal_attributes = stored.internal_attributes;
    entry.external_attributes = stored.external_attributes;
    entry.local_header_offset = stored.local_header_offset;
    if (stored.rare) {
        const Rare& rare = rare_.at(static_cast<uint32_t>(index));
        entry.comment = rare.comment;
        entry.other_extra_fields = rare.other_extra_fields;
        entry.damage = rare.damage;
    }
    return entry;
}

namespace {

// Read with the local header at once: its name and, mostly, its extra fields.
constexpr size_t local_extra_room = 64;

}  // namespace

// What is wrong with the entry's local header, or nothing; its
// header_length is set once the header is found.
std::string ZipReader::local_header_damage(Stored& stored, std::vector<uint8_t>& buffer) const {
    uint64_t at = stored.local_header_offset;
    if (at > directory_start_ || directory_start_ - at < local_header_size)
        return "its local header lies beyond the end of the archive";
    uint64_t room = directory_start_ - at;
    buffer.resize(static_cast<size_t>(std::min<uint64_t>(local_header_size + stored.name_length + local_extra_room, room)));
    size_t got = file_.read_at(at, buffer);
    ByteReader fixed{std::span<const uint8_t>(buffer).first(std::min(got, local_header_size))};
    if (fixed.u32() != local_header_signature) return "its local header is missing";
    fixed.skip(2);   // version needed
    uint16_t flags = fixed.u16();
    fixed.skip(10);   // method, time, date, CRC
    uint64_t compressed = fixed.u32();
    uint64_t uncompressed = fixed.u32();
    uint64_t name_length = fixed.u16();
    uint64_t extra_length = fixed.u16();
    uint64_t header_length = local_header_size + name_length + extra_length;
    if (fixed.short_read() || header_length > room) return "its local header lies beyond the end of the archive";
    if (header_length > got) {
        buffer.resize(static_cast<size_t>(header_length));
        if (file_.read_at(at, buffer) != buffer.size()) return "its local header lies beyond the end of the archive";
    }
    stored.header_length = static_cast<uint32_t>(header_length);
    uint64_t data = at + header_length;
    if (stored.compressed_size > directory_start_ - data) return "its data runs past the end of the archive";

    ByteReader rest{std::span<const uint8_t>(buffer).subspan(local_header_size, static_cast<size_t>(name_length + extra_length))};
    auto local_name = rest.raw(static_cast<size_t>(name_length));
    if (std::string_view(reinterpret_cast<const char*>(local_name.data()), local_name.size()) != name_of(stored))
        return "its local and central records disagree about its name";
    // With a data descriptor the sizes follow the data, and the local ones
    // mean nothing.
    if (flags & flag_data_descriptor) return {};
    ByteReader extra(rest.raw(static_cast<size_t>(extra_length)));
    while ((compressed == max32 || uncompressed == max32) && extra.remaining() >= 4) {
        uint16_t tag = extra.u16();
        ByteReader field(extra.raw(extra.u16()));
        if (tag != zip64_extra_tag) continue;
        if (uncompressed == max32) uncompressed = field.u64();
        if (compressed == max32) compressed = field.u64();
        if (field.short_read()) return "its local ZIP64 field is cut short";
    }
    if (compressed != stored.compressed_size || uncompressed != stored.uncompressed_size)
        return "its local and central records disagree about its sizes";
    return {};
}

void ZipReader::mark_damaged(size_t index, const std::string& why) {
    Rare& damaged = rare(index);
    if (!damaged.damage.empty()) return;
    damaged.damage = why;
    stored_[index].rare = true;
}

// Each entry's local header against its central one, then the bytes each
// entry takes against every other's: a sweep in the order of the headers
// finds every entry that begins before an earlier one ends, and that one.
void ZipReader::check_local_headers() {
    std::vector<uint8_t> buffer;
    by_header_.reserve(stored_.size());
    for (size_t i = 0; i < stored_.size(); ++i) {
        std::string damage = local_header_damage(stored_[i], buffer);
        if (!damage.empty()) mark_damaged(i, damage);
        if (stored_[i].header_length != 0) by_header_.push_back(static_cast<uint32_t>(i));
    }
    mark_overlaps();
}

void ZipReader::mark_overlaps() {
    auto header = [&](uint32_t i) { return stored_[i].local_header_offset; };
    auto end = [&](uint32_t i) { return header(i) + stored_[i].header_length + stored_[i].compressed_size; };
    // Archives are mostly written in the order of their headers.
    if (!std::is_sorted(by_header_.begin(), by_header_.end(), [&](uint32_t a, uint32_t b) { return header(a) < header(b); }))
        std::sort(by_header_.begin(), by_header_.end(),
                  [&](uint32_t a, uint32_t b) { return header(a) != header(b) ? header(a) < header(b) : a < b; });
    auto mark = [&](uint32_t entry, uint32_t other) {
        mark_damaged(entry, "its data overlaps that of entry " + tool::shown_name(std::string(name_of(stored_[other]))));
    };
    std::optional<uint32_t> farthest;   // of the entries before, the one that reaches farthest
    for (uint32_t i : by_header_) {
        if (farthest && header(i) < end(*farthest)) {
            mark(i, *farthest);
            mark(*farthest, i);
        }
        if (!farthest || end(i) > end(*farthest)) farthest = i;
    }
}

uint64_t ZipReader::least_copy_length(size_t index) const {
    const Stored& stored = stored_[index];
    bool header_as_it_lies = stored.header_length != 0 && !(stored.flags & flag_data_descriptor);
    uint64_t header = header_as_it_lies ? stored.header_length : local_header_size + stored.name_length;
    return header + stored.compressed_size;
}

uint64_t ZipReader::data_offset(const Entry& entry) const {
    if (!entry.damage.empty()) entry_damaged(entry, entry.damage);
    auto found = std::lower_bound(by_header_.begin(), by_header_.end(), entry.local_header_offset,
                                  [&](uint32_t i, uint64_t offset) { return stored_[i].local_header_offset < offset; });
    if (found == by_header_.end() || stored_[*found].local_header_offset != entry.local_header_offset)
        entry_damaged(entry, "its local header is missing");
    return stored_[*found].local_header_offset + stored_[*found].header_length;
}

void ZipReader::check_readable(const Entry& entry) const {
    if (entry.flags & flag_encrypted) throw tool::Failure(shown_ + ": entry " + tool::shown_name(entry.name) + " is encrypted, which is not read here");
    if (entry.method != method_stored && entry.method != method_deflated)
        throw tool::Failure(shown_ + ": entry " + tool::shown_name(entry.name) + " is compressed by method " + std::to_string(entry.method) +
                      ", which is not read here");
}

WholeReading::WholeReading() : decompressor_(libdeflate_alloc_decompressor()) {
    if (decompressor_ == nullptr) throw tool::Failure("out of memory");
}

WholeReading::~WholeReading() { libdeflate_free_decompressor(decompressor_); }

std::span<const uint8_t> ZipReader::extract_whole(const Entry& entry, WholeReading& reading) const {
    uint64_t offset = data_offset(entry);
    check_readable(entry);
    if (entry.method == method_stored && entry.compressed_size != entry.uncompressed_size)
        entry_damaged(entry, "its sizes disagree");
    auto& compressed = reading.compressed_;
    if (compressed.size() < entry.compressed_size) compressed.resize(static_cast<size_t>(entry.compressed_size));
    auto input = std::span(compressed).first(static_cast<size_t>(entry.compressed_size));
    file_.read_exact_at(offset, input, shown_ + ": entry " + tool::shown_name(entry.name) + " is damaged: it is cut short");
    std::span<const uint8_t> data = input;
    if (entry.method == method_deflated) {
        auto& output = reading.data_;
        // One byte more than the size says finds data that runs longer.
        size_t room = static_cast<size_t>(entry.uncompressed_size) + 1;
        if (output.size() < room) output.resize(room);
        size_t got = 0;
        auto status = libdeflate_deflate_decompress_ex(reading.decompressor_, input.data(), input.size(), output.data(),
                                                       room, nullptr, &got);
        if (status == LIBDEFLATE_INSUFFICIENT_SPACE || (status == LIBDEFLATE_SUCCESS && got > entry.uncompressed_size))
            entry_damaged(entry, "it holds more data than its size says");
        if (status != LIBDEFLATE_SUCCESS) entry_damaged(entry, "its compressed data is invalid");
        if (got < entry.uncompressed_size) entry_damaged(entry, "it holds less data than its size says");
        data = std::span(output).first(got);
    }
    if (crc32_update(0, data) != entry.crc) entry_damaged(entry, "its CRC does not match its data");
    return data;
}

void ZipReader::extract(const Entry& entry, const ByteSink& sink) const {
    uint64_t offset = data_offset(entry);
    check_readable(entry);
    uint32_t crc = 0;
    if (entry.method == method_stored)
        extract_stored(entry, offset, sink, crc);
    else
        extract_deflated(entry, offset, sink, crc);
    if (crc != entry.crc) entry_damaged(entry, "its CRC does not match its data");
}

void ZipReader::extract_stored(const Entry& entry, uint64_t offset, const ByteSink& sink, uint32_t& crc) const {
    if (entry.compressed_size != entry.uncompressed_size) entry_damaged(entry, "its sizes disagree");
    std::vector<uint8_t> buffer(chunk_size);
    for (uint64_t done = 0; done < entry.compressed_size;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_size, entry.compressed_size - done));
        auto piece = std::span(buffer).first(want);
        file_.read_exact_at(offset + done, piece, shown_ + ": entry " + tool::shown_name(entry.name) + " is damaged: it is cut short");
        crc = crc32_update(crc, piece);
        sink(piece);
        done += want;
    }
}

namespace {

// zlib's inflate state, ended when it goes.
struct Inflater {
    z_stream stream{};
    bool ready = false;
    Inflater() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

void ZipReader::extract_deflated(const Entry& entry, uint64_t offset, const ByteSink& sink, uint32_t& crc) const {
    Inflater inflater;
    if (!inflater.ready) throw tool::Failure("out of memory");
    z_stream& z = inflater.stream;
    std::vector<uint8_t> input(chunk_size);
    std::vector<uint8_t> output(chunk_size);
    uint64_t read = 0;
    uint64_t produced = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (z.avail_in == 0) {
            if (read == entry.compressed_size) entry_damaged(entry, "its compressed data is cut short");
            size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_size, entry.compressed_size - read));
            file_.read_exact_at(offset + read, std::span(input).first(want),
                                shown_ + ": entry " + tool::shown_name(entry.name) + " is damaged: it is cut short");
            read += want;
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(want);
        }
        z.next_out = output.data();
        z.avail_out = static_cast<uInt>(output.size());
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
            entry_damaged(entry, "its compressed data is invalid");
        size_t got = output.size() - z.avail_out;
        produced += got;
        if (produced > entry.uncompressed_size) entry_damaged(entry, "it holds more data than its size says");
        auto piece = std::span(output).first(got);
        crc = crc32_update(crc, piece);
        sink(piece);
    }
    if (produced != entry.uncompressed_size) entry_damaged(entry, "it holds less data than its size says");
}

}  // namespace archive
