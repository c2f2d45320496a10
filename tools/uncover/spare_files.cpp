// The files a restore displaced, kept for later files to be written into
// (see spare_files.h).
#include "tools/uncover/spare_files.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tools/common/failure.h"

namespace uncover {

namespace {

long flags_of(int fd) {
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags : -1;
}

bool has_no_extended_attributes(int fd) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    return size == 0 || (size < 0 && errno == ENOTSUP);
}

// Whether nothing but `fd` holds its file open or mapped: a write lease is
// granted only then.
bool held_by_nothing_else(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

std::optional<NewFileLooks> looks_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return NewFileLooks{st.st_uid, st.st_gid, flags_of(fd), has_no_extended_attributes(fd)};
}

// Whether `spare` can be rewritten now into a file of permissions `mode`
// (see spare_files.h).
bool may_rewrite(const Spare& spare, const NewFileLooks& new_file, mode_t mode) {
    int fd = spare.file.fd();
    struct stat st {};
    if (!new_file.plain || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    // The new bytes are written under the spare's permissions: those who
    // may read it are those who may read the new file (so neither its bytes
    // nor the earlier ones reach anyone else), and none may change it who
    // may not change the new one.
    if ((mode & 0444) != (st.st_mode & 0444) || (st.st_mode & 0222 & ~mode) != 0) return false;
    if (st.st_uid != new_file.owner || st.st_gid != new_file.group || flags_of(fd) != new_file.flags) return false;
    return has_no_extended_attributes(fd) && held_by_nothing_else(fd);
}

}  // namespace

size_t spare_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<size_t>(std::min<rlim_t>(1024, limit.rlim_cur / 4));
}

void clear_earlier_bytes(const host::File& file, uint64_t offset, uint64_t length) {
    if (::fallocate(file.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0)
        return;
    if (errno != EOPNOTSUPP) tool::fail_with_errno("cannot write " + file.name(), errno);
    static constexpr std::array<uint8_t, 64 * 1024> zeros{};
    for (uint64_t done = 0; done < length;) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(zeros.size(), length - done));
        file.write_all_at(offset + done, std::span(zeros).first(piece));
        done += piece;
    }
}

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

void SpareFiles::learn_from(size_t directory, const host::File& new_file) {
    {
        std::lock_guard lock(mutex_);
        if (looks_.contains(directory)) return;
    }
    // Examined without the lock, which every worker takes.
    std::optional<NewFileLooks> looks = looks_of(new_file.fd());
    if (!looks) return;
    std::lock_guard lock(mutex_);
    looks_.emplace(directory, *looks);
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

std::optional<Unplaced> SpareFiles::take(size_t directory, uint64_t size, mode_t mode, const std::string& shown,
                                         std::vector<Leftover>& leftovers) {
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
    if (!may_rewrite(*spare, looks, mode)) {
        leftovers.push_back(given_up(*spare));
        return std::nullopt;
    }
    // The lock, held by the open file, goes with the descriptor.
    return Unplaced{host::File(spare->file.release(), shown), std::move(spare->hidden), spare->size};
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
