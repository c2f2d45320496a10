// Host directories listed and examined as a DOS disk would show them
// (see dos_disk.h).
#include "tools/dos_glue/dos_disk.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/failure.h"
#include "tools/host_files/host_file.h"

namespace dos_glue {

// A listing is made in two steps: the whole directory is read and sorted, then each entry is
// examined through the open directory's descriptor and filed under files, directories, skipped or
// unreadable. As the entries are sorted beforehand, each of those lists comes out sorted too. A
// directory that cannot be opened or read ends the listing with an exception, whereas trouble with
// a single entry is recorded and the loop goes on. A walk calls device_of once for its start and
// hands the result to list_directory, which uses it to recognize mounts.
std::string skip_reason_text(SkipReason reason) {
    switch (reason) {
        case SkipReason::special_file: return "not a file or a directory (a socket, device or FIFO)";
        case SkipReason::directory_link: return "a link to a directory, not followed";
        case SkipReason::other_file_system: return "another file system mounted here, not entered";
        case SkipReason::vanished: return "gone before it was read";
        case SkipReason::link_to_nowhere: return "a link that leads nowhere";
    }
    return "skipped";
}

namespace {

// Closes the stream on each way out of a function, exceptions included. The descriptor that dirfd
// returns is closed with it and must not be closed separately.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct NamedEntry {
    std::string name;
    unsigned char type;   // as the host lists it; DT_UNKNOWN where it does not say
};

// A listed type that is neither a directory nor a link, which may lead to one.
bool listed_as_no_directory(unsigned char type) {
    // Some file systems report no type, so DT_UNKNOWN has to go on to the stat that settles it.
    return type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN;
}

bool is_listed_name(const char* name, Hidden hidden) {
    if (!dos::is_hidden(name)) return true;
    if (hidden == Hidden::left_out) return false;
    // Only hidden names get here, and "." and ".." are dropped from them. The tests run in order,
    // so name[2] is not read for ".", which has already ended; "..a" stays.
    return name[1] != '\0' && !(name[1] == '.' && name[2] == '\0');
}

// The entries of a directory, "." and ".." left out, hidden ones as asked;
// nothing when it cannot be read.
std::optional<std::vector<NamedEntry>> read_entries(DIR* dir, Hidden hidden) {
    std::vector<NamedEntry> entries;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry because the work in the loop may set it.
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        if (is_listed_name(entry->d_name, hidden)) entries.push_back({entry->d_name, entry->d_type});
        errno = 0;
    }
    // A listing that broke off midway is dropped whole, so a caller never takes a part of a
    // directory for all of it.
    if (errno != 0) return std::nullopt;
    std::sort(entries.begin(), entries.end(),
              [](const NamedEntry& a, const NamedEntry& b) { return dos::dos_name_less(a.name, b.name); });
    return entries;
}

// The change time is joined into one number: 2 seconds and 5 nanoseconds become 2,000,000,005. For
// a link to a file the caller passes the target's stat, so the size and times are the target's
// under the link's name.
FoundFile found_file(const std::string& name, const struct stat& st) {
    return {.name = name,
            .size = static_cast<uint64_t>(st.st_size),
            .mtime = static_cast<int64_t>(st.st_mtime),
            .mode = st.st_mode,
            .mtime_nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec),
            .status_changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
            .device = st.st_dev,
            .inode = st.st_ino};
}

// ENOTDIR belongs here because it means that something on the path is no longer a directory.
bool is_gone(int host_errno) { return host_errno == ENOENT || host_errno == ENOTDIR; }

// An entry that stat could not examine: gone since the listing, or there
// and out of this process's reach.
void note_unexaminable(DirectoryListing& listing, const std::string& name, int host_errno, Listed listed) {
    if (listed == Listed::everything && !is_gone(host_errno))
        listing.unreadable.push_back({name, host_errno});
    else
        listing.skipped.push_back({name, SkipReason::vanished});
}

// A link whose target could not be examined: one that leads nowhere (or
// round in a loop) is skipped, one whose target is out of reach is not.
void note_unfollowable(DirectoryListing& listing, const std::string& name, int host_errno, Listed listed) {
    if (is_gone(host_errno) || host_errno == ELOOP)
        listing.skipped.push_back({name, SkipReason::link_to_nowhere});
    else
        note_unexaminable(listing, name, host_errno, listed);
}

// A directory to list, however deep it lies.
DIR* open_directory(const std::string& host_dir) {
    // On success the stream takes over the descriptor, and closedir closes both.
    int fd = host::open_path(host_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // close may overwrite errno, and the caller reports the reason fdopendir gave.
        int failure = errno;
        ::close(fd);
        errno = failure;
    }
    return dir;
}

bool may_read(int dir_fd, const std::string& name) {
    // AT_EACCESS asks with the effective user and group, as opening the file would. Only EACCES
    // counts as a refusal; any other failure of the question leaves the file among the readable
    // ones.
    return ::faccessat(dir_fd, name.c_str(), R_OK, AT_EACCESS) == 0 || errno != EACCES;
}

}  // namespace

dev_t device_of(const std::string& host_dir, const std::string& shown) {
    struct stat st {};
    if (::stat(host_dir.c_str(), &st) != 0) tool::fail_with_errno("cannot read " + shown, errno);
    return st.st_dev;
}

namespace {

[[noreturn]] void fail_to_list(const std::string& shown, int host_errno) {
    throw UnreadableDirectory("cannot read the directory " + shown + ": " + tool::errno_text(host_errno), host_errno);
}

}  // namespace

DirectoryListing list_directory(const std::string& host_dir, dev_t walk_device, const std::string& shown,
                                Listed listed, Hidden hidden) {
    DirHandle dir(open_directory(host_dir));
    if (!dir) fail_to_list(shown, errno);
    auto entries = read_entries(dir.get(), hidden);
    if (!entries) fail_to_list(shown, errno);
    // Names are looked up relative to this descriptor, so they keep meaning entries of the
    // directory that was opened, even if its path is renamed during the loop.
    int fd = dirfd(dir.get());

    DirectoryListing listing;
    // When fstat fails, self keeps its zero defaults and the listing goes on.
    if (struct stat self {}; ::fstat(fd, &self) == 0) listing.self = found_file({}, self);
    for (const auto& [name, type] : *entries) {
        if (listed == Listed::directories && listed_as_no_directory(type)) continue;
        struct stat own {};
        // The entry itself is examined first, without following a link; otherwise a link to a
        // directory would look like a directory.
        if (::fstatat(fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            note_unexaminable(listing, name, errno, listed);
            continue;
        }
        struct stat st = own;
        bool is_link = S_ISLNK(own.st_mode);
        // Only links need the second stat. From here on own describes the link and st its target.
        if (is_link && ::fstatat(fd, name.c_str(), &st, 0) != 0) {
            note_unfollowable(listing, name, errno, listed);
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            if (listed == Listed::everything && !may_read(fd, name))
                listing.unreadable.push_back({name, EACCES});
            else
                listing.files.push_back(found_file(name, st));
        } else if (S_ISDIR(st.st_mode)) {
            // The link test comes before the device test, so a link to a directory on another file
            // system is reported as a link, not as a mount.
            if (is_link)
                listing.skipped.push_back({name, SkipReason::directory_link});
            else if (st.st_dev != walk_device)
                listing.skipped.push_back({name, SkipReason::other_file_system});
            else
                listing.directories.push_back(name);
        } else {
            listing.skipped.push_back({name, SkipReason::special_file});
        }
    }
    return listing;
}

std::optional<std::string> find_entry(const std::string& host_dir, const std::string& name) {
    struct stat st {};
    // Avoids a doubled slash: "/" and "a" give "/a", "/d" and "a" give "/d/a", and an empty
    // directory leaves the name bare.
    std::string exact = host_dir.empty() || host_dir.back() == '/' ? host_dir + name : host_dir + "/" + name;
    // lstat does not follow links, so a link that leads nowhere still counts as an entry. The name
    // is returned as it was given.
    if (::lstat(exact.c_str(), &st) == 0) return name;
    DirHandle dir(opendir(host_dir.c_str()));
    if (!dir) return std::nullopt;
    std::vector<std::string> matches;
    errno = 0;
    while (dirent* entry = readdir(dir.get())) {
        std::string candidate = entry->d_name;
        if (candidate != "." && candidate != ".." && dos::equal_ignoring_case(candidate, name)) matches.push_back(candidate);
    }
    if (matches.empty()) return std::nullopt;
    // For "README" with "readme" and "Readme" present, both are equal in upper case, and the exact
    // comparison puts "Readme" first because "R" sorts before "r".
    return *std::min_element(matches.begin(), matches.end(), dos::dos_name_less);
}

}  // namespace dos_glue
