// The directories a restore writes into, each opened from the one above it
// and never through a link (see open_directory.h).
#include "tools/uncover/open_directory.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_rules.h"
#include "tools/common/failure.h"

namespace uncover {

Step open_below(const host::Directory& parent, const std::string& name) {
    int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::string host_path = parent.path_of(name);
        return {std::make_shared<const host::Directory>(host::File(fd, host_path), host_path), 0, std::nullopt};
    }
    int error = errno;
    // With O_DIRECTORY a link is refused as no directory; what it is tells
    // the two apart, for the message.
    if (error == ENOTDIR) {
        auto found = host::examine({parent, name});
        if (found && S_ISLNK(found->st_mode)) error = ELOOP;
    }
    return {nullptr, error, std::nullopt};
}

namespace {

// fchmod refuses a descriptor that holds a name alone; the kernel's name of
// the descriptor leads to just the directory it holds, whatever its path
// has become, and no link is followed on the way. 0, or the errno.
int change_mode_held(int held, mode_t mode) {
    std::string name = "/proc/self/fd/" + std::to_string(held);
    return ::chmod(name.c_str(), mode) == 0 ? 0 : errno;
}

Step open_own_locked_at(int at, const std::string& name, int no_follow, const std::string& host_path) {
    int held_fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | no_follow | O_CLOEXEC);
    if (held_fd < 0) return {nullptr, errno, std::nullopt};
    host::File held(held_fd, host_path);
    struct stat st {};
    if (::fstat(held.fd(), &st) != 0) return {nullptr, errno, std::nullopt};
    mode_t before = st.st_mode & 07777;
    // Where the owner may read and search it already, something else bars
    // the way, which giving permissions would not mend.
    if (st.st_uid != ::geteuid() || (before & (S_IRUSR | S_IXUSR)) == (S_IRUSR | S_IXUSR))
        return {nullptr, EACCES, std::nullopt};
    // Without the kernel's names of descriptors the directory stays as it
    // is, and barred.
    if (change_mode_held(held.fd(), before | S_IRWXU) != 0) return {nullptr, EACCES, std::nullopt};
    int fd = ::openat(held.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        change_mode_held(held.fd(), before);
        return {nullptr, error, std::nullopt};
    }
    return {std::make_shared<const host::Directory>(host::File(fd, host_path), host_path), 0, before};
}

}  // namespace

Step open_own_locked(const host::Directory& parent, const std::string& name) {
    Step step = open_own_locked_at(parent.fd(), name, O_NOFOLLOW, parent.path_of(name));
    if (step.error == ENOTDIR) {
        auto found = host::examine({parent, name});
        if (found && S_ISLNK(found->st_mode)) step.error = ELOOP;
    }
    return step;
}

Step open_target(const std::string& host_path, const std::string& shown) {
    std::string failure = "cannot open " + shown;
    if (std::optional<host::Directory> readable = host::Directory::open_if_readable(host_path, failure))
        return {std::make_shared<const host::Directory>(std::move(*readable)), 0, std::nullopt};
    Step step = open_own_locked_at(AT_FDCWD, host_path, 0, host_path);
    if (!step.directory) tool::fail_with_errno(failure, step.error);
    return step;
}

bool searchable(const host::Directory& dir) { return ::faccessat(dir.fd(), ".", X_OK, AT_EACCESS) == 0; }

bool make_directory(const host::Directory& parent, const std::string& name, const std::string& shown) {
    if (::mkdirat(parent.fd(), name.c_str(), 0777) == 0) return true;
    if (errno != EEXIST) tool::fail_with_errno("cannot create " + shown, errno);
    return false;
}

std::optional<std::string> listed_spelling(const host::Directory& dir, const std::string& name) {
    bool exact = false;
    std::vector<std::string> others;
    if (int error = host::for_each_name(dir, [&](const std::string& held, unsigned char) {
            if (held == name)
                exact = true;
            else if (dos::equal_ignoring_case(held, name))
                others.push_back(held);
        }))
        tool::fail_with_errno("cannot read the directory it goes into", error);
    if (exact) return name;
    if (others.size() == 1) return others.front();
    return std::nullopt;
}

}  // namespace uncover
