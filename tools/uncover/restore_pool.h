// Restores files on all CPUs at once: each job reads one entry, writes it
// under a temporary name beside its place, and puts it in place once its
// size and CRC check out. An entry that fits a bounded buffer is read whole
// (libdeflate); a larger one is inflated as a stream (zlib), so memory stays
// bounded whatever the sizes. The files that restored ones replace are
// removed by a few threads of their own: removing a file waits on the disk
// far more than it works, so it goes on beside the restoring.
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
#include <vector>

#include <sys/types.h>

#include "tools/archive/zip_reader.h"

namespace uncover {

struct RestoreJob {
    const archive::Entry* entry = nullptr;
    std::string host_path;   // the file's final place
    std::string shown;       // its name in messages
    mode_t mode = 0;
    int64_t mtime = 0;       // the date and time it gets, worked out by the thread that submits (mktime reads shared time zone state)
};

class RestorePool {
public:
    RestorePool(const archive::ZipReader& reader, unsigned workers);
    // Stops the workers; jobs not yet started are dropped.
    ~RestorePool();
    RestorePool(const RestorePool&) = delete;
    RestorePool& operator=(const RestorePool&) = delete;

    // The job's number, counted from 0.
    size_t submit(RestoreJob job);
    // Whether job `id` is done, waited for at most `patience`.
    bool finished(size_t id, std::chrono::milliseconds patience);
    // Why a finished job failed; empty when its file was restored.
    const std::string& failure(size_t id);
    // The bytes written so far, by all jobs.
    uint64_t bytes_done() const { return bytes_done_.load(std::memory_order_relaxed); }
    // Waits until the replaced files are removed; why any could not be.
    std::vector<std::string> finish_removals();

private:
    // Only the thread that submits adds outcomes, and it reads them without
    // the lock: a worker writes the failure, then marks the job done.
    struct Outcome {
        std::atomic<bool> done = false;
        std::string failure;
    };
    struct Removal {
        std::string host_path;
        std::string shown;   // of the file that replaced it
    };
    void work();
    void restore(const RestoreJob& job, archive::WholeReading& reading);
    void remove_replaced();

    const archive::ZipReader& reader_;
    size_t whole_limit_;
    std::mutex mutex_;
    std::condition_variable job_waiting_;
    std::condition_variable job_done_;
    // The oldest job waiting whose directory no worker is in, if there is
    // one not far behind; else the oldest.
    size_t take_job();

    struct Waiting {
        RestoreJob job;
        size_t directory = 0;   // its number in busy_
        bool started = false;
    };
    std::deque<Waiting> jobs_;
    std::deque<Outcome> outcomes_;
    size_t first_waiting_ = 0;   // no job before it waits to be started
    std::unordered_map<std::string, size_t> directories_;   // the directories of the jobs, numbered
    std::vector<unsigned> busy_;                             // the workers in each
    bool stop_ = false;
    std::atomic<uint64_t> bytes_done_ = 0;
    std::vector<std::thread> workers_;

    std::mutex removal_mutex_;
    std::condition_variable removal_waiting_;
    std::deque<Removal> removals_;
    bool removals_closed_ = false;
    std::vector<std::string> removal_failures_;
    std::vector<std::thread> removers_;
};

}  // namespace uncover
