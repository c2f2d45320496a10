// What the ZIP reader and writer share: DOS stamps of host times, and the
// layout of local and central headers.
#include "tools/archive/zip_entry.h"

#include "tools/archive/entry_path.h"

#include <ctime>
#include <limits>
#include <string_view>

#include <sys/stat.h>

#include "tools/archive/bytes.h"
#include "tools/common/failure.h"

namespace archive {

// DOS stamps hold local time, so the result depends on the time zone of the process. localtime_r
// fails when the year does not fit its field; a default stamp then stands in.
DosStamp dos_stamp_of(int64_t unix_time) {
    time_t host_time = static_cast<time_t>(unix_time);
    struct tm local {};
    if (localtime_r(&host_time, &local) == nullptr) return dos::pack_stamp({});
    return dos::stamp_of_local_time(local);
}

// mktime reads the fields as local time, so a stamp made in another time zone gives a different
// moment here.
int64_t unix_time_of(DosStamp stamp) {
    struct tm local = dos::local_time_of_stamp(stamp);
    return static_cast<int64_t>(mktime(&local));
}

bool Entry::is_directory() const {
    if (name.ends_with('/') || (name.ends_with('\\') && backslash_separates(version_made_by))) return true;
    return made_on_unix() && S_ISDIR(unix_mode());
}

int64_t Entry::modification_time() const { return mtime ? *mtime : unix_time_of(stamp); }

// A tick is 100 nanoseconds: 5,000,000 ticks give 500,000,000, half a second. Ticks count only
// beside mtime, since they are the part of a second above it; a time taken from the DOS stamp has
// none.
struct timespec Entry::modification_timespec() const {
    const long nanoseconds = mtime && mtime_ticks ? static_cast<long>(*mtime_ticks) * 100 : 0;
    return {static_cast<time_t>(modification_time()), nanoseconds};
}

// The outer length 32 is 4 reserved bytes, 2 for the attribute's tag, 2 for its length and 24 for
// three 8-byte times. All three times get the modification time.
std::vector<uint8_t> ntfs_times_field(uint64_t modified) {
    ByteWriter field;
    field.u16(ntfs_extra_tag);
    field.u16(32);
    field.u32(0);    // reserved
    field.u16(1);    // the attribute of the three times
    field.u16(24);
    for (int time = 0; time < 3; ++time) field.u64(modified);
    return std::move(field.bytes());
}

// The limit itself counts as too large: in a 32-bit field that value means that the real one is in
// the ZIP64 extra field.
bool sizes_need_zip64(const Entry& entry) {
    return entry.compressed_size >= max32 || entry.uncompressed_size >= max32;
}

namespace {

// The extended timestamp holds a signed 32-bit count of seconds. An entry without mtime has
// nothing to put there, so it does not fit either.
bool timestamp_fits(const Entry& entry) {
    return entry.mtime && *entry.mtime >= std::numeric_limits<int32_t>::min() &&
           *entry.mtime <= std::numeric_limits<int32_t>::max();
}

uint16_t version_needed(const Entry& entry, bool zip64) {
    if (zip64) return 45;
    if (entry.method == method_deflated || entry.is_directory()) return 20;
    return 10;
}

uint32_t field32(uint64_t value) { return value >= max32 ? max32 : static_cast<uint32_t>(value); }

uint16_t length16(size_t length, const char* what) {
    if (length > max16) throw tool::Failure(std::string(what) + " is longer than a ZIP archive can hold");
    return static_cast<uint16_t>(length);
}

// The payload is 5 bytes, one of flags and four of time. A time before 1970 is written in two's
// complement: -1 becomes 0xFFFFFFFF.
void put_timestamp(ByteWriter& extra, const Entry& entry) {
    if (!timestamp_fits(entry)) return;
    extra.u16(timestamp_extra_tag);
    extra.u16(5);
    extra.u8(1);   // flags: the modification time is present
    extra.u32(static_cast<uint32_t>(static_cast<int32_t>(*entry.mtime)));
}

// The NTFS times of an entry whose time has a part of a second: the
// extended timestamp holds whole seconds only.
void put_ntfs_times(ByteWriter& extra, const Entry& entry) {
    if (!timestamp_fits(entry) || !entry.mtime_ticks) return;
    // The whole seconds are moved to the NTFS epoch and turned into ticks before the part is
    // added, so mtime_ticks counts upward from mtime, before 1970 too.
    extra.raw(ntfs_times_field(static_cast<uint64_t>(*entry.mtime + ntfs_epoch_offset) * ticks_per_second + *entry.mtime_ticks));
}

void put_status_change(ByteWriter& extra, const Entry& entry) {
    if (!entry.status_changed) return;
    extra.u16(status_change_extra_tag);
    extra.u16(8);
    extra.u64(static_cast<uint64_t>(*entry.status_changed));
}

// The ZIP64 field of a local header holds both sizes, the uncompressed one first, even when just
// one is large; encode_local_header then marks both 32-bit fields to match.
std::vector<uint8_t> local_extra(const Entry& entry, bool zip64) {
    ByteWriter extra;
    if (zip64) {
        extra.u16(zip64_extra_tag);
        extra.u16(16);
        extra.u64(entry.uncompressed_size);
        extra.u64(entry.compressed_size);
    }
    put_timestamp(extra, entry);
    put_ntfs_times(extra, entry);
    extra.raw(entry.other_extra_fields);
    return std::move(extra.bytes());
}

// Here the ZIP64 field holds just the values that overflow, in this fixed order. A reader tells
// which are present by the marked 32-bit fields, so the limits must agree with field32. An entry
// of small sizes at an offset of 5 GiB gets an 8-byte field with the offset alone.
std::vector<uint8_t> central_extra(const Entry& entry) {
    ByteWriter fields;
    if (entry.uncompressed_size >= max32) fields.u64(entry.uncompressed_size);
    if (entry.compressed_size >= max32) fields.u64(entry.compressed_size);
    if (entry.local_header_offset >= max32) fields.u64(entry.local_header_offset);
    ByteWriter extra;
    if (fields.size() > 0) {
        extra.u16(zip64_extra_tag);
        extra.u16(static_cast<uint16_t>(fields.size()));
        extra.raw(fields.bytes());
    }
    put_timestamp(extra, entry);
    put_ntfs_times(extra, entry);
    put_status_change(extra, entry);
    extra.raw(entry.other_extra_fields);
    return std::move(extra.bytes());
}

bool central_needs_zip64(const Entry& entry) {
    return sizes_need_zip64(entry) || entry.local_header_offset >= max32;
}

}  // namespace

// The caller chooses zip64, and must set it when sizes_need_zip64 holds: field32 would otherwise
// mark a size as held in a field that was not written. With zip64 set, the header's length does
// not depend on the sizes.
std::vector<uint8_t> encode_local_header(const Entry& entry, bool zip64) {
    auto extra = local_extra(entry, zip64);
    ByteWriter header;
    header.u32(local_header_signature);
    header.u16(version_needed(entry, zip64));
    header.u16(entry.flags);
    header.u16(entry.method);
    header.u16(entry.stamp.time);
    header.u16(entry.stamp.date);
    header.u32(entry.crc);
    header.u32(zip64 ? max32 : field32(entry.compressed_size));
    header.u32(zip64 ? max32 : field32(entry.uncompressed_size));
    header.u16(length16(entry.name.size(), "a name"));
    header.u16(length16(extra.size(), "the extra fields"));
    header.text(entry.name);
    header.raw(extra);
    return std::move(header.bytes());
}

std::vector<uint8_t> encode_central_header(const Entry& entry) {
    auto extra = central_extra(entry);
    ByteWriter header;
    header.u32(central_header_signature);
    header.u16(entry.version_made_by);
    // The offset counts here but not in the local header, so an entry far into the archive can
    // need 45 here and 20 there.
    header.u16(version_needed(entry, central_needs_zip64(entry)));
    header.u16(entry.flags);
    header.u16(entry.method);
    header.u16(entry.stamp.time);
    header.u16(entry.stamp.date);
    header.u32(entry.crc);
    header.u32(field32(entry.compressed_size));
    header.u32(field32(entry.uncompressed_size));
    header.u16(length16(entry.name.size(), "a name"));
    header.u16(length16(extra.size(), "the extra fields"));
    header.u16(length16(entry.comment.size(), "an entry comment"));
    header.u16(0);   // the disk the entry starts on
    header.u16(entry.internal_attributes);
    header.u32(entry.external_attributes);
    header.u32(field32(entry.local_header_offset));
    header.text(entry.name);
    header.raw(extra);
    header.text(entry.comment);
    return std::move(header.bytes());
}

// zip64 must be the same as for the entry's local header, from which a reader learns whether the
// sizes take 4 or 8 bytes. The compressed size comes first, the reverse of the order in the ZIP64
// extra field.
std::vector<uint8_t> encode_data_descriptor(const Entry& entry, bool zip64) {
    ByteWriter descriptor;
    descriptor.u32(data_descriptor_signature);
    descriptor.u32(entry.crc);
    if (zip64) {
        descriptor.u64(entry.compressed_size);
        descriptor.u64(entry.uncompressed_size);
    } else {
        descriptor.u32(static_cast<uint32_t>(entry.compressed_size));
        descriptor.u32(static_cast<uint32_t>(entry.uncompressed_size));
    }
    return std::move(descriptor.bytes());
}

// The bytes must directly follow the central directory, because the locator gives the ZIP64
// record's offset as the directory's offset plus its size. With 70,000 entries the plain end
// record shows 65535 and the ZIP64 record the true count; an offset or size that fits still
// appears as it is in the plain one.
std::vector<uint8_t> encode_end_records(uint64_t entry_count, uint64_t directory_offset, uint64_t directory_size,
                                        const std::string& comment) {
    ByteWriter records;
    bool zip64 = entry_count >= max16 || directory_offset >= max32 || directory_size >= max32;
    if (zip64) {
        uint64_t record_offset = directory_offset + directory_size;
        records.u32(zip64_end_record_signature);
        records.u64(zip64_end_record_size - 12);   // the record's size after this field
        records.u16(host_unix << 8 | 45);
        records.u16(45);
        records.u32(0);   // this disk
        records.u32(0);   // the disk the central directory starts on
        records.u64(entry_count);
        records.u64(entry_count);
        records.u64(directory_size);
        records.u64(directory_offset);
        records.u32(zip64_locator_signature);
        records.u32(0);
        records.u64(record_offset);
        records.u32(1);   // disks in all
    }
    uint16_t count16 = entry_count >= max16 ? max16 : static_cast<uint16_t>(entry_count);
    records.u32(end_record_signature);
    records.u16(0);
    records.u16(0);
    records.u16(count16);
    records.u16(count16);
    records.u32(field32(directory_size));
    records.u32(field32(directory_offset));
    records.u16(length16(comment.size(), "the archive comment"));
    records.text(comment);
    return std::move(records.bytes());
}

namespace {

// The length of the UTF-8 sequence that starts at `at`, or 0 where none
// does. Only the shortest form of a code point below U+10FFFF that is no
// surrogate counts: a reader that takes bit 11 at its word decodes the name
// strictly, and one such name would keep it from reading the archive.
size_t utf8_sequence_length(std::string_view name, size_t at) {
    // char may be signed, so without the cast bytes from 0x80 up could compare as negative.
    auto byte = [&](size_t k) { return static_cast<uint8_t>(name[at + k]); };
    uint8_t lead = byte(0);
    size_t length = 0;
    if (lead < 0x80)
        length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if ((lead >> 4) == 0xE)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    // A length of 0 is left for continuation bytes, for 0xC0 and 0xC1, which could start only
    // overlong forms, and for leads above 0xF4. The bounds check must come before the loop, which
    // reads the bytes after the lead.
    if (length == 0 || at + length > name.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(k) >> 6) != 0x2) return 0;
    // The second byte settles these cases: E0 9F BF would be U+07FF, which fits two bytes, and ED
    // A0 80 would be U+D800.
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // a surrogate
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return length;
}

}  // namespace

// Plain ASCII and empty names give false as well, since they read the same without the UTF-8 mark.
// The bytes C3 A9 give true; a name ending in a lone E9 gives false, as that lead asks for three
// bytes.
bool name_is_utf8(const std::string& name) {
    bool beyond_ascii = false;
    for (size_t i = 0; i < name.size();) {
        size_t length = utf8_sequence_length(name, i);
        if (length == 0) return false;
        beyond_ascii |= length > 1;
        i += length;
    }
    return beyond_ascii;
}

}  // namespace archive
