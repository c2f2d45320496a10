// Restores files on all CPUs at once: each job reads one entry, writes it
// to a file no name shows (restored_file.h), and puts it in place once its
// size and CRC check out. An entry that fits a bounded buffer is read whole
// (libdeflate); a larger one is inflated as a stream (zlib), so memory stays
// bounded whatever the sizes. A file that a restored one replaces is kept
// as a spare for a later file of its size to be written into
// (spare_files.h), else removed; removing a file waits on the disk far
// more than it works, so a few threads of their own do that beside the
// restoring.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <sys/stat.h>
#include <vector>

#include <sys/types.h>

#include "tools/archive/zip_reader.h"
#include "tools/uncover/job_queue.h"
#include "tools/uncover/open_directory.h"
#include "tools/uncover/spare_files.h"

namespace uncover {

struct RestoreJob {
    archive::Entry entry;
    NameIn place;            // the file's final place
    std::string shown;       // its name in messages
    mode_t mode = 0;
    struct timespec mtime {};   // the date and time it gets, worked out by the thread that submits (mktime reads shared time zone state)
    bool replaces = false;   // a file was found under its name
};

class RestorePool {
public:
    // Files take room on the disk in blocks of `block_size` bytes.
    RestorePool(const archive::ZipReader& reader, unsigned workers, uint64_t block_size);
    // Stops the workers; jobs not yet started are dropped.
    ~RestorePool();
    RestorePool(const RestorePool&) = delete;
    RestorePool& operator=(const RestorePool&) = delete;

    // A file of `size` bytes is to be restored, before its job is
    // submitted: told of every file at the start, so that spares no file
    // will want are removed at once; or it is no longer to be restored.
    void expect(uint64_t size) { spares_.expect(size); }
    void forgo(uint64_t size) { remove_later(spares_.forgo(size)); }
    // The job's number, counted from 0. Jobs go to the workers a few at a
    // time, and all that were submitted once the submitting thread waits.
    size_t submit(RestoreJob job);
    // Whether job `id` is done, waited for at most `patience`.
    bool finished(size_t id, std::chrono::milliseconds patience);
    // Why a finished job failed; empty when its file was restored.
    const std::string& failure(size_t id);
    // Whether a finished job found its file there already, read-only and
    // as the entry would make it, and so wrote nothing.
    bool found_in_place(size_t id) const { return outcome(id).found_in_place; }
    // From now on, jobs not yet started fail at once, and files being
    // written stop at their next piece; such a job is interrupted(), and
    // leaves its place as it was.
    void stop_writing() { stopping_.store(true, std::memory_order_relaxed); }
    bool interrupted(size_t id) const { return outcome(id).interrupted; }
    // The outcomes of the finished jobs up to `id` are asked for no more:
    // what the pool kept of them goes, so that a restore of millions of
    // files holds only those between the first not yet told and the last
    // submitted.
    void release_through(size_t id);
    // The bytes written so far, by all jobs.
    uint64_t bytes_done() const { return bytes_done_.load(std::memory_order_relaxed); }
    // Waits until the replaced files are removed; why any could not be.
    std::vector<std::string> finish_removals();
    // How many descriptors the pool may hold at once: its spares, each with
    // its directory, and the files each of its threads has open.
    size_t descriptors_held() const;

private:
    // Only the thread that submits adds outcomes, and it reads them without
    // the lock: a worker writes the failure, then marks the job done.
    struct Outcome {
        std::atomic<bool> done = false;
        std::string failure;
        bool interrupted = false;
        bool found_in_place = false;
    };
    // Thrown where a job stops as stop_writing asks.
    struct Stopped {};
    void stop_if_asked() const {
        if (stopping_.load(std::memory_order_relaxed)) throw Stopped{};
    }
    Outcome& outcome(size_t id) { return outcomes_[id - released_]; }
    const Outcome& outcome(size_t id) const { return outcomes_[id - released_]; }
    void hand_over();
    void work();
    // Whether the job is to be done: false when its file is there already
    // as the entry would make it; a Failure when something else is in the way.
    bool must_write(const RestoreJob& job, archive::WholeReading& reading);
    bool holds_the_entry(const RestoreJob& job, const struct stat& there, archive::WholeReading& reading);
    void restore(const RestoreJob& job, size_t directory, archive::WholeReading& reading);
    void remove_replaced();
    void remove_later(std::vector<Leftover> leftovers);

    const archive::ZipReader& reader_;
    size_t whole_limit_;
    std::mutex mutex_;
    std::condition_variable job_waiting_;
    std::condition_variable job_done_;
    struct Submitted {
        RestoreJob job;
        size_t directory = 0;   // its number in numbers_
    };
    // Of each job from the first not yet released; job `id` is at
    // id - released_. Changed under the lock, by the thread that submits.
    std::deque<Submitted> jobs_;
    std::deque<Outcome> outcomes_;
    size_t released_ = 0;
    JobQueue queue_;
    // Only the thread that submits uses these.
    std::unordered_map<std::string, size_t> numbers_;   // the directories of the jobs, numbered
    std::vector<Submitted> pending_;                     // not yet handed over
    size_t submitted_ = 0;                               // handed over
    bool stop_ = false;
    std::atomic<bool> stopping_ = false;   // see stop_writing
    std::atomic<uint64_t> bytes_done_ = 0;
    SpareFiles spares_;
    std::vector<std::thread> workers_;

    std::mutex removal_mutex_;
    std::condition_variable removal_waiting_;
    std::deque<Leftover> removals_;
    bool removals_closed_ = false;
    std::vector<std::string> removal_failures_;
    std::vector<std::thread> removers_;
};

}  // namespace uncover
