// The order in which the workers of a restore take its files.
//
// Workers that make and rename files in one directory at once wait for
// each other on the directory's lock, so a worker stays in its directory
// while that has files waiting, and one looking for work goes first to a
// directory no worker is in. Within a directory the files go from the
// smallest to the largest. Large files go before all others, largest
// first, so that the longest writes start early and do not end the restore
// on one CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace uncover {

class JobQueue {
public:
    // Files of at least `large` bytes are large; a worker joins another in
    // a directory where `crowd` files wait.
    JobQueue(uint64_t large, size_t crowd, size_t batch) : large_(large), crowd_(crowd), batch_(batch) {}

    // Adds a job; whether it is time to wake a worker for the jobs waiting:
    // for a large one, for a directory no worker has been in, and then for
    // each `batch` waiting in a directory no worker is in, so that a worker
    // is not woken for every small file. The rest waits for wake_all().
    bool add(size_t job, size_t directory, uint64_t size);
    bool empty() const { return waiting_.empty(); }

    struct Taken {
        size_t job;
        size_t directory;
    };
    // The next job for a worker that was last in `previous`, if there is
    // one for it: a worker joins another in a directory only where enough
    // files wait there, else it waits for a directory of its own. The
    // worker is counted in the job's directory until it calls done().
    std::optional<Taken> take(std::optional<size_t> previous);
    void done(size_t directory);
    // Whether a worker without a directory would find a job.
    bool offers_more() const { return !free_.empty() || !large_waiting_.empty() || crowded(); }

private:
    using BySize = std::set<std::pair<uint64_t, size_t>>;   // (size, job)
    struct Directory {
        BySize waiting;
        std::set<size_t> jobs;   // the same jobs, oldest first
        unsigned busy = 0;       // workers in it
        bool listed_free = false;
        bool started = false;    // a worker has been in it
    };
    struct Job {
        size_t directory;
        uint64_t size;
    };

    Taken take_job(size_t job);
    // Whether so many files wait in the directory of the oldest that
    // another worker joins the one there.
    bool crowded() const;
    // Keeps free_ up to date with the directory: listed while no worker is
    // in it and it has jobs waiting, by its oldest.
    void unlist(size_t directory);
    void list(size_t directory);

    uint64_t large_;
    size_t crowd_;
    size_t batch_;
    std::vector<Job> jobs_;                                      // by number, every job added
    std::set<size_t> waiting_;                                   // oldest first
    std::set<std::pair<uint64_t, size_t>, std::greater<>> large_waiting_;   // largest first
    std::vector<Directory> directories_;
    std::set<std::pair<size_t, size_t>> free_;                   // (oldest job waiting, directory)
};

}  // namespace uncover
