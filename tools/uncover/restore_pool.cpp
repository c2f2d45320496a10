// The workers that restore files on all CPUs at once (see restore_pool.h).
#include "tools/uncover/restore_pool.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/archive/entry_path.h"
#include "tools/common/failure.h"
#include "tools/common/tool_output.h"
#include "tools/host_files/host_file.h"
#include "tools/uncover/entry_checks.h"
#include "tools/uncover/restored_file.h"

namespace uncover {

namespace {

// All workers' buffers for entries read whole stay within this.
constexpr size_t whole_buffers_budget = 96 << 20;
// Threads that put files in place: as many as there are workers writing
// them, so that placing keeps up with the writing, and at least a few, as
// renaming and removing a replaced file (whose blocks some file systems
// free by waiting for the device) wait rather than work.
constexpr unsigned fewest_placers = 8;
// Files that wait to be written out before they replace others, at most:
// the fewer, the more often the disk is waited for.
constexpr size_t most_replacements_waiting = 8192;
// Files that take long enough to restore that they go first.
constexpr uint64_t large_file = 1 << 20;
// A worker joins another in a directory where this many files wait.
constexpr size_t crowd = 16;
// Workers are woken for every so many small files submitted.
constexpr size_t wake_batch = 4;
// Jobs are handed to the workers so many at a time, so that the thread
// that submits them seldom waits for the workers' lock.
constexpr size_t submit_batch = 16;

// Makes room for `count` descriptors while the process has one thread: the
// system grows a table of descriptors that threads share only after
// waiting for every CPU to pass a quiet point, and all of them wait with it.
void reserve_descriptors(int any_open, size_t count) {
    int high = ::fcntl(any_open, F_DUPFD_CLOEXEC, static_cast<int>(count));
    if (high >= 0) ::close(high);
}

// Writes out to the disk what was written to the file systems these
// directories lie on; why that failed, or nothing.
std::string write_out(const std::map<dev_t, Directory>& file_systems) {
    for (const auto& [device, directory] : file_systems)
        if (::syncfs(directory->fd()) != 0) return tool::errno_text(errno);
    return {};
}

// How many files may wait to replace others, each holding a descriptor and
// perhaps one of its directory, while as many more are written out: the
// limit on descriptors is raised as far as the system lets, for up to
// most_replacements_waiting. Where the limit leaves no room, one at a time.
size_t room_for_replacements(size_t other_descriptors) {
    constexpr size_t each = 2 * 2;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        rlim_t wanted = each * most_replacements_waiting + other_descriptors;
        if (limit.rlim_cur < wanted) {
            struct rlimit more = {std::min(wanted, limit.rlim_max), limit.rlim_max};
            ::setrlimit(RLIMIT_NOFILE, &more);
        }
    }
    size_t allowed = host::descriptor_limit();
    if (allowed <= other_descriptors + each) return 1;
    return std::min<size_t>(most_replacements_waiting, (allowed - other_descriptors) / each);
}

// Each worker holds the file it writes and perhaps the one it compares it
// with; with few descriptors allowed, fewer workers share them.
unsigned workers_within_descriptors(unsigned wanted) {
    size_t allowed = host::descriptor_limit() / 16;
    return static_cast<unsigned>(std::clamp<size_t>(allowed, 1, std::max(wanted, 1u)));
}

}  // namespace

RestorePool::RestorePool(const archive::ZipReader& reader, unsigned workers, size_t held_elsewhere)
    : reader_(reader), worker_count_(workers_within_descriptors(workers)),
      whole_limit_(std::clamp<size_t>(whole_buffers_budget / (2 * worker_count_), 256 << 10, 8 << 20)),
      queue_(large_file, crowd, wake_batch),
      // The placers hold only the files handed to them, counted with those waiting.
      replacements_waiting_(room_for_replacements(2 * worker_count_ + 16 + held_elsewhere)) {
    reserve_descriptors(reader.file().fd(), 4 * replacements_waiting_ + 2 * worker_count_ + 16 + held_elsewhere);
    for (unsigned i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { work(); });
    replacer_ = std::thread([this] { write_out_replacements(); });
    for (unsigned i = 0; i < std::max(fewest_placers, worker_count_); ++i) placers_.emplace_back([this] { place_written_out(); });
}

RestorePool::~RestorePool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    job_waiting_.notify_all();
    for (auto& worker : workers_) worker.join();
    finish();
}

std::vector<std::string> RestorePool::finish() {
    if (replacer_.joinable()) {
        {
            std::lock_guard lock(replacement_mutex_);
            replacements_closed_ = true;
        }
        replacement_waiting_.notify_all();
        replacer_.join();
    }
    {
        std::lock_guard lock(placing_mutex_);
        placings_closed_ = true;
    }
    placing_waiting_.notify_all();
    for (auto& placer : placers_) placer.join();
    placers_.clear();
    // The names, too, are on the disk before the restore ends.
    std::string not_written_out = write_out(renamed_in_);
    renamed_in_.clear();
    if (!not_written_out.empty()) late_failures_.push_back("cannot write out the files restored: " + not_written_out);
    return std::move(late_failures_);
}

// ------------------------------------------------- replacing, written out

void RestorePool::replace_once_written_out(Replacement replacement) {
    std::unique_lock lock(replacement_mutex_);
    // Each file waiting holds a descriptor.
    replacement_room_.wait(lock, [&] { return replacements_.size() < replacements_waiting_; });
    replacements_.push_back(std::move(replacement));
    replacement_waiting_.notify_one();
}

// Takes all the files waiting at once, while the workers go on.
void RestorePool::write_out_replacements() {
    for (;;) {
        std::vector<Replacement> batch;
        {
            std::unique_lock lock(replacement_mutex_);
            replacement_waiting_.wait(lock, [&] { return replacements_closed_ || !replacements_.empty(); });
            if (replacements_.empty()) return;
            batch.swap(replacements_);
        }
        replacement_room_.notify_all();
        std::map<dev_t, Directory> file_systems;
        std::string not_written_out;
        for (const Replacement& replacement : batch) {
            const Directory& directory = replacement.file->directory();
            struct stat st {};
            if (::fstat(directory->fd(), &st) == 0)
                file_systems.emplace(st.st_dev, directory);
            else
                not_written_out = tool::errno_text(errno);
        }
        if (not_written_out.empty()) not_written_out = write_out(file_systems);
        renamed_in_.merge(file_systems);
        {
            std::lock_guard lock(placing_mutex_);
            for (Replacement& replacement : batch) {
                replacement.not_written_out = not_written_out;
                placings_.push_back(std::move(replacement));
            }
        }
        placing_waiting_.notify_all();
    }
}

// Renaming and removing wait on the directories' locks and the disk far
// more than they work, so several threads do that beside the restoring.
void RestorePool::place_written_out() {
    for (;;) {
        Replacement replacement;
        {
            std::unique_lock lock(placing_mutex_);
            placing_waiting_.wait(lock, [&] { return placings_closed_ || !placings_.empty(); });
            if (placings_.empty()) return;
            replacement = std::move(placings_.front());
            placings_.pop_front();
        }
        put_in_place(replacement);
    }
}

void RestorePool::put_in_place(Replacement& replacement) {
    Outcome& outcome = *replacement.outcome;
    NameIn displaced;
    if (stopping_.load(std::memory_order_relaxed)) {
        outcome.interrupted = true;
    } else if (!replacement.not_written_out.empty()) {
        outcome.failure = "cannot write " + replacement.shown + ": " + replacement.not_written_out +
                          "; the earlier file is left as it was";
    } else {
        try {
            displaced = replacement.file->replace();
            outcome.failure = replacement.file->date_failure();
        } catch (const std::exception& error) {
            outcome.failure = error.what();
            if (outcome.failure.empty()) outcome.failure = "cannot restore " + replacement.shown;
        }
    }
    replacement.file.reset();
    mark_done(outcome);
    if (displaced.directory) remove_displaced(displaced, replacement.shown);
}

void RestorePool::remove_displaced(const NameIn& file, const std::string& shown) {
    if (::unlinkat(file.directory->fd(), file.name.c_str(), 0) == 0 || errno == ENOENT) return;
    std::string why = tool::errno_text(errno);
    std::lock_guard lock(placing_mutex_);
    late_failures_.push_back("cannot remove the file " + shown + " replaced, left as " + tool::shown_name(file.name) +
                                ": " + why);
}

// ------------------------------------------------------------------ jobs

size_t RestorePool::submit(RestoreJob job) {
    size_t id = submitted_ + pending_.size();
    size_t directory = numbers_.emplace(job.place.directory->host_path(), numbers_.size()).first->second;
    pending_.push_back({std::move(job), directory});
    if (pending_.size() >= submit_batch) hand_over();
    return id;
}

void RestorePool::hand_over() {
    if (pending_.empty()) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        for (Submitted& job : pending_) {
            // Waking a worker costs more than a small file, and a worker
            // woken for every one keeps the submitting thread behind.
            wake |= queue_.add(released_ + jobs_.size(), job.directory, job.job.entry.uncompressed_size);
            jobs_.push_back(std::move(job));
            outcomes_.emplace_back();
        }
    }
    submitted_ += pending_.size();
    pending_.clear();
    if (wake) job_waiting_.notify_one();
}

bool RestorePool::finished(size_t id, std::chrono::milliseconds patience) {
    if (id < submitted_ && outcome(id).done.load(std::memory_order_acquire)) return true;
    if (patience.count() == 0) return false;
    hand_over();
    const Outcome& outcome = this->outcome(id);
    std::unique_lock lock(mutex_);
    // Jobs that waited for company go now.
    if (queue_.offers_more()) job_waiting_.notify_all();
    return job_done_.wait_for(lock, patience, [&] { return outcome.done.load(std::memory_order_acquire); });
}

const std::string& RestorePool::failure(size_t id) { return outcome(id).failure; }

void RestorePool::release_through(size_t id) {
    std::lock_guard lock(mutex_);
    while (released_ <= id && released_ < submitted_ && outcomes_.front().done.load(std::memory_order_acquire)) {
        jobs_.pop_front();
        outcomes_.pop_front();
        ++released_;
    }
}

void RestorePool::work() {
    std::optional<archive::WholeReading> reading;
    std::string setup_error;
    try {
        reading.emplace();
    } catch (const std::exception& failure) {
        setup_error = failure.what();
    }
    std::optional<size_t> previous;   // the directory of the last job
    std::unique_lock lock(mutex_);
    for (;;) {
        // Taken under the same lock as the last job was given back, so that
        // the worker keeps its directory while files wait there.
        std::optional<JobQueue::Taken> taken;
        job_waiting_.wait(lock, [&] { return stop_ || (taken = queue_.take(previous)); });
        if (stop_) {
            if (taken) queue_.done(taken->directory);
            return;
        }
        if (queue_.offers_more()) job_waiting_.notify_one();
        size_t directory = taken->directory;
        previous = directory;
        Outcome& outcome = this->outcome(taken->job);
        // Moved out, so that its directory is closed once no job wants it.
        RestoreJob job = std::move(jobs_[taken->job - released_].job);
        lock.unlock();

        std::unique_ptr<RestoredFile> waiting;
        try {
            if (!reading) throw tool::Failure(setup_error);
            if (must_write(job, *reading))
                waiting = restore(job, *reading);
            else
                outcome.found_in_place = true;
        } catch (const Stopped&) {
            outcome.interrupted = true;
        } catch (const std::exception& error) {
            outcome.failure = error.what();
            if (outcome.failure.empty()) outcome.failure = "cannot restore " + job.shown;
        }
        if (waiting)
            replace_once_written_out({std::move(waiting), &outcome, job.shown, {}});
        else
            mark_done(outcome);

        lock.lock();
        queue_.done(directory);
    }
}

void RestorePool::mark_done(Outcome& outcome) {
    {
        std::lock_guard lock(mutex_);
        outcome.done.store(true, std::memory_order_release);
    }
    job_done_.notify_all();
}

// A read-only file that holds the entry's bytes, with its date and
// read-only as the entry is, is what restoring it would leave: a tree
// restored over itself, with the read-only files a checkout keeps, is whole.
bool RestorePool::holds_the_entry(const RestoreJob& job, const struct stat& there, archive::WholeReading& reading) {
    const archive::Entry& entry = job.entry;
    if (static_cast<uint64_t>(there.st_size) != entry.uncompressed_size || there.st_mtime != job.mtime.tv_sec ||
        (job.mode & S_IWUSR))
        return false;
    int fd = ::openat(job.place.directory->fd(), job.place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    host::File file(fd, job.shown);
    std::vector<uint8_t> file_bytes;
    return holds_entry_bytes(reader_, entry, file, whole_limit_, reading, file_bytes, [&] { stop_if_asked(); });
}

bool RestorePool::must_write(const RestoreJob& job, archive::WholeReading& reading) {
    stop_if_asked();
    auto there = job.replaces ? host::examine(job.place.place()) : std::nullopt;
    if (!there) return true;
    std::string why = never_replaced(*there);
    if (why.empty()) return true;
    if (S_ISREG(there->st_mode) && holds_the_entry(job, *there, reading)) return false;
    throw tool::Failure("cannot restore " + tool::shown_name(job.entry.name) + ": " + job.shown + " " + why);
}

std::unique_ptr<RestoredFile> RestorePool::restore(const RestoreJob& job, archive::WholeReading& reading) {
    const archive::Entry& entry = job.entry;
    auto file = std::make_unique<RestoredFile>(job.place, job.shown, new_file_for(job.place, job.shown));
    if (entry.uncompressed_size <= whole_limit_ && entry.compressed_size <= whole_limit_) {
        auto data = reader_.extract_whole(entry, reading);
        file->write(data);
        bytes_done_ += data.size();
    } else {
        reader_.extract(entry, [&](std::span<const uint8_t> bytes) {
            stop_if_asked();
            file->write(bytes);
            bytes_done_ += bytes.size();
        });
    }
    stop_if_asked();
    file->finish(job.mode, job.mtime);
    if (!job.replaces) {
        file->take_free_name();
        return nullptr;
    }
    file->wait_hidden();
    return file;
}

}  // namespace uncover
