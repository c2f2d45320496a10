// Writes a ZIP archive front to back, entries new or copied from an earlier
// archive, with ZIP64 records where they are needed.
#include "tools/archive/zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "tools/common/failure.h"

namespace archive {

namespace {

constexpr size_t buffer_size = 1 << 20;
constexpr uint64_t writeback_step = 8 << 20;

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

ZipWriter::ZipWriter(const host::File& out) : out_(out) { buffer_.reserve(buffer_size); }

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
    // copy_file_range lets the kernel move the bytes (or share them); a
    // pread/write loop does it where the kernel cannot.
    auto in_offset = static_cast<off_t>(offset);
    uint64_t left = length;
    while (left > 0) {
        ssize_t moved = ::copy_file_range(source.fd(), &in_offset, out_.fd(), nullptr,
                                          static_cast<size_t>(std::min<uint64_t>(left, writeback_step)), 0);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) break;
        left -= static_cast<uint64_t>(moved);
        position_ += static_cast<uint64_t>(moved);
        start_writeback();
    }
    std::vector<uint8_t> chunk(std::min<uint64_t>(left, buffer_size));
    while (left > 0) {
        auto piece = std::span(chunk).first(static_cast<size_t>(std::min<uint64_t>(left, chunk.size())));
        source.read_exact_at(static_cast<uint64_t>(in_offset), piece, what_if_short);
        out_.write_all(piece);
        in_offset += static_cast<off_t>(piece.size());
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
    entries_.push_back(std::move(entry));
}

void ZipWriter::copy_run(std::vector<Entry> run, const host::File& source, uint64_t start, uint64_t end) {
    flush();
    for (Entry& entry : run) entry.local_header_offset = position_ + (entry.local_header_offset - start);
    copy_bytes(source, start, end - start, source.name() + " is damaged: it is cut short");
    entries_.insert(entries_.end(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
}

void ZipWriter::begin_entry(Entry entry, bool zip64) {
    entry.local_header_offset = position_;
    entry.flags &= static_cast<uint16_t>(~flag_data_descriptor);
    put(encode_local_header(entry, zip64));
    open_zip64_ = zip64;
    entries_.push_back(std::move(entry));
}

void ZipWriter::write_data(std::span<const uint8_t> bytes) { put(bytes); }

void ZipWriter::end_entry(uint32_t crc, uint64_t compressed_size, uint64_t uncompressed_size) {
    Entry& entry = entries_.back();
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
}

void ZipWriter::abandon_entry() {
    uint64_t header_at = entries_.back().local_header_offset;
    entries_.pop_back();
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
    for (const Entry& entry : entries_) put(encode_central_header(entry));
    put(encode_end_records(entries_.size(), directory_offset, position_ - directory_offset, comment));
    flush();
    if (cut_at_finish_ && ::ftruncate(out_.fd(), static_cast<off_t>(position_)) != 0)
        tool::fail_with_errno("cannot write " + out_.name(), errno);
}

}  // namespace archive
