// The workers of the checks that write nothing (see entry_checks.h).
#include "tools/uncover/entry_checks.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace uncover {

namespace {

// All workers' buffers for entries read whole stay within this: the
// compressed bytes, the data and the file's bytes of each.
constexpr size_t whole_buffers_budget = 96 << 20;
// Findings waiting to be taken may be this many ahead of the first.
constexpr size_t window = 4096;
// How often the calling thread looks for a signal while it waits.
constexpr std::chrono::milliseconds patience{250};

class ParallelChecks {
public:
    ParallelChecks(size_t count, const ItemCheck& check) : count_(count), check_(check), slots_(window) {}

    void work() {
        std::optional<CheckBuffers> buffers;
        std::string setup_failure;
        try {
            buffers.emplace();
            buffers->stopping = &stopping_;
        } catch (const std::exception& failure) {
            setup_failure = failure.what();
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            may_take_.wait(lock, [&] { return stop_ || next_ >= count_ || next_ < taken_ + window; });
            if (stop_ || next_ >= count_) return;
            size_t item = next_++;
            lock.unlock();
            Finding finding = buffers ? run(item, *buffers) : Finding{0, {}, setup_failure};
            lock.lock();
            Slot& slot = slots_[item % window];
            slot.finding = std::move(finding);
            slot.ready = true;
            if (item == taken_) ready_.notify_one();
        }
    }

    // The finding of the next item, once it is there; nothing while it is
    // not, after waiting a while.
    std::optional<Finding> next_finding() {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[taken_ % window];
        if (!ready_.wait_for(lock, patience, [&] { return slot.ready; })) return std::nullopt;
        Finding finding = std::move(slot.finding);
        slot.ready = false;
        ++taken_;
        may_take_.notify_all();
        return finding;
    }

    void stop() {
        stopping_.store(true, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        may_take_.notify_all();
    }

private:
    struct Slot {
        Finding finding;
        bool ready = false;
    };

    Finding run(size_t item, CheckBuffers& buffers) const {
        try {
            return check_(item, buffers);
        } catch (const Stopped&) {
            return {};   // never taken
        } catch (const std::exception& failure) {
            return {0, {}, failure.what()};
        }
    }

    size_t count_;
    const ItemCheck& check_;
    std::mutex mutex_;
    std::condition_variable may_take_;
    std::condition_variable ready_;
    std::vector<Slot> slots_;   // item % window
    size_t next_ = 0;           // the next item for a worker
    size_t taken_ = 0;          // items whose findings were taken
    bool stop_ = false;
    std::atomic<bool> stopping_ = false;   // stop_, for the checks under way
};

}  // namespace

size_t whole_entry_limit(unsigned workers) {
    return std::clamp<size_t>(whole_buffers_budget / (3 * std::max(workers, 1u)), 256 << 10, 8 << 20);
}

bool check_in_parallel(size_t count, unsigned workers, const ItemCheck& check, const FindingTaker& take,
                       Interruption& interruption) {
    ParallelChecks checks(count, check);
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(std::max<size_t>(count, 1))));
         ++i)
        threads.emplace_back([&] { checks.work(); });
    for (size_t item = 0; item < count;) {
        if (interruption.check()) {
            checks.stop();
            return false;
        }
        if (std::optional<Finding> finding = checks.next_finding()) take(item++, *finding);
    }
    return true;
}

namespace {

// Thrown from the entry's bytes at the first that differ from the file's.
struct BytesDiffer {};

}  // namespace

bool holds_entry_bytes(const archive::ZipReader& reader, const archive::Entry& entry, const host::File& file,
                       size_t limit, archive::WholeReading& whole, std::vector<uint8_t>& file_bytes,
                       const std::function<void()>& between_pieces) {
    if (read_whole(entry, limit)) {
        std::span<const uint8_t> data = reader.extract_whole(entry, whole);
        file_bytes.resize(data.size());
        // An empty entry's bytes may lie nowhere, which memcmp is never given.
        return file.read_at(0, file_bytes) == data.size() &&
               (data.empty() || std::memcmp(file_bytes.data(), data.data(), data.size()) == 0);
    }
    uint64_t offset = 0;
    try {
        reader.extract(entry, [&](std::span<const uint8_t> piece) {
            between_pieces();
            file_bytes.resize(piece.size());
            if (!piece.empty() && (file.read_at(offset, file_bytes) != piece.size() ||
                                   std::memcmp(file_bytes.data(), piece.data(), piece.size()) != 0))
                throw BytesDiffer{};
            offset += piece.size();
        });
    } catch (const BytesDiffer&) {
        return false;
    }
    return true;
}

}  // namespace uncover
