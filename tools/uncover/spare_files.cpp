// The files a restore displaced, kept for later files to be written into
// (see spare_files.h).
#include "tools/uncover/spare_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uncover {

void SpareFiles::expect(uint64_t size) {
    std::lock_guard lock(mutex_);
    uint64_t room = room_for(size);
    ++expected_[room];
    if (room >= large_) ++large_expected_;
}

void SpareFiles::unexpect(uint64_t room) {
    auto found = expected_.find(room);
    if (found == expected_.end() || found->second == 0) return;
    --found->second;
    if (room >= large_) --large_expected_;
}

bool SpareFiles::wanted(uint64_t room) const {
    if (room >= large_ && large_expected_ > 0) return true;
    auto found = expected_.find(room);
    return found != expected_.end() && found->second > 0;
}

std::vector<Leftover> SpareFiles::forgo(uint64_t size) {
    std::vector<Leftover> leftovers;
    std::lock_guard lock(mutex_);
    unexpect(room_for(size));
    drop_unwanted(room_for(size), leftovers);
    return leftovers;
}

bool SpareFiles::knows(size_t directory) {
    std::lock_guard lock(mutex_);
    return looks_.contains(directory);
}

void SpareFiles::learn(size_t directory, const NewFileLooks& looks) {
    std::lock_guard lock(mutex_);
    looks_.emplace(directory, looks);
}

Leftover SpareFiles::given_up(Spare& spare) {
    spare.file.close();
    return {std::move(spare.hidden), std::move(spare.shown)};
}

void SpareFiles::drop_unwanted(uint64_t room, std::vector<Leftover>& leftovers) {
    if (wanted(room)) return;
    // The last large file taken leaves no use for any large spare.
    auto first = room >= large_ ? spares_.lower_bound(large_) : spares_.lower_bound(room);
    auto last = room >= large_ ? spares_.end() : spares_.upper_bound(room);
    for (auto it = first; it != last; ++it) leftovers.push_back(given_up(it->second.spare));
    spares_.erase(first, last);
}

SpareFiles::Spares::iterator SpareFiles::best_for(size_t directory, uint64_t room) {
    auto [first, last] = spares_.equal_range(room);
    for (auto it = first; it != last; ++it)
        // One beside the file is swapped in place without another
        // directory's lock.
        if (it->second.directory == directory) return it;
    if (first != last) return first;
    return room >= large_ ? last : spares_.end();
}

std::optional<Spare> SpareFiles::take(size_t directory, uint64_t size, mode_t mode, std::vector<Leftover>& leftovers) {
    uint64_t room = room_for(size);
    std::optional<Spare> spare;
    NewFileLooks looks;
    {
        std::lock_guard lock(mutex_);
        unexpect(room);
        auto known = looks_.find(directory);
        auto best = best_for(directory, room);
        if (known != looks_.end() && best != spares_.end()) {
            spare = std::move(best->second.spare);
            spares_.erase(best);
            looks = known->second;
        }
        drop_unwanted(room, leftovers);
    }
    if (!spare) return std::nullopt;
    if (may_rewrite(*spare, looks, mode)) return spare;
    leftovers.push_back(given_up(*spare));
    return std::nullopt;
}

bool SpareFiles::keep(size_t directory, const NameIn& hidden, const std::string& shown) {
    int fd = ::openat(hidden.directory->fd(), hidden.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    host::File file(fd, shown);
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto room = static_cast<uint64_t>(st.st_blocks) * 512;
    std::lock_guard lock(mutex_);
    if (!wanted(room) || spares_.size() >= limit_) return false;
    spares_.emplace(room, Held{directory, Spare{std::move(file), hidden, shown, static_cast<uint64_t>(st.st_size)}});
    return true;
}

std::vector<Leftover> SpareFiles::give_up() {
    std::vector<Leftover> leftovers;
    std::lock_guard lock(mutex_);
    for (auto& [room, held] : spares_) leftovers.push_back(given_up(held.spare));
    spares_.clear();
    return leftovers;
}

}  // namespace uncover
