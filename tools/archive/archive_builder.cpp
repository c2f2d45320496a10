// Builds an archive from its plan: kept entries copied as they were, new
// files cut into pieces and compressed on all CPUs (see archive_builder.h).
#include "tools/archive/archive_builder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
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

Entry entry_for_file(const std::string& name, const FileFacts& facts) {
    Entry entry;
    entry.name = name;
    if (name_is_utf8(name)) entry.flags |= flag_utf8_name;
    entry.stamp = dos_stamp_of(facts.mtime);
    entry.mtime = facts.mtime;
    if (facts.mtime_ticks != 0) entry.mtime_ticks = facts.mtime_ticks;
    entry.status_changed = facts.status_changed;
    entry.uncompressed_size = facts.size;
    uint32_t dos_attributes = dos_attr_archive | ((facts.mode & S_IWUSR) ? 0 : dos_attr_read_only) |
                              (S_ISDIR(facts.mode) ? dos_attr_directory : 0);
    entry.external_attributes = (static_cast<uint32_t>(facts.mode) & 0xFFFF) << 16 | dos_attributes;
    return entry;
}

namespace {

// A file system that keeps times in whole seconds (or in steps of two, as
// FAT does) leaves a file written again within the step in which it was
// read with the change time it had when it was read: its entry could not
// tell that change from none. An entry whose file changed on a whole
// second that close before the build began to read keeps no change time,
// so that the next update takes the file again.
constexpr int64_t coarsest_time_step = 2'000'000'000;

Entry entry_read_from(const std::string& name, const FileFacts& facts, int64_t reading_began) {
    Entry entry = entry_for_file(name, facts);
    bool on_a_whole_second = facts.status_changed % 1'000'000'000 == 0;
    if (on_a_whole_second && facts.status_changed + coarsest_time_step > reading_began) entry.status_changed.reset();
    return entry;
}

int64_t wall_clock_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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
// out of the archive, one changed since the plan found it is read again
// as it is now (and one changing each time it is read is taken as last
// read); any other failure ends the build.
enum class Outcome { read, gone, unreadable, changed, changing, failed };

struct PieceResult {
    std::vector<uint8_t> bytes;
    uint32_t crc = 0;
    bool stored = false;
    Outcome outcome = Outcome::read;
    std::string error;
    bool ready = false;
};

struct TakenPiece {
    Piece piece;
    PieceResult result;
};

struct SourceGone {};
struct SourceChanged {};
struct SourceUnreadable : tool::Failure {
    using tool::Failure::Failure;
};

// The piece of a file of `size` bytes that starts at `offset`: the file
// whole when it takes no more than one piece, else one of its pieces.
Piece piece_at(size_t plan_index, uint64_t size, uint64_t offset, size_t piece_size) {
    if (size <= piece_size) return {plan_index, 0, static_cast<size_t>(size), PieceRole::whole};
    size_t length = static_cast<size_t>(std::min<uint64_t>(piece_size, size - offset));
    return {plan_index, offset, length, offset + length == size ? PieceRole::closing : PieceRole::leading};
}

bool has_data(const PlannedEntry& planned, const SourceFiles& sources) {
    return planned.is_new() && !S_ISDIR(sources.facts(planned.file).mode);
}

// The pieces of the plan's new files in plan order, one after another: a
// tree of a million files never holds a list of them all. A file of at
// most `piece_size` bytes is one piece, a longer one is cut.
class PieceCursor {
public:
    PieceCursor(const std::vector<PlannedEntry>& plan, const SourceFiles& sources, size_t piece_size)
        : plan_(plan), sources_(sources), piece_size_(piece_size) {
        find_file_from(0);
    }

    bool at_end() const { return place_ >= plan_.size(); }

    Piece current() const { return piece_at(place_, file_size(), offset_, piece_size_); }

    void advance() {
        Piece piece = current();
        if (piece.role == PieceRole::leading) {
            offset_ += piece.length;
        } else {
            find_file_from(place_ + 1);
        }
    }

    // The pieces and their bytes, counted from the start.
    std::pair<size_t, uint64_t> count_all() const {
        size_t pieces = 0;
        uint64_t bytes = 0;
        for (const PlannedEntry& planned : plan_) {
            if (!has_data(planned, sources_)) continue;
            uint64_t size = sources_.facts(planned.file).size;
            pieces += size <= piece_size_ ? 1 : static_cast<size_t>((size + piece_size_ - 1) / piece_size_);
            bytes += size;
        }
        return {pieces, bytes};
    }

private:
    uint64_t file_size() const { return sources_.facts(plan_[place_].file).size; }

    void find_file_from(size_t place) {
        while (place < plan_.size() && !has_data(plan_[place], sources_)) ++place;
        place_ = place;
        offset_ = 0;
    }

    const std::vector<PlannedEntry>& plan_;
    const SourceFiles& sources_;
    uint64_t piece_size_;
    size_t place_ = 0;
    uint64_t offset_ = 0;
};

int64_t change_time_of(const struct stat& st) {
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Whether the open file is the one `facts` tell of, as they found it: every
// write, truncation or change of permissions moves a file's change time;
// the date is compared too, which a change may set where the clock is too
// coarse to move the change time.
bool is_as_found(const host::File& file, const FileFacts& facts) {
    struct stat st {};
    return ::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == facts.device &&
           st.st_ino == facts.inode && static_cast<uint64_t>(st.st_size) == facts.size &&
           change_time_of(st) == facts.status_changed && st.st_mtime == facts.mtime &&
           static_cast<uint32_t>(st.st_mtim.tv_nsec / 100) == facts.mtime_ticks;
}

// Opens a source file for reading. Never waits: a FIFO put in the file's
// place opens at once, and is no file.
host::File open_source(const SourceFiles& sources, size_t file_index) {
    int fd = host::open_path(sources.host_path(file_index), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) throw SourceGone{};
    if (fd < 0) throw SourceUnreadable("cannot read " + sources.shown(file_index) + ": " + tool::errno_text(errno));
    return host::File(fd, sources.shown(file_index));
}

// Reads a piece from the very file the plan found, as the plan found it,
// into `buffer`. The file is looked at once the piece is read: whatever
// changed it since the plan (replaced, written to, cut short), before the
// reading or during it, shows there, so that a piece read from another
// state of the file is never taken for one of the file found. What is no
// longer a file fails to be read, and shows there too.
std::span<const uint8_t> read_piece(const SourceFiles& sources, size_t file_index, const Piece& piece,
                                    std::vector<uint8_t>& buffer) {
    const FileFacts& facts = sources.facts(file_index);
    host::File file = open_source(sources, file_index);
    if (buffer.size() < piece.length) buffer.resize(piece.length);
    auto bytes = std::span(buffer).first(piece.length);
    size_t got = 0;
    try {
        got = file.read_at(piece.offset, bytes);
    } catch (const tool::Failure&) {
        if (!is_as_found(file, facts)) throw SourceChanged{};
        throw;
    }
    if (got != bytes.size() || !is_as_found(file, facts)) throw SourceChanged{};
    return bytes;
}

PieceResult compress_piece(const SourceFiles& sources, size_t file_index, const Piece& piece,
                           PieceCompressor& compressor, std::vector<uint8_t>& buffer) {
    PieceResult result;
    auto data = read_piece(sources, file_index, piece, buffer);
    result.crc = crc32_update(0, data);
    CompressedPiece compressed = compressor.compress(data, piece.role);
    result.bytes = std::move(compressed.bytes);
    result.stored = compressed.stored;
    return result;
}

// A worker costs more to start, and to hand each piece over to, than a
// small file takes to compress: one for each few hundred KiB of work, up to
// one for each CPU, and none for less, which the writer compresses itself.
unsigned workers_for(uint64_t bytes) {
    constexpr uint64_t work_per_worker = 256 << 10;
    return static_cast<unsigned>(std::min<uint64_t>(bytes / work_per_worker, available_cpus()));
}

// Workers take the pieces in order and compress them; the writer takes the
// results in the same order. A worker starts a piece only while the pieces
// started and not yet taken hold less than the budget, and are fewer than
// a bound on their number (a tree of empty files holds no bytes), so that
// memory stays bounded whatever the sizes of the files and the number of
// workers.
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
    PiecePool(const std::vector<PlannedEntry>& plan, const SourceFiles& sources, const BuildSettings& settings)
        : plan_(plan), sources_(sources), cursor_(plan, sources, settings.piece_size), level_(settings.level),
          budget_(std::max(settings.piece_size, pieces_in_flight_budget)) {
        auto [pieces, bytes] = cursor_.count_all();
        unsigned count = settings.workers ? settings.workers : workers_for(bytes);
        count = static_cast<unsigned>(std::min<size_t>(count, pieces));
        // A batch leaves each worker several to take, so that none waits
        // idle while another works through a long one.
        batch_limit_ = count == 0 ? 1 : std::clamp<size_t>(pieces / (size_t{count} * 8), 1, max_batch_pieces);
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

    // The next piece in plan order and its result, waited for.
    TakenPiece take() {
        if (workers_.empty()) return compress_here();
        std::unique_lock lock(mutex_);
        auto ready = [&] { return (!window_.empty() && window_.front().result.ready) || (window_.empty() && cursor_.at_end()); };
        if (!ready()) {
            awaited_ = taken_;
            ready_.wait(lock, ready);
            awaited_ = none;
        }
        if (window_.empty()) throw tool::Failure("a piece was asked for beyond the last");
        TakenPiece taken{window_.front().piece, std::move(window_.front().result)};
        window_.pop_front();
        ++taken_;
        in_flight_ -= taken.piece.length;
        bool wake = waiting_for_room_ > 0 && room_for_batch();
        lock.unlock();
        if (wake) room_.notify_one();
        return taken;
    }

private:
    static constexpr size_t none = SIZE_MAX;

    bool may_start_next() const {
        return cursor_.at_end() || window_.empty() ||
               (window_.size() < max_pieces_in_flight && in_flight_ + cursor_.current().length <= budget_);
    }

    // A waiting worker is woken once there is room for a batch, not for
    // each piece the writer takes: once the budget is full, waking a thread
    // for each small file would cost the writer more than the file itself.
    bool room_for_batch() const {
        return cursor_.at_end() || window_.empty() ||
               (window_.size() + batch_limit_ <= max_pieces_in_flight &&
                in_flight_ + std::max(max_batch_bytes, cursor_.current().length) <= budget_);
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

    PieceResult compress(const Piece& piece, Compressor& with) {
        PieceResult result;
        try {
            if (!with.compressor) throw tool::Failure(with.setup_error);
            result = compress_piece(sources_, plan_[piece.plan_index].file, piece, *with.compressor, with.buffer);
        } catch (const SourceGone&) {
            result = PieceResult{};
            result.outcome = Outcome::gone;
        } catch (const SourceChanged&) {
            result = PieceResult{};
            result.outcome = Outcome::changed;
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

    TakenPiece compress_here() {
        if (cursor_.at_end()) throw tool::Failure("a piece was asked for beyond the last");
        if (!own_) own_.emplace(level_);
        Piece piece = cursor_.current();
        cursor_.advance();
        return {piece, compress(piece, *own_)};
    }

    // The pieces a worker takes at once, put in the window, their first's
    // number returned: one, or while many wait, a few small ones that the
    // budget has room for.
    size_t claim_batch(std::vector<Piece>& batch) {
        size_t first = taken_ + window_.size();
        size_t bytes = 0;
        batch.clear();
        do {
            Piece piece = cursor_.current();
            cursor_.advance();
            bytes += piece.length;
            in_flight_ += piece.length;
            window_.push_back({piece, {}});
            batch.push_back(piece);
        } while (!cursor_.at_end() && batch.size() < batch_limit_ && bytes < max_batch_bytes &&
                 window_.size() < max_pieces_in_flight && in_flight_ + cursor_.current().length <= budget_);
        return first;
    }

    void work() {
        Compressor compressor(level_);
        std::vector<Piece> batch;
        std::vector<PieceResult> done;   // the batch's, handed over together
        for (;;) {
            size_t first;
            bool more_room;
            {
                std::unique_lock lock(mutex_);
                ++waiting_for_room_;
                room_.wait(lock, [&] { return stop_ || room_for_batch(); });
                --waiting_for_room_;
                if (stop_ || cursor_.at_end()) return;
                first = claim_batch(batch);
                more_room = waiting_for_room_ > 0 && !cursor_.at_end() && room_for_batch();
            }
            if (more_room) room_.notify_one();
            done.clear();
            for (const Piece& piece : batch) done.push_back(compress(piece, compressor));
            bool awaited;
            {
                std::lock_guard lock(mutex_);
                for (size_t k = 0; k < done.size(); ++k) window_[first + k - taken_].result = std::move(done[k]);
                awaited = awaited_ >= first && awaited_ < first + done.size();
            }
            if (awaited) ready_.notify_one();
        }
    }

    // Pieces started and not yet written may hold this many bytes, and be
    // this many.
    static constexpr size_t pieces_in_flight_budget = 48 << 20;
    static constexpr size_t max_pieces_in_flight = 65536;
    // What a worker takes at once, at most.
    static constexpr size_t max_batch_pieces = 16;
    static constexpr size_t max_batch_bytes = 256 << 10;

    const std::vector<PlannedEntry>& plan_;
    const SourceFiles& sources_;
    PieceCursor cursor_;              // the next piece a worker takes
    int level_;
    size_t budget_;
    size_t batch_limit_ = 1;
    std::mutex mutex_;
    std::condition_variable room_;    // for the workers: a piece may start
    std::condition_variable ready_;   // for the writer: the piece it waits for is there
    std::deque<TakenPiece> window_;         // the pieces started and not yet taken, in order
    size_t taken_ = 0;                // the pieces the writer took: the number of the window's first
    size_t in_flight_ = 0;            // the bytes of the pieces in the window
    size_t awaited_ = none;           // the piece the writer waits for
    unsigned waiting_for_room_ = 0;   // workers
    bool stop_ = false;
    std::optional<Compressor> own_;   // the writer's, when there are no workers
    std::vector<std::thread> workers_;
};

void advance(tool::Progress* progress, uint64_t files, uint64_t bytes) {
    if (progress) progress->advance(files, bytes);
}

// Takes the results of the rest of one file's pieces without writing them.
void skip_pieces(PiecePool& pool, bool last) {
    while (!last) last = pool.take().piece.role != PieceRole::leading;
}

// What stops an entry: a failure ends the build, a file gone or out of
// reach is left out, one changed is read again.
bool stops_entry(const PieceResult& result) {
    if (result.outcome == Outcome::failed) throw tool::Failure(result.error);
    return result.outcome != Outcome::read;
}

// The next piece, which must be one of the file at `place`: the data of one
// file is never written under another's name.
TakenPiece take_piece_of(PiecePool& pool, size_t place) {
    TakenPiece taken = pool.take();
    if (taken.piece.plan_index != place) throw tool::Failure("the pieces of the files went out of step with their entries");
    return taken;
}

// Writes the entry of the new file at `place` from its pieces; a file gone
// or out of reach leaves nothing written, and how it went is returned.
PieceResult write_new_entry(ZipWriter& writer, const std::vector<PlannedEntry>& plan, size_t place,
                            const SourceFiles& sources, PiecePool& pool, int64_t reading_began, tool::Progress* progress) {
    size_t file = plan[place].file;
    const FileFacts& facts = sources.facts(file);
    TakenPiece first = take_piece_of(pool, place);
    bool last = first.piece.role != PieceRole::leading;
    if (stops_entry(first.result)) {
        skip_pieces(pool, last);
        return std::move(first.result);
    }
    Entry entry = entry_read_from(sources.entry_name(file), facts, reading_began);
    entry.method = first.result.stored ? method_stored : method_deflated;
    writer.begin_entry(std::move(entry), may_need_zip64(facts.size));
    uint32_t crc = first.result.crc;
    uint64_t compressed = first.result.bytes.size();
    writer.write_data(first.result.bytes);
    advance(progress, 0, first.piece.length);
    while (!last) {
        TakenPiece next = take_piece_of(pool, place);
        last = next.piece.role != PieceRole::leading;
        if (stops_entry(next.result)) {
            writer.abandon_entry();
            skip_pieces(pool, last);
            return std::move(next.result);
        }
        crc = crc32_join(crc, next.result.crc, next.piece.length);
        compressed += next.result.bytes.size();
        writer.write_data(next.result.bytes);
        advance(progress, 0, next.piece.length);
    }
    writer.end_entry(crc, compressed, facts.size);
    advance(progress, 1, 0);
    return {};
}

// What an open file is now; nothing when it is no longer a file.
std::optional<FileFacts> facts_now(const host::File& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileFacts{.size = static_cast<uint64_t>(st.st_size),
                     .mtime = static_cast<int64_t>(st.st_mtime),
                     .mode = st.st_mode,
                     .mtime_ticks = static_cast<uint32_t>(st.st_mtim.tv_nsec / 100),
                     .status_changed = change_time_of(st),
                     .device = st.st_dev,
                     .inode = st.st_ino};
}

// How a reading of a whole file went: the file stayed as it was while it
// was read, or it changed (and nothing was written), or it changed and was
// taken as read all the same.
enum class Reading { whole, changed, taken_as_read };

// Reads a file once more, whole, and writes its entry with what the file is
// now. The `last` reading is written however the file changed meanwhile:
// as far as it was read, and dated as the file was when the reading began,
// so that the next update takes it again.
Reading write_as_it_is_now(ZipWriter& writer, const SourceFiles& sources, size_t file_index, PieceCompressor& compressor,
                           size_t piece_size, std::vector<uint8_t>& buffer, int64_t reading_began, bool last) {
    host::File file = open_source(sources, file_index);
    std::optional<FileFacts> facts = facts_now(file);
    if (!facts) throw SourceGone{};
    uint64_t size = facts->size;
    uint64_t offset = 0;
    uint64_t compressed = 0;
    uint32_t crc = 0;
    bool begun = false;
    bool cut_short = false;
    do {
        Piece next = piece_at(0, size, offset, piece_size);
        if (buffer.size() < next.length) buffer.resize(next.length);
        auto bytes = std::span(buffer).first(next.length);
        if (size_t got = file.read_at(offset, bytes); got != next.length) {
            if (!last) {
                if (begun) writer.abandon_entry();
                return Reading::changed;
            }
            cut_short = true;
            size = offset + got;   // the entry ends where the file did
            next = {0, offset, got, offset == 0 ? PieceRole::whole : PieceRole::closing};
            bytes = bytes.first(got);
        }
        CompressedPiece piece = compressor.compress(bytes, next.role);
        if (!begun) {
            Entry entry = entry_read_from(sources.entry_name(file_index), *facts, reading_began);
            entry.method = piece.stored ? method_stored : method_deflated;
            writer.begin_entry(std::move(entry), may_need_zip64(size));
            begun = true;
        }
        crc = crc32_update(crc, bytes);
        compressed += piece.bytes.size();
        writer.write_data(piece.bytes);
        offset += next.length;
    } while (offset < size);
    bool whole = !cut_short && is_as_found(file, *facts);
    if (!whole && !last) {
        writer.abandon_entry();
        return Reading::changed;
    }
    writer.end_entry(crc, compressed, size);
    return whole ? Reading::whole : Reading::taken_as_read;
}

// A file that changed after the plan found it (saved anew, rewritten,
// grown or cut short) is read again, alone, as it is now: an entry holds
// one state of its file, never parts of two. One that changes each time
// it is read (a log written to all the while) is taken as last read, and
// its outcome says so.
PieceResult write_changed_file(ZipWriter& writer, const SourceFiles& sources, size_t file_index,
                               const BuildSettings& settings, int64_t reading_began) {
    constexpr int readings = 3;
    PieceCompressor compressor(settings.level);
    std::vector<uint8_t> buffer;
    PieceResult result;
    try {
        for (int reading = 1; reading <= readings; ++reading) {
            Reading how = write_as_it_is_now(writer, sources, file_index, compressor, settings.piece_size, buffer,
                                             reading_began, reading == readings);
            if (how == Reading::changed) continue;
            advance(settings.progress, 1, 0);
            if (how == Reading::taken_as_read) result.outcome = Outcome::changing;
            return result;
        }
    } catch (const SourceGone&) {
        result.outcome = Outcome::gone;
    } catch (const SourceUnreadable& failure) {
        result.outcome = Outcome::unreadable;
        result.error = failure.what();
    }
    return result;
}

// A directory's entry: its name, date and attributes, no data.
void write_directory_entry(ZipWriter& writer, const SourceFiles& sources, size_t file, int64_t reading_began,
                           tool::Progress* progress) {
    Entry entry = entry_read_from(sources.entry_name(file), sources.facts(file), reading_began);
    entry.method = method_stored;
    writer.begin_entry(std::move(entry), false);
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
    run.start = earlier.entry(plan[first].earlier).local_header_offset;
    uint64_t earliest_end = run.start;   // where the entry before ends at the earliest
    for (size_t i = first; i < plan.size(); ++i) {
        if (plan[i].is_new()) break;
        const Entry& entry = earlier.entry(plan[i].earlier);
        if ((entry.flags & flag_data_descriptor) || entry.local_header_offset < earliest_end) break;
        earliest_end = entry.local_header_offset + local_header_size + entry.name.size() + entry.compressed_size;
        ++run.count;
    }
    if (run.count == 0) return run;
    earlier.data_offset(earlier.entry(plan[first].earlier));   // reads the first local header, which must be sound
    const Entry& last = earlier.entry(plan[first + run.count - 1].earlier);
    run.end = earlier.data_offset(last) + last.compressed_size;
    return run;
}

// Copies the kept entries from `first` on, as many as lie one after
// another; how many.
size_t copy_kept(ZipWriter& writer, const std::vector<PlannedEntry>& plan, size_t first, const ZipReader& earlier,
                 tool::Progress* progress) {
    KeptRun run = kept_run(plan, first, earlier);
    if (run.count == 0) {
        const Entry& entry = earlier.entry(plan[first].earlier);
        writer.copy_entry(entry, earlier.file(), earlier.data_offset(entry));
        advance(progress, 1, entry.uncompressed_size);
        return 1;
    }
    uint64_t landed = writer.copy_run(earlier.file(), run.start, run.end);
    for (size_t k = first; k < first + run.count; ++k) {
        const Entry& entry = earlier.entry(plan[k].earlier);
        writer.add_copied(entry, landed + (entry.local_header_offset - run.start));
        advance(progress, 1, entry.uncompressed_size);
    }
    return run.count;
}

// What the kept entries take of the new archive at the least: their
// bytes are written whatever else the build finds.
uint64_t kept_length(const std::vector<PlannedEntry>& plan, const ZipReader* earlier) {
    uint64_t length = 0;
    if (earlier == nullptr) return length;
    for (const PlannedEntry& planned : plan)
        if (!planned.is_new()) length += earlier->least_copy_length(planned.earlier);
    return length;
}

}  // namespace

BuildReport build_archive(const std::vector<PlannedEntry>& plan, BuildFiles files, const std::string& comment,
                          const BuildSettings& settings, const WrittenHook& written) {
    BuildSettings sized = settings;
    sized.piece_size = std::max<size_t>(settings.piece_size, 1);
    const int64_t reading_began = wall_clock_now();
    PiecePool pool(plan, files.sources, sized);
    // A file system that finds blocks for the bytes only as it writes them
    // out reserves each block as the copy of the kept entries fills it;
    // claimed at once, they spare ext4 about a fifth of the copy's time.
    files.out.preallocate(kept_length(plan, files.earlier));
    ZipWriter writer(files.out, std::move(files.directory_spool));
    BuildReport report;
    for (size_t i = 0; i < plan.size();) {
        const PlannedEntry& planned = plan[i];
        if (!planned.is_new()) {
            if (files.earlier == nullptr) throw tool::Failure("an entry to keep has no archive to come from");
            i += copy_kept(writer, plan, i, *files.earlier, settings.progress);
            continue;
        }
        if (S_ISDIR(files.sources.facts(planned.file).mode)) {
            write_directory_entry(writer, files.sources, planned.file, reading_began, settings.progress);
            if (written) written(i, writer.last_entry());
            ++i;
            continue;
        }
        PieceResult left_out = write_new_entry(writer, plan, i, files.sources, pool, reading_began, settings.progress);
        if (left_out.outcome == Outcome::changed)
            left_out = write_changed_file(writer, files.sources, planned.file, sized, reading_began);
        if (left_out.outcome == Outcome::changing) report.changing.push_back(i);
        if (left_out.outcome == Outcome::read || left_out.outcome == Outcome::changing) {
            if (written) written(i, writer.last_entry());
        } else if (left_out.outcome == Outcome::unreadable) {
            report.unreadable.push_back(left_out.error);
        } else {
            report.gone.push_back(i);
            // The file is no longer there to be named: its entry stays as it was.
            if (planned.replaces() && files.earlier) {
                const Entry& entry = files.earlier->entry(planned.earlier);
                writer.copy_entry(entry, files.earlier->file(), files.earlier->data_offset(entry));
            }
        }
        ++i;
    }
    writer.finish(comment);
    return report;
}

}  // namespace archive
