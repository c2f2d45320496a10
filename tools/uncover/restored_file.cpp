// One file being restored, written where no name shows it and then put in
// its place (see restored_file.h).
#include "tools/uncover/restored_file.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/failure.h"
#include "tools/common/tool_output.h"

namespace uncover {

namespace {

constexpr size_t sparse_block = 64 * 1024;
// What a later run's clearing of leftovers looks for (remove_leftovers).
constexpr const char* hidden_tag = "uncover";

bool all_zero(std::span<const uint8_t> bytes) {
    return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

}  // namespace

std::string never_replaced(const struct stat& there) {
    if (S_ISDIR(there.st_mode)) return "is a directory";
    if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) return "is a FIFO, a device or a socket, which is never replaced";
    if (S_ISREG(there.st_mode) && !(there.st_mode & S_IWUSR)) return "exists and is read-only";
    return {};
}

bool is_hidden_name(const std::string& name) { return host::is_temporary_name(name, hidden_tag); }

std::vector<std::string> remove_leftovers(const host::Directory& directory) {
    return host::remove_stale_temporaries(directory, hidden_tag);
}

Unplaced new_file_for(const NameIn& final_place, const std::string& shown) {
    if (std::optional<host::File> unnamed = host::create_unnamed(*final_place.directory, shown))
        return {std::move(*unnamed), {}};
    host::LockedTemporary named = host::create_locked_temporary(final_place.place(), hidden_tag, shown);
    return {std::move(named.file), {final_place.directory, std::move(named.name)}};
}

RestoredFile::RestoredFile(NameIn final_place, const std::string& shown, Unplaced body)
    : final_(std::move(final_place)), shown_(shown), file_(std::move(body.file)), hidden_(std::move(body.hidden)) {}

RestoredFile::~RestoredFile() {
    if (placed_) return;
    file_.close();
    if (hidden_.directory) ::unlinkat(hidden_.directory->fd(), hidden_.name.c_str(), 0);
}

void RestoredFile::write(std::span<const uint8_t> bytes) {
    size_t run = 0;   // bytes from the start of `bytes` to write at once
    for (size_t at = 0; at < bytes.size();) {
        size_t length = std::min<size_t>(bytes.size() - at, sparse_block - (offset_ + at) % sparse_block);
        if (all_zero(bytes.subspan(at, length))) {
            write_at(offset_ + run, bytes.subspan(run, at - run));
            run = at + length;
        }
        at += length;
    }
    write_at(offset_ + run, bytes.subspan(run));
    offset_ += bytes.size();
}

void RestoredFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    extend_to(offset);
    file_.write_all_at(offset, bytes);
    size_ = std::max(size_, offset + bytes.size());
}

void RestoredFile::finish_size() { extend_to(offset_); }

// Some file systems (FAT through FUSE among them) take no write beyond a
// file's end and cannot grow it by truncating: there the zeros are written.
void RestoredFile::extend_to(uint64_t length) {
    if (length <= size_) return;
    if (holes_ && ::ftruncate(file_.fd(), static_cast<off_t>(length)) == 0) {
        size_ = length;
        return;
    }
    holes_ = false;
    static const std::vector<uint8_t> zeros(sparse_block, 0);
    while (size_ < length) {
        size_t run = static_cast<size_t>(std::min<uint64_t>(length - size_, zeros.size()));
        file_.write_all_at(size_, {zeros.data(), run});
        size_ += run;
    }
}

void RestoredFile::finish(mode_t mode, struct timespec mtime) {
    finish_size();
    file_.set_mode(mode);
    file_.set_mtime(mtime);
    mtime_ = mtime;
    auto there = host::examine(final_.place());
    if (there && S_ISDIR(there->st_mode)) throw tool::Failure("cannot write " + shown_ + ": it is a directory");
}

void RestoredFile::take_free_name() {
    if (!hidden_.directory) {
        if (!host::link_as(file_, final_.place(), shown_)) fail_name_taken();
    } else if (!host::rename_unless_taken(hidden_.place(), final_.place(), shown_)) {
        fail_name_taken();
    } else {
        date_again_after_renaming();
    }
    placed({});
    if (!date_failure_.empty()) throw tool::Failure(date_failure_);
}

void RestoredFile::wait_hidden() {
    if (!hidden_.directory) hidden_ = {final_.directory, host::link_temporary_name(file_, final_.place(), hidden_tag, shown_)};
}

// Swapping leaves the earlier file under the hidden name; renaming over it
// (where swapping is not to be had, or nothing is there) frees it at once.
NameIn RestoredFile::replace() {
    bool swapped = host::swap_or_rename(hidden_.place(), final_.place(), true, shown_);
    if (swapped) give_back_what_is_never_replaced();
    date_again_after_renaming();
    return placed(swapped ? hidden_ : NameIn{});
}

// Some file systems (FAT through FUSE among them) give a file the time of
// its renaming; the file in place is given its own again.
void RestoredFile::date_again_after_renaming() {
    const struct timespec times[2] = {{0, UTIME_NOW}, mtime_};
    if (::futimens(file_.fd(), times) != 0)
        date_failure_ = "cannot set the date of " + shown_ + ", which is restored: " + tool::errno_text(errno);
}

// The file there was looked at before this one was written; another
// process may have put a directory or a read-only file in its place since.
void RestoredFile::give_back_what_is_never_replaced() {
    auto displaced = host::examine(hidden_.place());
    std::string why = displaced ? never_replaced(*displaced) : std::string();
    if (why.empty()) return;
    std::string what = "cannot restore " + shown_ + ": what came under its name meanwhile " + why;
    if (int error = host::exchange(hidden_.place(), final_.place())) {
        placed({});
        throw tool::Failure(what + "; it could not be put back (" + tool::errno_text(error) + ") and lies under the name " +
                            tool::shown_name(hidden_.name));
    }
    throw tool::Failure(what + "; it is left as it was");
}

NameIn RestoredFile::placed(NameIn displaced) {
    placed_ = true;
    file_.close();
    return displaced;
}

// A name that was free when the restore looked is never taken from a file
// that came there since, nor from one that a file system which ignores
// letter case takes for it (README for readme).
void RestoredFile::fail_name_taken() const {
    throw tool::Failure("cannot restore " + shown_ + ": the target holds another file under that name (one made " +
                        "since the restore began, or a name that differs only in letter case where the file " +
                        "system ignores case); it is left as it was");
}

}  // namespace uncover
