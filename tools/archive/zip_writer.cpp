// Writes a ZIP archive front to back, entries new or copied from an earlier
// archive, with ZIP64 records where they are needed.
#include "tools/archive/zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "tools/common/failure.h"

namespace archive {

namespace {

constexpr size_t buffer_size = 1 << 20;
constexpr size_t directory_buffer_size = 256 << 10;
constexpr uint64_t writeback_step = 8 << 20;
// The kernel copies bytes that lie at other places within a page in the two
// files a small page at a time, at nearly twice the cost of reading them into
// the buffer and writing them from there, which fills large pages; so only
// bytes that lie alike within a block, as blocks are shared, are left to it
// (and all bytes, on a network file system).
constexpr uint64_t share_block = 4096;
constexpr uint32_t smb2_magic = 0xFE534D42;

// A network file system copies on its server whatever the places: the
// bytes never come to this machine.
bool copies_on_its_server(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<uint32_t>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case smb2_magic:
    case CEPH_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool may_need_zip64(uint64_t uncompressed_size) {
    // Deflate grows incompressible data by a few bytes a block at most.
    uint64_t bound = uncompressed_size + uncompressed_size / 256 + 4096;
    return bound >= max32;
}

// Starting the write-out of what is written costs the writer about a tenth
// of the time it spends copying; a thread of its own does it beside the
// writer. It is only a hint: whatever it has not handed on is written out
// in the system's own time.
class BackgroundWriteback {
public:
    explicit BackgroundWriteback(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~BackgroundWriteback() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        more_.notify_one();
        thread_.join();
    }
    BackgroundWriteback(const BackgroundWriteback&) = delete;
    BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

    void written_up_to(uint64_t end) {
        {
            std::lock_guard lock(mutex_);
            written_ = end;
        }
        more_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            more_.wait(lock, [&] { return stop_ || written_ > handed_; });
            if (stop_) return;
            uint64_t from = handed_;
            uint64_t to = written_;
            lock.unlock();
            ::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
            lock.lock();
            handed_ = to;
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable more_;
    uint64_t written_ = 0;
    uint64_t handed_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

host::File make_directory_spool(const std::string& archive_host_path, const std::string& tag, const std::string& shown) {
    host::Directory directory = host::Directory::open(host::host_parent(archive_host_path), "cannot write " + shown);
    if (auto unnamed = host::create_unnamed(directory, shown)) return std::move(*unnamed);
    host::LockedTemporary named = host::create_locked_temporary({directory, host::host_basename(archive_host_path)}, tag, shown);
    if (::unlinkat(directory.fd(), named.name.c_str(), 0) != 0) tool::fail_with_errno("cannot write " + shown, errno);
    return std::move(named.file);
}

ZipWriter::ZipWriter(const host::File& out, host::File directory_spool)
    : out_(out), copies_on_server_(copies_on_its_server(out.fd())), directory_spool_(std::move(directory_spool)) {
    buffer_.reserve(buffer_size);
    directory_buffer_.reserve(directory_buffer_size);
}

ZipWriter::~ZipWriter() = default;

void ZipWriter::put(std::span<const uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > buffer_size) flush();
    if (bytes.size() >= buffer_size) {
        out_.write_all(bytes);
        position_ += bytes.size();
        start_writeback();
        return;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    position_ += bytes.size();
}

void ZipWriter::flush() {
    out_.write_all(buffer_);
    buffer_.clear();
    start_writeback();
}

void ZipWriter::start_writeback() {
    uint64_t written = position_ - buffer_.size();
    if (written < writeback_step) return;
    if (!writeback_) writeback_ = std::make_unique<BackgroundWriteback>(out_.fd());
    writeback_->written_up_to(written / writeback_step * writeback_step);
}

void ZipWriter::copy_bytes(const host::File& source, uint64_t offset, uint64_t length, const std::string& what_if_short) {
    flush();
    uint64_t in_offset = offset;
    uint64_t left = length;
    if (copies_on_server_ || offset % share_block == position_ % share_block) copy_in_kernel(source, in_offset, left);
    copy_through_buffer(source, in_offset, left, what_if_short);
}

// copy_file_range lets the kernel move the bytes, a file system that shares
// blocks share them, and a network one copy them on its server; it stops
// early where it cannot, and the rest goes through the buffer.
void ZipWriter::copy_in_kernel(const host::File& source, uint64_t& in_offset, uint64_t& left) {
    while (left > 0) {
        auto from = static_cast<off_t>(in_offset);
        ssize_t moved = ::copy_file_range(source.fd(), &from, out_.fd(), nullptr,
                                          static_cast<size_t>(std::min<uint64_t>(left, writeback_step)), 0);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return;
        in_offset += static_cast<uint64_t>(moved);
        left -= static_cast<uint64_t>(moved);
        position_ += static_cast<uint64_t>(moved);
        start_writeback();
    }
}

void ZipWriter::copy_through_buffer(const host::File& source, uint64_t& in_offset, uint64_t& left,
                                    const std::string& what_if_short) {
    if (left > 0 && copy_buffer_.empty()) copy_buffer_.resize(buffer_size);
    while (left > 0) {
        auto piece = std::span(copy_buffer_).first(static_cast<size_t>(std::min<uint64_t>(left, copy_buffer_.size())));
        source.read_exact_at(in_offset, piece, what_if_short);
        out_.write_all(piece);
        in_offset += piece.size();
        left -= piece.size();
        position_ += piece.size();
        start_writeback();
    }
}

void ZipWriter::copy_entry(Entry entry, const host::File& source, uint64_t data_offset) {
    entry.local_header_offset = position_;
    put(encode_local_header(entry, sizes_need_zip64(entry)));
    copy_bytes(source, data_offset, entry.compressed_size,
               source.name() + ": entry " + entry.name + " is damaged: it is cut short");
    if (entry.flags & flag_data_descriptor) put(encode_data_descriptor(entry, sizes_need_zip64(entry)));
    add_central_header(entry);
}

uint64_t ZipWriter::copy_run(const host::File& source, uint64_t start, uint64_t end) {
    uint64_t landed = position_;
    copy_bytes(source, start, end - start, source.name() + " is damaged: it is cut short");
    return landed;
}

void ZipWriter::add_copied(Entry entry, uint64_t local_header_offset) {
    entry.local_header_offset = local_header_offset;
    add_central_header(entry);
}

void ZipWriter::add_central_header(const Entry& entry) {
    auto header = encode_central_header(entry);
    if (directory_buffer_.size() + header.size() > directory_buffer_size) flush_directory();
    directory_buffer_.insert(directory_buffer_.end(), header.begin(), header.end());
    directory_size_ += header.size();
    ++entry_count_;
}

void ZipWriter::flush_directory() {
    directory_spool_.write_all(directory_buffer_);
    directory_buffer_.clear();
}

void ZipWriter::begin_entry(Entry entry, bool zip64) {
    entry.local_header_offset = position_;
    entry.flags &= static_cast<uint16_t>(~flag_data_descriptor);
    put(encode_local_header(entry, zip64));
    open_zip64_ = zip64;
    open_ = std::move(entry);
}

void ZipWriter::write_data(std::span<const uint8_t> bytes) { put(bytes); }

void ZipWriter::end_entry(uint32_t crc, uint64_t compressed_size, uint64_t uncompressed_size) {
    Entry& entry = open_;
    entry.crc = crc;
    entry.compressed_size = compressed_size;
    entry.uncompressed_size = uncompressed_size;
    if (!open_zip64_ && sizes_need_zip64(entry))
        throw tool::Failure(entry.name + " grew to 4 GiB or more while it was read");
    uint64_t header_at = entry.local_header_offset;
    auto header = encode_local_header(entry, open_zip64_);
    uint64_t buffer_start = position_ - buffer_.size();
    if (header_at >= buffer_start) {
        // The header is still in the buffer: fill it in there.
        std::copy(header.begin(), header.end(), buffer_.begin() + static_cast<ptrdiff_t>(header_at - buffer_start));
    } else {
        out_.write_all_at(header_at, header);
    }
    add_central_header(entry);
}

void ZipWriter::abandon_entry() {
    uint64_t header_at = open_.local_header_offset;
    open_zip64_ = false;
    uint64_t buffer_start = position_ - buffer_.size();
    if (header_at >= buffer_start) {
        buffer_.resize(static_cast<size_t>(header_at - buffer_start));
    } else {
        buffer_.clear();
        if (::lseek(out_.fd(), static_cast<off_t>(header_at), SEEK_SET) < 0)
            tool::fail_with_errno("cannot write " + out_.name(), errno);
        cut_at_finish_ = true;
    }
    position_ = header_at;
}

void ZipWriter::finish(const std::string& comment) {
    uint64_t directory_offset = position_;
    flush_directory();
    copy_bytes(directory_spool_, 0, directory_size_, "the central directory of " + out_.name() + " is cut short");
    put(encode_end_records(entry_count_, directory_offset, directory_size_, comment));
    flush();
    if (cut_at_finish_ && ::ftruncate(out_.fd(), static_cast<off_t>(position_)) != 0)
        tool::fail_with_errno("cannot write " + out_.name(), errno);
}

}  // namespace archive
