// The one error type of the tools: a failure with the one-line
// reason the tool prints after its own name ("reform: ...").
#pragma once

#include <stdexcept>
#include <string>

namespace tool {

struct Failure : std::runtime_error {
    explicit Failure(const std::string& reason, int error = 0) : std::runtime_error(reason), host_errno(error) {}
    int host_errno = 0;   // of the host call that failed; 0 when none did
};

// The host's words for an errno value ("No such file or directory").
std::string errno_text(int host_errno);

// "WHAT: REASON" for the errno of a failed host call, as a Failure.
[[noreturn]] void fail_with_errno(const std::string& what, int host_errno);

}  // namespace tool
