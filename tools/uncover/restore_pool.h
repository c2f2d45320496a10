// Restores files on all CPUs at once: each job reads one entry, writes it
// to a file no name shows (restored_file.h), and puts it in place once its
// size and CRC check out. An entry that fits a bounded buffer is read whole
// (libdeflate); a larger one is inflated as a stream (zlib), so memory stays
// bounded whatever the sizes.
//
// A file that replaces another is written out to the disk before it takes
// the other's name, so that a crash leaves every name with the earlier
// file or the new one whole, never with bytes that did not reach the disk.
// Written out one by one, each would wait for the disk on its own; so the
// files that wait go to one thread that writes out their file systems at
// once (syncfs) while the workers go on writing the next ones. Putting the
// files in place and removing the ones they replace waits on the disk far
// more than it works, so a few threads of their own do that beside the
// restoring.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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
#include "tools/uncover/restored_file.h"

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
    // Other parts of the process may hold `held_elsewhere` descriptors
    // meanwhile, which the pool leaves to them; it starts `workers`, or
    // fewer where the descriptors it may hold are few.
    RestorePool(const archive::ZipReader& reader, unsigned workers, size_t held_elsewhere);
    // Stops the workers; jobs not yet started are dropped.
    ~RestorePool();
    RestorePool(const RestorePool&) = delete;
    RestorePool& operator=(const RestorePool&) = delete;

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
    // Once every job is finished: waits until the names of the files put
    // in place of others are written out and the replaced files removed;
    // why any could not be.
    std::vector<std::string> finish();

private:
    // Only the thread that submits adds outcomes, and it reads them without
    // the lock: a worker, or the thread that puts its file in place, writes
    // the failure, then marks the job done.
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
    // The file restored, when it is yet to replace the one there.
    std::unique_ptr<RestoredFile> restore(const RestoreJob& job, archive::WholeReading& reading);
    void mark_done(Outcome& outcome);

    // A file that waits to be written out before it replaces another.
    struct Replacement {
        std::unique_ptr<RestoredFile> file;
        Outcome* outcome = nullptr;
        std::string shown;
        std::string not_written_out;   // why it could not be; empty once it is
    };
    void replace_once_written_out(Replacement replacement);
    void write_out_replacements();
    void place_written_out();
    void put_in_place(Replacement& replacement);
    void remove_displaced(const NameIn& file, const std::string& shown);

    const archive::ZipReader& reader_;
    unsigned worker_count_;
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
    std::vector<std::thread> workers_;

    const size_t replacements_waiting_;
    std::mutex replacement_mutex_;
    std::condition_variable replacement_waiting_;
    std::condition_variable replacement_room_;
    std::vector<Replacement> replacements_;
    bool replacements_closed_ = false;
    std::map<dev_t, Directory> renamed_in_;   // of each file system names were put in, one directory
    std::thread replacer_;

    // Written out, to be put in place.
    std::mutex placing_mutex_;
    std::condition_variable placing_waiting_;
    std::deque<Replacement> placings_;
    bool placings_closed_ = false;
    std::vector<std::string> late_failures_;   // of no job's: a file replaced not removed, names not written out
    std::vector<std::thread> placers_;
};

}  // namespace uncover
