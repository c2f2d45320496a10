// Lists a directory and the directories below it on several threads.
#include "tools/reform/tree_listing.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/dos_rules.h"
#include "tools/host_files/host_file.h"

namespace reform {

namespace {

struct Node {
    ListedDirectory directory;
    std::vector<size_t> children;   // in the order of the listing
};

// Threads take directories to list from one stack and put the directories
// found below them back on it. The nodes live in a deque, which never moves
// a node, so a thread lists its directory without holding the lock.
class TreeLister {
public:
    TreeLister(dev_t walk_device, bool recurse, dos_glue::Hidden hidden)
        : device_(walk_device), recurse_(recurse), hidden_(hidden) {}

    void add_start(ListedDirectory start) {
        nodes_.push_back({std::move(start), {}});
        waiting_.push_back(0);
    }

    // Lists directories until none waits and no thread is still listing one
    // (which could find more).
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !waiting_.empty() || listing_ == 0; });
            if (waiting_.empty()) return;
            size_t index = waiting_.back();
            waiting_.pop_back();
            ++listing_;
            ListedDirectory& directory = nodes_[index].directory;
            lock.unlock();
            list(directory);
            lock.lock();
            if (recurse_ && directory.failure.empty() && !directory.gone) add_children(index);
            --listing_;
            changed_.notify_all();
        }
    }

    std::vector<ListedDirectory> in_walk_order() {
        std::vector<ListedDirectory> ordered;
        ordered.reserve(nodes_.size());
        std::vector<size_t> stack{0};
        while (!stack.empty()) {
            Node& node = nodes_[stack.back()];
            stack.pop_back();
            ordered.push_back(std::move(node.directory));
            stack.insert(stack.end(), node.children.rbegin(), node.children.rend());
        }
        return ordered;
    }

private:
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
            nodes_.push_back({std::move(child), {}});
            nodes_[index].children.push_back(nodes_.size() - 1);
            waiting_.push_back(nodes_.size() - 1);
        }
    }

    dev_t device_;
    bool recurse_;
    dos_glue::Hidden hidden_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Node> nodes_;
    std::vector<size_t> waiting_;
    size_t listing_ = 0;
};

}  // namespace

std::vector<ListedDirectory> list_tree(const std::string& host_dir, const std::string& dos_dir, dev_t walk_device,
                                       bool recurse, dos_glue::Hidden hidden, unsigned threads) {
    TreeLister lister(walk_device, recurse, hidden);
    lister.add_start({host_dir, dos_dir, {}, {}, {}, false});
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; recurse && i < threads; ++i) helpers.emplace_back([&] { lister.work(); });
    lister.work();
    for (auto& helper : helpers) helper.join();
    return lister.in_walk_order();
}

}  // namespace reform
