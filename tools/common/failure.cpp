// The tools' one error type and the host's words for an errno value.
#include "tools/common/failure.h"

#include <cstring>

namespace tool {

std::string errno_text(int host_errno) { return std::strerror(host_errno); }

void fail_with_errno(const std::string& what, int host_errno) {
    throw Failure(what + ": " + errno_text(host_errno), host_errno);
}

}  // namespace tool
