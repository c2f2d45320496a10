// The order in which a restore's workers take its files (see job_queue.h).
#include "tools/uncover/job_queue.h"

namespace uncover {

bool JobQueue::add(size_t job, size_t directory, uint64_t size) {
    if (jobs_.size() <= job) jobs_.resize(job + 1);
    jobs_[job] = {directory, size};
    if (directories_.size() <= directory) directories_.resize(directory + 1);
    // free_ holds the directory under its oldest job, so the entry goes before the new job can
    // change which that is; list() puts it back.
    unlist(directory);
    Directory& in = directories_[directory];
    in.waiting.emplace(size, job);
    in.jobs.insert(job);
    waiting_.insert(job);
    if (size >= large_) large_waiting_.emplace(size, job);
    list(directory);
    // With a batch of 4, a started directory without a worker asks at 4, 8 and 12 waiting files.
    // Testing for exactly crowd_ stops the asking once more files wait there.
    return size >= large_ || (in.listed_free && (!in.started || in.waiting.size() % batch_ == 0)) ||
           (crowded() && directories_[jobs_[*waiting_.begin()].directory].waiting.size() == crowd_);
}

std::optional<JobQueue::Taken> JobQueue::take(std::optional<size_t> previous) {
    if (waiting_.empty()) return std::nullopt;
    if (!large_waiting_.empty()) return take_job(large_waiting_.begin()->second);
    // A busy directory is not listed, so a worker stays in its own only after calling done() for
    // its last job.
    if (previous && directories_[*previous].listed_free)
        return take_job(directories_[*previous].waiting.begin()->second);
    // The directory with the oldest job comes first, but its smallest job is taken.
    if (!free_.empty()) return take_job(directories_[free_.begin()->second].waiting.begin()->second);
    if (!crowded()) return std::nullopt;
    return take_job(directories_[jobs_[*waiting_.begin()].directory].waiting.begin()->second);
}

bool JobQueue::crowded() const {
    return !waiting_.empty() && directories_[jobs_[*waiting_.begin()].directory].waiting.size() >= crowd_;
}

JobQueue::Taken JobQueue::take_job(size_t job) {
    auto [directory, size] = jobs_[job];
    // Done before the job is erased, as unlist() finds the entry by the oldest job.
    unlist(directory);
    Directory& in = directories_[directory];
    in.waiting.erase({size, job});
    in.jobs.erase(job);
    waiting_.erase(job);
    large_waiting_.erase({size, job});
    ++in.busy;
    in.started = true;
    return {job, directory};
}

void JobQueue::done(size_t directory) {
    // Each job taken needs one call; list() acts only when the last worker has left.
    --directories_[directory].busy;
    list(directory);
}

void JobQueue::unlist(size_t directory) {
    Directory& in = directories_[directory];
    if (!in.listed_free) return;
    free_.erase({*in.jobs.begin(), directory});
    in.listed_free = false;
}

void JobQueue::list(size_t directory) {
    Directory& in = directories_[directory];
    if (in.listed_free || in.busy != 0 || in.jobs.empty()) return;
    free_.emplace(*in.jobs.begin(), directory);
    in.listed_free = true;
}

}  // namespace uncover
