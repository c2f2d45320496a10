// The directories a restore writes into, each opened from the one above it
// and never through a link (see open_directory.h).
#include "tools/uncover/open_directory.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/failure.h"

namespace uncover {

Directory open_target(const std::string& host_path, const std::string& shown) {
    return std::make_shared<const host::Directory>(host::Directory::open(host_path, "cannot open " + shown));
}

Step open_below(const host::Directory& parent, const std::string& name) {
    int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::string host_path = parent.path_of(name);
        return {std::make_shared<const host::Directory>(host::File(fd, host_path), host_path), 0};
    }
    int error = errno;
    // With O_DIRECTORY a link is refused as no directory; what it is tells
    // the two apart, for the message.
    if (error == ENOTDIR) {
        auto found = host::examine({parent, name});
        if (found && S_ISLNK(found->st_mode)) error = ELOOP;
    }
    return {nullptr, error};
}

bool make_directory(const host::Directory& parent, const std::string& name, const std::string& shown) {
    if (::mkdirat(parent.fd(), name.c_str(), 0777) == 0) return true;
    if (errno != EEXIST) tool::fail_with_errno("cannot create " + shown, errno);
    return false;
}

bool lists_name(const host::Directory& dir, const std::string& name) {
    bool listed = false;
    if (int error = host::for_each_name(dir, [&](const std::string& held, unsigned char) { listed = listed || held == name; }))
        tool::fail_with_errno("cannot read the directory " + dir.host_path(), error);
    return listed;
}

}  // namespace uncover
