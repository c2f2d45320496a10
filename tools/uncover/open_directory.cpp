// The directories a restore writes into, each opened from the one above it
// and never through a link (see open_directory.h).
#include "tools/uncover/open_directory.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "tools/common/failure.h"

namespace uncover {

Directory open_target(const std::string& host_path, const std::string& shown) {
    int fd = ::open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) tool::fail_with_errno("cannot open " + shown, errno);
    return std::make_shared<const OpenDirectory>(host::File(fd, shown), host_path);
}

Step open_below(const OpenDirectory& parent, const std::string& name) {
    int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::string host_path = parent.path_of(name);
        return {std::make_shared<const OpenDirectory>(host::File(fd, host_path), host_path), 0};
    }
    int error = errno;
    // With O_DIRECTORY a link is refused as no directory; what it is tells
    // the two apart, for the message.
    if (error == ENOTDIR) {
        auto found = examine(parent, name);
        if (found && S_ISLNK(found->st_mode)) error = ELOOP;
    }
    return {nullptr, error};
}

void make_directory(const OpenDirectory& parent, const std::string& name, const std::string& shown) {
    if (::mkdirat(parent.fd(), name.c_str(), 0777) != 0 && errno != EEXIST)
        tool::fail_with_errno("cannot create " + shown, errno);
}

std::optional<struct stat> examine(const OpenDirectory& directory, const std::string& name) {
    struct stat st {};
    if (::fstatat(directory.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

void for_each_name(const OpenDirectory& directory, const std::function<void(const std::string&, unsigned char)>& each) {
    // A descriptor of its own: a listing moves the position of the
    // descriptor it reads, which a duplicate would share.
    int fd = ::openat(directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") each(name, entry->d_type);
    }
    ::closedir(listing);
}

}  // namespace uncover
