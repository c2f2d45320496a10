// DOS names resolved on fuzzed bytes against the fixed tree of the fuzz
// machine. A name that resolves leads to its own drive's host directory or
// below it, never outside; its DOS form is upper case, and no longer than
// the current directory and the given name together (a tool's name may be
// longer than DOS's own calls take);
// "exists" says what the host says. A directory it names, or one it makes,
// can be made current and reads back as the current directory, so the
// machine state stays one that every program can read.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "support/fuzz_support.h"

namespace {

bool has_lower_case(std::string_view text) {
    for (char c : text)
        if (c >= 'a' && c <= 'z') return true;
    return false;
}

bool has_wildcards(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

bool is_directory(const std::string& host_path) {
    struct stat status {};
    return ::stat(host_path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

uint8_t drive_number(const dos::HostName& name) { return static_cast<uint8_t>(name.dos_path[0] - 'A' + 1); }

// Back to where the fuzz machine starts: C:\DIR1\SUB, the root elsewhere.
void restore_directory(const dos::HostName& name) {
    const std::string start = name.dos_path[0] == 'C' ? "C:\\DIR1\\SUB" : name.dos_path.substr(0, 3);
    FUZZ_CHECK(dos::change_directory(start) == dos::Error::none);
}

// A change that succeeds makes the directory current on its drive.
void check_change(std::string_view given, const dos::HostName& name) {
    const dos::Error error = dos::change_directory(given);
    if (error != dos::Error::none) {
        FUZZ_CHECK(error == dos::Error::path_not_found);
        return;
    }
    const auto current = dos::current_directory(drive_number(name));
    FUZZ_CHECK(current.ok() && current.value == name.dos_path.substr(3));
    restore_directory(name);
}

// A directory that can be made can be made current, and removed again.
void check_making(std::string_view given, const dos::HostName& name) {
    if (dos::make_directory(given) != dos::Error::none) return;
    FUZZ_CHECK(is_directory(name.host_path));
    FUZZ_CHECK(dos::change_directory(given) == dos::Error::none);
    restore_directory(name);
    FUZZ_CHECK(dos::remove_directory(given) == dos::Error::none);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view given = fuzz::as_text(data, size);
    fuzz::note(given);
    const auto resolved = dos::resolve(given);
    if (!resolved.ok()) return 0;
    const dos::HostName& name = resolved.value;
    // "C:\", the current directory, "\", the name.
    FUZZ_CHECK(name.dos_path.size() >= 3 && name.dos_path.size() <= 3 + (dos::max_path - 1) + 1 + given.size());
    FUZZ_CHECK(name.dos_path.compare(1, 2, ":\\") == 0);
    const std::string root = fuzz::machine().root_of(name.dos_path[0]);
    FUZZ_CHECK(!root.empty());
    FUZZ_CHECK(fuzz::lies_within(name.host_path, root));
    FUZZ_CHECK(!has_lower_case(name.dos_path));
    struct stat status {};
    FUZZ_CHECK(name.exists == (::lstat(name.host_path.c_str(), &status) == 0));

    if (has_wildcards(given)) return 0;
    if (name.exists && is_directory(name.host_path)) check_change(given, name);
    if (!name.exists) check_making(given, name);
    return 0;
}
