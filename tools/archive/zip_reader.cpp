// Reads a ZIP archive's central directory and checks each entry's data
// against its headers, size and CRC.
#include "tools/archive/zip_reader.h"

#include <algorithm>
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

}  // namespace

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length) {
    return static_cast<uint32_t>(crc32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}

ZipReader::ZipReader(const std::string& host_path, const std::string& shown)
    : file_(host::File::open_read(host_path, shown)), shown_(shown) {
    size_ = file_.size();
    read_directory(find_end_of_directory());
    check_local_headers();
}

void ZipReader::damaged(const std::string& why) const { throw tool::Failure(shown_ + " is damaged: " + why); }

void ZipReader::entry_damaged(const Entry& entry, const std::string& why) const {
    throw tool::Failure(shown_ + ": entry " + tool::shown_name(entry.name) + " is damaged: " + why);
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
        }
    }
    return end;
}

void ZipReader::read_directory(const EndOfDirectory& end) {
    if (end.directory_size > end.directory_end) damaged("its central directory is cut short");
    directory_start_ = end.directory_end - end.directory_size;
    // Bytes put before the archive (a self-extracting stub) shift every offset alike.
    if (directory_start_ < end.directory_offset) damaged("its central directory lies outside the file");
    uint64_t shift = directory_start_ - end.directory_offset;

    std::vector<uint8_t> directory(end.directory_size);
    file_.read_exact_at(directory_start_, directory, shown_ + " is damaged: its central directory is cut short");
    ByteReader reader(directory);
    // Each central header takes at least 46 bytes, which bounds a forged count.
    if (end.entry_count > directory.size() / central_header_size) damaged("its central directory is cut short");
    entries_.reserve(end.entry_count);
    for (uint64_t i = 0; i < end.entry_count; ++i) entries_.push_back(read_central_header(reader, shift));
}

Entry ZipReader::read_central_header(ByteReader& reader, uint64_t shift) {
    if (reader.u32() != central_header_signature) damaged("its central directory is not where its end record says");
    Entry entry;
    entry.version_made_by = reader.u16();
    reader.skip(2);   // version needed
    entry.flags = reader.u16();
    entry.method = reader.u16();
    entry.stamp.time = reader.u16();
    entry.stamp.date = reader.u16();
    entry.crc = reader.u32();
    entry.compressed_size = reader.u32();
    entry.uncompressed_size = reader.u32();
    uint16_t name_length = reader.u16();
    uint16_t extra_length = reader.u16();
    uint16_t comment_length = reader.u16();
    uint16_t start_disk = reader.u16();
    entry.internal_attributes = reader.u16();
    entry.external_attributes = reader.u32();
    entry.local_header_offset = reader.u32();
    entry.name = reader.text(name_length);
    ByteReader extra(reader.raw(extra_length));
    entry.comment = reader.text(comment_length);
    if (reader.short_read()) damaged("its central directory is cut short");

    while (extra.remaining() >= 4) {
        uint16_t tag = extra.u16();
        ByteReader field(extra.raw(extra.u16()));
        if (tag == zip64_extra_tag) {
            if (entry.uncompressed_size == max32) entry.uncompressed_size = field.u64();
            if (entry.compressed_size == max32) entry.compressed_size = field.u64();
            if (entry.local_header_offset == max32) entry.local_header_offset = field.u64();
            if (start_disk == max16) start_disk = static_cast<uint16_t>(field.u32());
            if (field.short_read()) entry_damaged(entry, "its ZIP64 field is cut short");
        } else if (tag == timestamp_extra_tag) {
            if (field.remaining() >= 5 && (field.u8() & 1)) entry.mtime = static_cast<int32_t>(field.u32());
        } else {
            ByteWriter kept;
            kept.u16(tag);
            kept.u16(static_cast<uint16_t>(field.remaining()));
            kept.raw(field.raw(field.remaining()));
            entry.other_extra_fields.insert(entry.other_extra_fields.end(), kept.bytes().begin(), kept.bytes().end());
        }
    }
    if (start_disk != 0) throw tool::Failure(shown_ + " spans several disks, which is not read here");
    entry.local_header_offset += shift;
    return entry;
}

namespace {

// Read with the local header at once: its name and, mostly, its extra fields.
constexpr size_t local_extra_room = 64;

}  // namespace

// What is wrong with the entry's local header, or nothing; `data` is where
// its data begins.
std::string ZipReader::local_header_damage(const Entry& entry, std::vector<uint8_t>& buffer, uint64_t& data) const {
    uint64_t at = entry.local_header_offset;
    if (at > directory_start_ || directory_start_ - at < local_header_size)
        return "its local header lies beyond the end of the archive";
    uint64_t room = directory_start_ - at;
    buffer.resize(static_cast<size_t>(std::min<uint64_t>(local_header_size + entry.name.size() + local_extra_room, room)));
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
    data = at + header_length;
    if (entry.compressed_size > directory_start_ - data) return "its data runs past the end of the archive";

    ByteReader rest{std::span<const uint8_t>(buffer).subspan(local_header_size, static_cast<size_t>(name_length + extra_length))};
    if (rest.text(static_cast<size_t>(name_length)) != entry.name)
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
    if (compressed != entry.compressed_size || uncompressed != entry.uncompressed_size)
        return "its local and central records disagree about its sizes";
    return {};
}

// Each entry's local header against its central one, then the bytes each
// entry takes against every other's: a sweep in the order of the headers
// finds every entry that begins before an earlier one ends, and that one.
void ZipReader::check_local_headers() {
    std::vector<Span> spans;
    spans.reserve(entries_.size());
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        uint64_t data = 0;
        entry.damage = local_header_damage(entry, buffer, data);
        if (data != 0) spans.push_back({entry.local_header_offset, data, data + entry.compressed_size, i});
    }
    mark_overlaps(spans);
    data_starts_.reserve(spans.size());
    for (const Span& span : spans) data_starts_.emplace_back(span.header, span.data);
}

void ZipReader::mark_overlaps(std::vector<Span>& spans) {
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.header != b.header ? a.header < b.header : a.index < b.index; });
    auto mark = [&](size_t entry, size_t other) {
        if (entries_[entry].damage.empty())
            entries_[entry].damage = "its data overlaps that of entry " + tool::shown_name(entries_[other].name);
    };
    const Span* farthest = nullptr;   // of the spans before, the one that reaches farthest
    for (const Span& span : spans) {
        if (farthest && span.header < farthest->end) {
            mark(span.index, farthest->index);
            mark(farthest->index, span.index);
        }
        if (!farthest || span.end > farthest->end) farthest = &span;
    }
}

uint64_t ZipReader::data_offset(const Entry& entry) const {
    if (!entry.damage.empty()) entry_damaged(entry, entry.damage);
    auto found = std::lower_bound(data_starts_.begin(), data_starts_.end(), std::pair(entry.local_header_offset, uint64_t{0}));
    if (found == data_starts_.end() || found->first != entry.local_header_offset)
        entry_damaged(entry, "its local header is missing");
    return found->second;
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
