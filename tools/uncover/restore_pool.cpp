#include "tools/uncover/restore_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <unistd.h>

#include "tools/archive/entry_path.h"
#include "tools/archive/failure.h"
#include "tools/archive/host_file.h"

namespace uncover {

namespace {

// All workers' buffers for entries read whole stay within this.
constexpr size_t whole_buffers_budget = 96 << 20;
constexpr size_t sparse_block = 64 * 1024;
constexpr unsigned removers = 8;
// Files made in one directory at once wait for each other in the kernel,
// so a worker looks this far past the oldest job waiting for one in a
// directory no other worker is in.
constexpr size_t lookahead = 64;

bool all_zero(std::span<const uint8_t> bytes) {
    return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// Writes a new file front to back and leaves holes where blocks of zeros
// would go: what is never written of a new file reads as zeros, so the file
// reads the same, and a sparse file restored stays sparse (and is restored
// at the speed of reading). Blocks are counted from the start of the file.
class SparseWriter {
public:
    explicit SparseWriter(const archive::File& file) : file_(file) {}

    void write(std::span<const uint8_t> bytes) {
        size_t run = 0;   // bytes from the start of `bytes` to write at once
        for (size_t at = 0; at < bytes.size();) {
            uint64_t offset = offset_ + at;
            size_t length = std::min<size_t>(bytes.size() - at, sparse_block - offset % sparse_block);
            bool hole = all_zero(bytes.subspan(at, length));
            if (hole) {
                file_.write_all_at(offset_ + run, bytes.subspan(run, at - run));
                run = at + length;
            }
            ends_in_hole_ = hole;
            at += length;
        }
        file_.write_all_at(offset_ + run, bytes.subspan(run));
        offset_ += bytes.size();
    }

    void finish() {
        if (ends_in_hole_ && ::ftruncate(file_.fd(), static_cast<off_t>(offset_)) != 0)
            archive::fail_with_errno("cannot write " + file_.name(), errno);
    }

private:
    const archive::File& file_;
    uint64_t offset_ = 0;
    bool ends_in_hole_ = false;
};

}  // namespace

RestorePool::RestorePool(const archive::ZipReader& reader, unsigned workers)
    : reader_(reader), whole_limit_(std::clamp<size_t>(whole_buffers_budget / (2 * std::max(workers, 1u)), 256 << 10, 8 << 20)) {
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

std::vector<std::string> RestorePool::finish_removals() {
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
        Removal removal;
        {
            std::unique_lock lock(removal_mutex_);
            removal_waiting_.wait(lock, [&] { return removals_closed_ || !removals_.empty(); });
            if (removals_.empty()) return;
            removal = std::move(removals_.front());
            removals_.pop_front();
        }
        if (::unlink(removal.host_path.c_str()) != 0 && errno != ENOENT) {
            std::string why = archive::errno_text(errno);
            std::lock_guard lock(removal_mutex_);
            removal_failures_.push_back("cannot remove the file " + removal.shown + " replaced, left as " +
                                        archive::shown_name(archive::host_basename(removal.host_path)) + ": " + why);
        }
    }
}

size_t RestorePool::submit(RestoreJob job) {
    size_t id;
    {
        std::lock_guard lock(mutex_);
        id = jobs_.size();
        auto [known, fresh] = directories_.emplace(archive::host_parent(job.host_path), busy_.size());
        if (fresh) busy_.push_back(0);
        jobs_.push_back({std::move(job), known->second, false});
        outcomes_.emplace_back();
    }
    job_waiting_.notify_one();
    return id;
}

bool RestorePool::finished(size_t id, std::chrono::milliseconds patience) {
    const Outcome& outcome = outcomes_[id];
    if (outcome.done.load(std::memory_order_acquire)) return true;
    if (patience.count() == 0) return false;
    std::unique_lock lock(mutex_);
    return job_done_.wait_for(lock, patience, [&] { return outcome.done.load(std::memory_order_acquire); });
}

const std::string& RestorePool::failure(size_t id) { return outcomes_[id].failure; }

void RestorePool::work() {
    std::optional<archive::WholeReading> reading;
    std::string setup_error;
    try {
        reading.emplace();
    } catch (const std::exception& failure) {
        setup_error = failure.what();
    }
    for (;;) {
        RestoreJob job;
        size_t id;
        size_t directory;
        Outcome* outcome;
        {
            std::unique_lock lock(mutex_);
            job_waiting_.wait(lock, [&] { return stop_ || first_waiting_ < jobs_.size(); });
            if (stop_) return;
            id = take_job();
            outcome = &outcomes_[id];
            job = jobs_[id].job;
            directory = jobs_[id].directory;
            ++busy_[directory];
        }
        std::string failure;
        try {
            if (!reading) throw archive::Failure(setup_error);
            restore(job, *reading);
        } catch (const std::exception& error) {
            failure = error.what();
            if (failure.empty()) failure = "cannot restore " + job.shown;
        }
        outcome->failure = std::move(failure);
        {
            std::lock_guard lock(mutex_);
            outcome->done.store(true, std::memory_order_release);
            --busy_[directory];
        }
        job_done_.notify_all();
    }
}

size_t RestorePool::take_job() {
    size_t taken = first_waiting_;
    size_t last = std::min(jobs_.size(), first_waiting_ + lookahead);
    for (size_t candidate = first_waiting_; candidate < last; ++candidate) {
        if (!jobs_[candidate].started && busy_[jobs_[candidate].directory] == 0) {
            taken = candidate;
            break;
        }
    }
    jobs_[taken].started = true;
    while (first_waiting_ < jobs_.size() && jobs_[first_waiting_].started) ++first_waiting_;
    return taken;
}

void RestorePool::restore(const RestoreJob& job, archive::WholeReading& reading) {
    const archive::Entry& entry = *job.entry;
    archive::AtomicOutput output(job.host_path, job.shown, "uncover", job.mode);
    SparseWriter writer(output.file());
    if (entry.uncompressed_size <= whole_limit_ && entry.compressed_size <= whole_limit_) {
        auto data = reader_.extract_whole(entry, reading);
        writer.write(data);
        bytes_done_ += data.size();
    } else {
        reader_.extract(entry, [&](std::span<const uint8_t> bytes) {
            writer.write(bytes);
            bytes_done_ += bytes.size();
        });
    }
    writer.finish();
    output.set_mtime(job.mtime);
    std::string replaced = output.commit_unflushed();
    if (replaced.empty()) return;
    {
        std::lock_guard lock(removal_mutex_);
        removals_.push_back({std::move(replaced), job.shown});
    }
    removal_waiting_.notify_one();
}

}  // namespace uncover
