// Builds an archive from its plan: kept entries copied as they were, new
// files cut into pieces and compressed on all CPUs (see archive_builder.h).
#include "tools/archive/archive_builder.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include "tools/archive/piece_compressor.h"
#include "tools/archive/zip_writer.h"
#include "tools/common/failure.h"

namespace archive {

namespace {

constexpr unsigned max_workers = 64;

}  // namespace

unsigned available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::clamp(static_cast<unsigned>(CPU_COUNT(&set)), 1u, max_workers);
}

Entry entry_for_file(const std::string& name, const SourceFile& source) {
    Entry entry;
    entry.name = name;
    if (name_is_utf8(name)) entry.flags |= flag_utf8_name;
    entry.stamp = dos_stamp_of(source.mtime);
    entry.mtime = source.mtime;
    entry.uncompressed_size = source.size;
    uint32_t dos_attributes = dos_attr_archive | ((source.mode & S_IWUSR) ? 0 : dos_attr_read_only) |
                              (S_ISDIR(source.mode) ? dos_attr_directory : 0);
    entry.external_attributes = (static_cast<uint32_t>(source.mode) & 0xFFFF) << 16 | dos_attributes;
    return entry;
}

namespace {

// One job: a piece of one file. A file of one piece is compressed whole and
// stored as it is when that does not make it smaller; the pieces of a
// longer file join into one deflate stream (see piece_compressor.h).
struct Piece {
    size_t plan_index = 0;
    uint64_t offset = 0;
    size_t length = 0;
    PieceRole role = PieceRole::whole;
};

// How reading a piece went: a file gone or out of reach leaves its entry
// out of the archive; any other failure ends the build.
enum class Outcome { read, gone, unreadable, failed };

struct PieceResult {
    std::vector<uint8_t> bytes;
    uint32_t crc = 0;
    bool stored = false;
    Outcome outcome = Outcome::read;
    std::string error;
    bool ready = false;
};

struct SourceGone {};
struct SourceUnreadable : tool::Failure {
    using tool::Failure::Failure;
};

bool is_directory_source(const PlannedEntry& planned) { return planned.source && S_ISDIR(planned.source->mode); }

std::vector<Piece> cut_into_pieces(const std::vector<PlannedEntry>& plan, size_t piece_size) {
    std::vector<Piece> pieces;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (!plan[i].source || is_directory_source(plan[i])) continue;
        uint64_t size = plan[i].source->size;
        if (size <= piece_size) {
            pieces.push_back({i, 0, static_cast<size_t>(size), PieceRole::whole});
            continue;
        }
        for (uint64_t offset = 0; offset < size; offset += piece_size) {
            size_t length = static_cast<size_t>(std::min<uint64_t>(piece_size, size - offset));
            pieces.push_back({i, offset, length, offset + length == size ? PieceRole::closing : PieceRole::leading});
        }
    }
    return pieces;
}

// Reads a piece from the very file the plan found, into `buffer`.
std::span<const uint8_t> read_piece(const SourceFile& source, const Piece& piece, std::vector<uint8_t>& buffer) {
    int fd = ::open(source.host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) throw SourceGone{};
    if (fd < 0) throw SourceUnreadable("cannot read " + source.shown + ": " + tool::errno_text(errno));
    host::File file(fd, source.shown);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || st.st_dev != source.device || st.st_ino != source.inode)
        throw tool::Failure(source.shown + " was replaced while it was archived");
    if (buffer.size() < piece.length) buffer.resize(piece.length);
    auto bytes = std::span(buffer).first(piece.length);
    if (file.read_at(piece.offset, bytes) != bytes.size()) throw tool::Failure(source.shown + " shrank while it was archived");
    return bytes;
}

PieceResult compress_piece(const SourceFile& source, const Piece& piece, PieceCompressor& compressor,
                           std::vector<uint8_t>& buffer) {
    PieceResult result;
    auto data = read_piece(source, piece, buffer);
    result.crc = crc32_update(0, data);
    CompressedPiece compressed = compressor.compress(data, piece.role);
    result.bytes = std::move(compressed.bytes);
    result.stored = compressed.stored;
    return result;
}

// A worker costs more to start, and to hand each piece over to, than a
// small file takes to compress: one for each few hundred KiB of work, up to
// one for each CPU, and none for less, which the writer compresses itself.
unsigned workers_for(const std::vector<Piece>& pieces) {
    constexpr uint64_t work_per_worker = 256 << 10;
    uint64_t bytes = 0;
    for (const Piece& piece : pieces) bytes += piece.length;
    return static_cast<unsigned>(std::min<uint64_t>(bytes / work_per_worker, available_cpus()));
}

// Workers take the pieces in order and compress them; the writer takes the
// results in the same order. A worker starts a piece only while the pieces
// started and not yet taken hold less than the budget, so that memory stays
// bounded whatever the sizes of the files and the number of workers.
//
// The writer hands over one piece after another, and a small file's piece
// takes less time to compress than a thread takes to be woken: a thread is
// woken only when another waits for what it does (the writer for the very
// piece just done, a worker for room in the budget), and while many pieces
// wait a worker takes a few small ones at a time and hands their results
// over together, so that the lock is passed, and the writer woken, once
// for them all.
class PiecePool {
public:
    PiecePool(const std::vector<PlannedEntry>& plan, std::vector<Piece> pieces, const BuildSettings& settings)
        : plan_(plan), pieces_(std::move(pieces)), results_(pieces_.size()), level_(settings.level),
          budget_(std::max(settings.piece_size, pieces_in_flight_budget)) {
        unsigned count = settings.workers ? settings.workers : workers_for(pieces_);
        count = static_cast<unsigned>(std::min<size_t>(count, pieces_.size()));
        // A batch leaves each worker several to take, so that none waits
        // idle while another works through a long one.
        batch_limit_ = count == 0 ? 1 : std::clamp<size_t>(pieces_.size() / (size_t{count} * 8), 1, max_batch_pieces);
        for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
    }
    ~PiecePool() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        room_.notify_all();
        for (auto& worker : workers_) worker.join();
    }
    PiecePool(const PiecePool&) = delete;
    PiecePool& operator=(const PiecePool&) = delete;

    const std::vector<Piece>& pieces() const { return pieces_; }

    // The result of piece `index`, waited for; the pieces are taken in order.
    PieceResult take(size_t index) {
        if (workers_.empty()) return compress_here(index);
        std::unique_lock lock(mutex_);
        if (!results_[index].ready) {
            awaited_ = index;
            ready_.wait(lock, [&] { return results_[index].ready; });
            awaited_ = none;
        }
        PieceResult result = std::move(results_[index]);
        in_flight_ -= pieces_[index].length;
        bool wake = waiting_for_room_ > 0 && may_start_next();
        lock.unlock();
        if (wake) room_.notify_one();
        return result;
    }

private:
    static constexpr size_t none = SIZE_MAX;

    bool may_start_next() const {
        return next_ >= pieces_.size() || in_flight_ == 0 || in_flight_ + pieces_[next_].length <= budget_;
    }

    // A compressor of this pool's level, or the reason it could not be made.
    struct Compressor {
        std::optional<PieceCompressor> compressor;
        std::string setup_error;
        std::vector<uint8_t> buffer;

        explicit Compressor(int level) {
            try {
                compressor.emplace(level);
            } catch (const tool::Failure& failure) {
                setup_error = failure.what();
            }
        }
    };

    PieceResult compress(size_t index, Compressor& with) {
        PieceResult result;
        const Piece& piece = pieces_[index];
        try {
            if (!with.compressor) throw tool::Failure(with.setup_error);
            result = compress_piece(*plan_[piece.plan_index].source, piece, *with.compressor, with.buffer);
        } catch (const SourceGone&) {
            result = PieceResult{};
            result.outcome = Outcome::gone;
        } catch (const SourceUnreadable& failure) {
            result = PieceResult{};
            result.outcome = Outcome::unreadable;
            result.error = failure.what();
        } catch (const std::exception& failure) {
            result = PieceResult{};
            result.outcome = Outcome::failed;
            result.error = failure.what();
        }
        result.ready = true;
        return result;
    }

    PieceResult compress_here(size_t index) {
        if (!own_) own_.emplace(level_);
        return compress(index, *own_);
    }

    // The pieces from next_ on that a worker takes at once: one, or while
    // many wait, a few small ones that the budget has room for.
    std::pair<size_t, size_t> claim_batch() {
        size_t first = next_;
        size_t bytes = 0;
        do {
            bytes += pieces_[next_].length;
            in_flight_ += pieces_[next_].length;
            ++next_;
        } while (next_ < pieces_.size() && next_ - first < batch_limit_ && bytes < max_batch_bytes &&
                 in_flight_ + pieces_[next_].length <= budget_);
        return {first, next_};
    }

    void work() {
        Compressor compressor(level_);
        std::vector<PieceResult> done;   // the batch's, handed over together
        for (;;) {
            size_t first, end;
            bool more_room;
            {
                std::unique_lock lock(mutex_);
                ++waiting_for_room_;
                room_.wait(lock, [&] { return stop_ || next_ >= pieces_.size() || may_start_next(); });
                --waiting_for_room_;
                if (stop_ || next_ >= pieces_.size()) return;
                std::tie(first, end) = claim_batch();
                more_room = waiting_for_room_ > 0 && next_ < pieces_.size() && may_start_next();
            }
            if (more_room) room_.notify_one();
            done.clear();
            for (size_t index = first; index < end; ++index) done.push_back(compress(index, compressor));
            bool awaited;
            {
                std::lock_guard lock(mutex_);
                for (size_t index = first; index < end; ++index) results_[index] = std::move(done[index - first]);
                awaited = awaited_ >= first && awaited_ < end;
            }
            if (awaited) ready_.notify_one();
        }
    }

    // Pieces started and not yet written may hold this many bytes.
    static constexpr size_t pieces_in_flight_budget = 48 << 20;
    // What a worker takes at once, at most.
    static constexpr size_t max_batch_pieces = 16;
    static constexpr size_t max_batch_bytes = 256 << 10;

    const std::vector<PlannedEntry>& plan_;
    std::vector<Piece> pieces_;
    std::vector<PieceResult> results_;
    int level_;
    size_t budget_;
    size_t batch_limit_ = 1;
    std::mutex mutex_;
    std::condition_variable room_;    // for the workers: a piece may start
    std::condition_variable ready_;   // for the writer: the piece it waits for is there
    size_t next_ = 0;                 // the next piece a worker takes
    size_t in_flight_ = 0;            // the bytes of the pieces started and not yet taken
    size_t awaited_ = none;           // the piece the writer waits for
    unsigned waiting_for_room_ = 0;   // workers
    bool stop_ = false;
    std::optional<Compressor> own_;   // the writer's, when there are no workers
    std::vector<std::thread> workers_;
};

void advance(tool::Progress* progress, uint64_t files, uint64_t bytes) {
    if (progress) progress->advance(files, bytes);
}

// Takes the results of the pieces of one file from `next` on, up to its
// last, without writing them.
void skip_pieces(PiecePool& pool, size_t& next, bool last) {
    while (!last) {
        last = pool.pieces()[next].role != PieceRole::leading;
        pool.take(next);
        ++next;
    }
}

// What stops an entry: a failure ends the build, a file gone or out of
// reach is left out.
bool stops_entry(const PieceResult& result) {
    if (result.outcome == Outcome::failed) throw tool::Failure(result.error);
    return result.outcome != Outcome::read;
}

// Writes one new file's entry from its pieces, starting at `next`; a file
// gone or out of reach leaves nothing written, and how it went is returned.
PieceResult write_new_entry(ZipWriter& writer, const PlannedEntry& planned, PiecePool& pool, size_t& next,
                            tool::Progress* progress) {
    const SourceFile& source = *planned.source;
    PieceResult first = pool.take(next);
    bool last = pool.pieces()[next].role != PieceRole::leading;
    ++next;
    if (stops_entry(first)) {
        skip_pieces(pool, next, last);
        return first;
    }
    Entry entry = planned.entry;
    entry.method = first.stored ? method_stored : method_deflated;
    writer.begin_entry(entry, may_need_zip64(source.size));
    uint32_t crc = first.crc;
    uint64_t compressed = first.bytes.size();
    writer.write_data(first.bytes);
    advance(progress, 0, pool.pieces()[next - 1].length);
    while (!last) {
        const Piece& piece = pool.pieces()[next];
        PieceResult result = pool.take(next);
        last = piece.role != PieceRole::leading;
        ++next;
        if (stops_entry(result)) {
            writer.abandon_entry();
            skip_pieces(pool, next, last);
            return result;
        }
        crc = crc32_join(crc, result.crc, piece.length);
        compressed += result.bytes.size();
        writer.write_data(result.bytes);
        advance(progress, 0, piece.length);
    }
    writer.end_entry(crc, compressed, source.size);
    advance(progress, 1, 0);
    return {};
}

// A directory's entry: its name, date and attributes, no data.
void write_directory_entry(ZipWriter& writer, const PlannedEntry& planned, tool::Progress* progress) {
    Entry entry = planned.entry;
    entry.method = method_stored;
    writer.begin_entry(entry, false);
    writer.end_entry(0, 0, 0);
    advance(progress, 1, 0);
}

// Kept entries from `first` on that lie one after another in the earlier
// archive, and where they begin and end there; copied as they are, they
// need one copy for all. Only the first and the last local header are read:
// each entry between lies wholly before the next one's header, so the bytes
// from the first header to the last entry's end hold them all. An entry
// with a data descriptor is copied alone (count 0), its descriptor written
// anew.
struct KeptRun {
    size_t count = 0;
    uint64_t start = 0;
    uint64_t end = 0;
};

KeptRun kept_run(const std::vector<PlannedEntry>& plan, size_t first, const ZipReader& earlier) {
    KeptRun run;
    run.start = plan[first].entry.local_header_offset;
    uint64_t earliest_end = run.start;   // where the entry before ends at the earliest
    for (size_t i = first; i < plan.size(); ++i) {
        const Entry& entry = plan[i].entry;
        if (plan[i].source || (entry.flags & flag_data_descriptor) || entry.local_header_offset < earliest_end) break;
        earliest_end = entry.local_header_offset + local_header_size + entry.name.size() + entry.compressed_size;
        ++run.count;
    }
    if (run.count == 0) return run;
    earlier.data_offset(plan[first].entry);   // reads the first local header, which must be sound
    const Entry& last = plan[first + run.count - 1].entry;
    run.end = earlier.data_offset(last) + last.compressed_size;
    return run;
}

}  // namespace

BuildReport build_archive(const std::vector<PlannedEntry>& plan, const ZipReader* earlier, const host::File& out,
                          const std::string& comment, const BuildSettings& settings, const WrittenHook& written) {
    PiecePool pool(plan, cut_into_pieces(plan, std::max<size_t>(settings.piece_size, 1)), settings);
    ZipWriter writer(out);
    writer.reserve(plan.size());
    BuildReport report;
    size_t next_piece = 0;
    for (size_t i = 0; i < plan.size();) {
        const PlannedEntry& planned = plan[i];
        if (is_directory_source(planned)) {
            write_directory_entry(writer, planned, settings.progress);
            if (written) written(planned, writer.entries().back());
            ++i;
            continue;
        }
        if (planned.source) {
            PieceResult left_out = write_new_entry(writer, planned, pool, next_piece, settings.progress);
            if (left_out.outcome == Outcome::read) {
                if (written) written(planned, writer.entries().back());
            } else if (left_out.outcome == Outcome::unreadable) {
                report.unreadable.push_back(left_out.error);
            } else {
                report.gone.push_back(i);
                // The file is no longer there to be named: its entry stays as it was.
                if (planned.replaced && earlier) {
                    Entry replaced = earlier->entry(*planned.replaced);
                    writer.copy_entry(replaced, earlier->file(), earlier->data_offset(replaced));
                }
            }
            ++i;
            continue;
        }
        if (earlier == nullptr) throw tool::Failure("an entry to keep has no archive to come from");
        KeptRun run = kept_run(plan, i, *earlier);
        if (run.count == 0) {
            writer.copy_entry(planned.entry, earlier->file(), earlier->data_offset(planned.entry));
            run.count = 1;
        } else {
            std::vector<Entry> entries;
            for (size_t k = i; k < i + run.count; ++k) entries.push_back(plan[k].entry);
            writer.copy_run(std::move(entries), earlier->file(), run.start, run.end);
        }
        for (size_t k = i; k < i + run.count; ++k) {
            advance(settings.progress, 1, plan[k].entry.uncompressed_size);
            if (written) written(plan[k], writer.entries()[writer.entries().size() - (i + run.count - k)]);
        }
        i += run.count;
    }
    writer.finish(comment);
    return report;
}

}  // namespace archive
