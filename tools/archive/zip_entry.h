// The ZIP format's records, as the reader and the writer share them.
//
// An archive is, in order: for each entry a local header and its data (and
// a data descriptor when general purpose bit 3 is set), the central
// directory (one central header per entry), for large archives the ZIP64
// end record and its locator, and the end record with the archive comment.
// Sizes, offsets and counts that do not fit the classic 16- and 32-bit
// fields are held in ZIP64 fields, the classic ones then set to all ones.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos_rules.h"

namespace archive {

inline constexpr uint32_t local_header_signature = 0x04034b50;
inline constexpr uint32_t central_header_signature = 0x02014b50;
inline constexpr uint32_t end_record_signature = 0x06054b50;
inline constexpr uint32_t zip64_end_record_signature = 0x06064b50;
inline constexpr uint32_t zip64_locator_signature = 0x07064b50;
inline constexpr uint32_t data_descriptor_signature = 0x08074b50;

inline constexpr uint16_t zip64_extra_tag = 0x0001;
inline constexpr uint16_t timestamp_extra_tag = 0x5455;   // extended timestamp, seconds since 1970
inline constexpr uint16_t ntfs_extra_tag = 0x000a;        // NTFS times, 100-ns units since 1601
// drivepack's own: the file's inode change time when it was archived, in
// nanoseconds since 1970 (8 bytes), in the central header only
inline constexpr uint16_t status_change_extra_tag = 0x5044;
inline constexpr uint32_t ticks_per_second = 10'000'000;
inline constexpr int64_t ntfs_epoch_offset = 11'644'473'600;   // seconds from 1601 to 1970

inline constexpr uint16_t method_stored = 0;
inline constexpr uint16_t method_deflated = 8;

inline constexpr uint16_t flag_encrypted = 0x0001;
inline constexpr uint16_t flag_data_descriptor = 0x0008;
inline constexpr uint16_t flag_utf8_name = 0x0800;

inline constexpr uint32_t max32 = 0xFFFFFFFF;
inline constexpr uint16_t max16 = 0xFFFF;

inline constexpr size_t local_header_size = 30;    // without name and extra fields
inline constexpr size_t central_header_size = 46;
inline constexpr size_t end_record_size = 22;      // without the comment
inline constexpr size_t zip64_end_record_size = 56;
inline constexpr size_t zip64_locator_size = 20;

inline constexpr uint8_t host_unix = 3;            // "version made by", high byte
inline constexpr uint8_t host_fat = 0;             // DOS, and OS/2 and Windows on FAT
inline constexpr uint8_t host_hpfs = 6;
inline constexpr uint8_t host_ntfs = 10;
inline constexpr uint8_t host_vfat = 14;
inline constexpr uint32_t dos_attr_read_only = 0x01;
inline constexpr uint32_t dos_attr_directory = 0x10;
inline constexpr uint32_t dos_attr_archive = 0x20;

// Packed DOS date and time (local time, two-second units), as every entry
// carries them, packed and read by DOS's rules.
using DosStamp = dos::FileStamp;
// The DOS stamp of a host time, in local time; times before 1980 read as
// 1980-01-01 00:00, those after 2107 as the last DOS moment.
DosStamp dos_stamp_of(int64_t unix_time);
// The host time a DOS stamp stands for, read as local time; a field out of
// its range reads as the nearest value it may hold (dos_rules.cpp says why).
int64_t unix_time_of(DosStamp stamp);

struct Entry {
    std::string name;                        // "/" separates directories
    uint16_t version_made_by = host_unix << 8 | 30;
    uint16_t flags = 0;
    uint16_t method = method_stored;
    DosStamp stamp;
    std::optional<int64_t> mtime;            // the extended timestamp, when the entry has one
    // The 100-ns units within the second of `mtime`, from the NTFS times,
    // when the entry has both and they agree on the second. So an update
    // tells a file changed again within the second it was archived in.
    std::optional<uint32_t> mtime_ticks;
    // The inode change time its file had when it was archived: bytes
    // rewritten with the size and the date put back, or new permissions,
    // change it, as nothing but a change does.
    std::optional<int64_t> status_changed;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint16_t internal_attributes = 0;
    uint32_t external_attributes = 0;        // DOS attributes; Unix mode << 16 when made on Unix
    uint64_t local_header_offset = 0;
    std::string comment;
    // Extra fields of other writers (their tag and length included), which
    // an entry copied from their archive keeps.
    std::vector<uint8_t> other_extra_fields;
    // Why the reader takes the entry's records for damaged (its data
    // overlaps another entry's, its local header is missing or disagrees
    // with its central one); empty when they are sound. A damaged entry is
    // never read.
    std::string damage;

    bool is_directory() const;
    bool made_on_unix() const { return (version_made_by >> 8) == host_unix; }
    // The Unix file type and permission bits, when the entry was made on Unix.
    uint32_t unix_mode() const { return made_on_unix() ? external_attributes >> 16 : 0; }
    // The entry's modification time: the extended timestamp, else the DOS stamp.
    int64_t modification_time() const;
    // The same, with the part of a second the entry keeps.
    struct timespec modification_timespec() const;
};

// The records the writer puts down. A local header with `zip64` holds its
// sizes in a ZIP64 field: the writer decides that before an entry's data is
// written, so that the header filled in afterwards keeps its length.
std::vector<uint8_t> encode_local_header(const Entry& entry, bool zip64);
std::vector<uint8_t> encode_central_header(const Entry& entry);
std::vector<uint8_t> encode_data_descriptor(const Entry& entry, bool zip64);
std::vector<uint8_t> encode_end_records(uint64_t entry_count, uint64_t directory_offset, uint64_t directory_size,
                                        const std::string& comment);

// The NTFS times extra field (tag and length included) as the writer puts
// it down: the access and creation times, which no entry keeps, given as
// the modification time, in 100-ns units since 1601.
std::vector<uint8_t> ntfs_times_field(uint64_t modified);

// Whether the sizes of an entry need ZIP64 fields.
bool sizes_need_zip64(const Entry& entry);
// Whether a name needs general purpose bit 11 (valid UTF-8 beyond ASCII).
bool name_is_utf8(const std::string& name);

}  // namespace archive
