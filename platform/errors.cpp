// The one mapping from host errors to the DOS error codes callers see.
#include <cerrno>

#include "platform/host.h"

namespace dos::host {

Error error_from_errno(int host_errno) {
    switch (host_errno) {
    case 0:
        return Error::none;
    case ENOENT:
        return Error::file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return Error::path_not_found;
    case EMFILE:
    case ENFILE:
        return Error::too_many_open_files;
    case EBADF:
        return Error::invalid_handle;
    case ENOMEM:
        return Error::insufficient_memory;
    case ENOEXEC:
        return Error::invalid_format;
    case EINVAL:
    case ESPIPE:
        return Error::invalid_function;
    case EXDEV:
        return Error::not_same_device;
    case ENODEV:
    case ENXIO:
        return Error::invalid_drive;
    default:
        // EACCES, EPERM, EROFS, EEXIST, ENOTEMPTY, EBUSY, ENOSPC and the
        // rest: DOS answers every refusal of the disk with "access denied".
        return Error::access_denied;
    }
}

}  // namespace dos::host
