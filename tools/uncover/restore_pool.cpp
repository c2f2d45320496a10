// The workers that restore files on all CPUs at once (see restore_pool.h).
#include "tools/uncover/restore_pool.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fcntl.h>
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
constexpr unsigned removers = 8;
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

}  // namespace

RestorePool::RestorePool(const archive::ZipReader& reader, unsigned workers, uint64_t block_size)
    : reader_(reader), whole_limit_(std::clamp<size_t>(whole_buffers_budget / (2 * std::max(workers, 1u)), 256 << 10, 8 << 20)),
      queue_(large_file, crowd, wake_batch), spares_(spare_limit(), block_size, large_file) {
    reserve_descriptors(reader.file().fd(), spare_limit() + 2 * (workers + removers) + 64);
    for (unsigned i = 0; i < std::max(workers, 1u); ++i) workers_.emplace_back([this] { work(); });
    for (unsigned i = 0; i < removers; ++i) removers_.emplace_back([this] { remove_replaced(); });
}

RestorePool::~RestorePool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    job_waiting_.notify_all();
    for (auto& worker : workers_) worker.join();
    finish_removals();
}

size_t RestorePool::descriptors_held() const { return 2 * spare_limit() + 2 * (workers_.size() + removers); }

std::vector<std::string> RestorePool::finish_removals() {
    remove_later(spares_.give_up());
    {
        std::lock_guard lock(removal_mutex_);
        removals_closed_ = true;
    }
    removal_waiting_.notify_all();
    for (auto& remover : removers_) remover.join();
    removers_.clear();
    return std::move(removal_failures_);
}

void RestorePool::remove_replaced() {
    for (;;) {
        Leftover removal;
        {
            std::unique_lock lock(removal_mutex_);
            removal_waiting_.wait(lock, [&] { return removals_closed_ || !removals_.empty(); });
            if (removals_.empty()) return;
            removal = std::move(removals_.front());
            removals_.pop_front();
        }
        const NameIn& file = removal.file;
        if (::unlinkat(file.directory->fd(), file.name.c_str(), 0) != 0 && errno != ENOENT) {
            std::string why = tool::errno_text(errno);
            std::lock_guard lock(removal_mutex_);
            removal_failures_.push_back("cannot remove the file " + removal.shown + " replaced, left as " +
                                        tool::shown_name(file.name) + ": " + why);
        }
    }
}

void RestorePool::remove_later(std::vector<Leftover> leftovers) {
    if (leftovers.empty()) return;
    {
        std::lock_guard lock(removal_mutex_);
        for (Leftover& leftover : leftovers) removals_.push_back(std::move(leftover));
    }
    removal_waiting_.notify_all();
}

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

        std::string failure;
        try {
            if (!reading) throw tool::Failure(setup_error);
            if (must_write(job, *reading))
                restore(job, directory, *reading);
            else
                outcome.found_in_place = true;
        } catch (const Stopped&) {
            outcome.interrupted = true;
        } catch (const std::exception& error) {
            failure = error.what();
            if (failure.empty()) failure = "cannot restore " + job.shown;
        }
        outcome.failure = std::move(failure);

        lock.lock();
        outcome.done.store(true, std::memory_order_release);
        queue_.done(directory);
        job_done_.notify_all();
    }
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
    // A read-only file is never replaced, as DOS never deletes one; nor is
    // a FIFO, a device or a socket, which DOS never had.
    std::string why;
    if (S_ISREG(there->st_mode) && !(there->st_mode & S_IWUSR)) {
        if (holds_the_entry(job, *there, reading)) {
            remove_later(spares_.forgo(job.entry.uncompressed_size));
            return false;
        }
        why = " exists and is read-only";
    } else if (!S_ISREG(there->st_mode) && !S_ISLNK(there->st_mode)) {
        why = " is a FIFO, a device or a socket, which is never replaced";
    }
    if (why.empty()) return true;
    remove_later(spares_.forgo(job.entry.uncompressed_size));
    throw tool::Failure("cannot restore " + tool::shown_name(job.entry.name) + ": " + job.shown + why);
}

void RestorePool::restore(const RestoreJob& job, size_t directory, archive::WholeReading& reading) {
    const archive::Entry& entry = job.entry;
    std::vector<Leftover> leftovers;
    std::optional<Unplaced> body = spares_.take(directory, entry.uncompressed_size, job.mode, job.shown, leftovers);
    remove_later(std::move(leftovers));
    if (!body) {
        body = new_file_for(job.place, job.shown);
        spares_.learn_from(directory, body->file);
    }
    RestoredFile file(job.place, job.shown, std::move(*body));
    if (entry.uncompressed_size <= whole_limit_ && entry.compressed_size <= whole_limit_) {
        auto data = reader_.extract_whole(entry, reading);
        file.write(data);
        bytes_done_ += data.size();
    } else {
        reader_.extract(entry, [&](std::span<const uint8_t> bytes) {
            stop_if_asked();
            file.write(bytes);
            bytes_done_ += bytes.size();
        });
    }
    stop_if_asked();
    NameIn displaced = file.put_in_place(job.replaces, job.mode, job.mtime);
    if (displaced.directory && !spares_.keep(directory, displaced, job.shown))
        remove_later({{std::move(displaced), job.shown}});
}

}  // namespace uncover
