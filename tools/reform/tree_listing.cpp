// Lists a directory and the directories below it on several threads.
#include "tools/reform/tree_listing.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dos_rules.h"
#include "tools/host_files/host_file.h"

namespace reform {

namespace {

struct Node {
    ListedDirectory directory;
    std::vector<size_t> children;   // in the order of the listing
    bool listed = false;
};

// Threads take directories to list from one stack and put the directories
// found below them back on it, the first on top, so that directories are
// listed about in the order of the walk. The nodes live in a deque, which
// never moves a node, so a thread lists its directory without holding the
// lock.
class TreeLister {
public:
    TreeLister(dev_t walk_device, bool recurse, dos_glue::Hidden hidden)
        : device_(walk_device), recurse_(recurse), hidden_(hidden) {}

    void add_start(ListedDirectory start) {
        nodes_.push_back({std::move(start), {}, false});
        waiting_.push_back(0);
    }

    // Lists directories until none waits and no thread is still listing one
    // (which could find more).
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !waiting_.empty() || listing_ == 0; });
            if (stop_ || waiting_.empty()) return;
            list_next(lock);
        }
    }

    // Hands each directory to `take` in the order of the walk as soon as it
    // is listed, and lets its listing go: the listings of a large tree are
    // never all held at once. Lists directories itself while it waits for
    // the next one.
    void walk(const std::function<void(ListedDirectory&)>& take) {
        std::unique_lock lock(mutex_);
        std::vector<size_t> stack{0};
        while (!stack.empty()) {
            size_t index = stack.back();
            stack.pop_back();
            while (!nodes_[index].listed) {
                if (waiting_.empty())
                    changed_.wait(lock);
                else
                    list_next(lock);
            }
            Node& node = nodes_[index];
            stack.insert(stack.end(), node.children.rbegin(), node.children.rend());
            lock.unlock();
            take(node.directory);
            node.directory = ListedDirectory{};
            lock.lock();
        }
    }

    // Ends the work of the other threads when the walk ends early.
    void stop() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }

private:
    // Lists the directory on top of the stack; the lock is held before and after.
    void list_next(std::unique_lock<std::mutex>& lock) {
        size_t index = waiting_.back();
        waiting_.pop_back();
        ++listing_;
        ListedDirectory& directory = nodes_[index].directory;
        lock.unlock();
        list(directory);
        lock.lock();
        if (recurse_ && directory.failure.empty() && !directory.gone) add_children(index);
        nodes_[index].listed = true;
        --listing_;
        changed_.notify_all();
    }

    void list(ListedDirectory& directory) const {
        try {
            directory.listing = dos_glue::list_directory(directory.host_dir, device_, directory.dos_dir,
                                                        dos_glue::Listed::everything, hidden_);
        } catch (const dos_glue::UnreadableDirectory& failure) {
            directory.gone = failure.host_errno == ENOENT || failure.host_errno == ENOTDIR;
            if (!directory.gone) directory.failure = failure.what();
        } catch (const std::exception& failure) {
            directory.failure = failure.what();
        }
    }

    void add_children(size_t index) {
        for (const std::string& name : nodes_[index].directory.listing.directories) {
            const ListedDirectory& parent = nodes_[index].directory;
            ListedDirectory child{host::host_join(parent.host_dir, name),
                                  dos::dos_join(parent.dos_dir, dos::upper_case(name)), parent.below, {}, {}, false};
            child.below.push_back(name);
            nodes_.push_back({std::move(child), {}, false});
            nodes_[index].children.push_back(nodes_.size() - 1);
        }
        const std::vector<size_t>& children = nodes_[index].children;
        waiting_.insert(waiting_.end(), children.rbegin(), children.rend());
    }

    dev_t device_;
    bool recurse_;
    dos_glue::Hidden hidden_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Node> nodes_;
    std::vector<size_t> waiting_;
    size_t listing_ = 0;
    bool stop_ = false;
};

}  // namespace

void walk_tree(const std::string& host_dir, const std::string& dos_dir, dev_t walk_device, bool recurse,
               dos_glue::Hidden hidden, unsigned threads, const std::function<void(ListedDirectory&)>& take) {
    TreeLister lister(walk_device, recurse, hidden);
    lister.add_start({host_dir, dos_dir, {}, {}, {}, false});
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; recurse && i < threads; ++i) helpers.emplace_back([&] { lister.work(); });
    try {
        lister.walk(take);
    } catch (...) {
        lister.stop();
        throw;
    }
    for (auto& helper : helpers) helper.join();
}

}  // namespace reform
