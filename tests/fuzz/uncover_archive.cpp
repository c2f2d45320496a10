// The ZIP reader over arbitrary bytes, as uncover reads an archive: the
// input becomes a file, its central directory is read, and every entry's
// data is found and inflated. Whatever the bytes, the reader either refuses
// them with a Failure or yields entries whose data, once it is handed over
// whole, has the size and the CRC the entry records (checked against zlib's
// own CRC). Every entry name that entry_path lets through is not absolute
// and leads below the target: parts that are neither empty, "." nor "..",
// and hold no "/" or NUL.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <zlib.h>

#include "support/fuzz_support.h"
#include "tools/archive/entry_path.h"
#include "tools/archive/zip_reader.h"
#include "tools/common/failure.h"

namespace {

// Inflating stops for one input after this many bytes: a few entries that
// point at one small deflate stream of great ratio would otherwise make a
// single run take seconds.
constexpr uint64_t inflate_budget = uint64_t{16} << 20;

std::string& archive_path() {
    static std::string path;
    return path;
}

void remove_scratch() {
    ::unlink(archive_path().c_str());
    const std::string& path = archive_path();
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

void write_archive(const uint8_t* data, size_t size) {
    const int fd = ::open(archive_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, size - done);
        FUZZ_CHECK(put > 0);
        done += static_cast<size_t>(put);
    }
    ::close(fd);
}

void check_name(const std::string& name) {
    const archive::EntryPath path = archive::entry_path(name);
    if (!path.refusal.empty()) return;
    fuzz::note(name);
    FUZZ_CHECK(!name.empty() && name.front() != '/');
    FUZZ_CHECK(!path.parts.empty() || path.directory);
    for (const std::string& part : path.parts) {
        FUZZ_CHECK(!part.empty() && part != "." && part != "..");
        FUZZ_CHECK(part.find_first_of(std::string_view("/\0", 2)) == std::string::npos);
    }
}

// The entry's data, counted and summed as it is handed over; true when the
// reader handed it over whole.
bool check_data(const archive::ZipReader& reader, const archive::Entry& entry, uint64_t& inflated) {
    uint64_t count = 0;
    uLong crc = crc32(0, nullptr, 0);
    try {
        const uint64_t offset = reader.data_offset(entry);
        FUZZ_CHECK(offset <= reader.file().size());
        reader.extract(entry, [&](std::span<const uint8_t> bytes) {
            count += bytes.size();
            crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
        });
    } catch (const tool::Failure&) {
        inflated += count;
        return false;
    }
    inflated += count;
    fuzz::note(entry.name);
    FUZZ_CHECK(count == entry.uncompressed_size);
    FUZZ_CHECK(crc == entry.crc);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string directory = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/uncover-XXXXXX";
    FUZZ_CHECK(::mkdtemp(directory.data()) != nullptr);
    archive_path() = directory + "/INPUT.ZIP";
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_archive(data, size);
    try {
        const archive::ZipReader reader(archive_path(), "A:\\INPUT.ZIP");
        uint64_t inflated = 0;
        for (const archive::Entry& entry : reader.entries()) {
            check_name(entry.name);
            if (inflated < inflate_budget) check_data(reader, entry, inflated);
        }
    } catch (const tool::Failure&) {
        // refused as a whole: not an archive, cut short, or its directory damaged
    }
    return 0;
}
