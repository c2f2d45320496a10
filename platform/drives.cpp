// The drive map: drive letter L is the host directory named by DRIVEPACK_L.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core.h"
#include "platform/machine.h"

namespace dos {
namespace {

char drive_letter(uint8_t drive) {
    return static_cast<char>('A' + drive);
}

// C and Z stand for the host root when not mapped, so that every host
// directory has a DOS name even when C is mapped elsewhere.
bool has_default_root(uint8_t drive) {
    return drive == core::drive_c || drive == 25;
}

// The canonical form of a mapped root, every link on its way resolved.
// realpath reads the path's few components; asking the kernel for the name
// of an open directory through /proc costs a process that has just started
// more, as its entries there are made on the first look.
std::optional<std::string> canonical_directory(const char* path) {
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) == nullptr || !core::is_host_directory(resolved)) return std::nullopt;
    return std::string(resolved);
}

// Making a root canonical reads every link on its way, and every name the
// machine resolves needs its root: a root once found is taken again while
// its variable names the same directory, after a check that it is still a
// directory where the caller asks for one.
struct KnownRoot {
    std::string mapped;
    std::string canonical;
};
std::array<std::optional<KnownRoot>, core::drive_count> known_roots;

std::optional<std::string> mapped_root(uint8_t drive, const char* mapped, bool confirm) {
    std::optional<KnownRoot>& known = known_roots[drive];
    if (known && known->mapped == mapped && (!confirm || core::is_host_directory(known->canonical)))
        return known->canonical;
    std::optional<std::string> canonical = canonical_directory(mapped);
    if (canonical) known = KnownRoot{mapped, *canonical};
    return canonical;
}

std::optional<std::string> root_of(uint8_t drive, bool confirm) {
    if (drive >= core::drive_count) return std::nullopt;
    const char* mapped = std::getenv(drive_variable(drive).c_str());
    if (mapped != nullptr) return mapped_root(drive, mapped, confirm);
    if (has_default_root(drive)) return std::string("/");
    return std::nullopt;
}

// The canonical form of a host path, also for one that does not exist yet:
// its existing head made canonical, the rest taken as written.
std::string canonical_path(std::string_view path) {
    std::string absolute(path);
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    if (absolute.empty() || absolute.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) absolute = core::host_join(cwd, absolute);
    }
    char resolved[PATH_MAX];
    if (::realpath(absolute.c_str(), resolved) != nullptr) return resolved;
    size_t slash = absolute.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return absolute;
    std::string head = canonical_path(absolute.substr(0, slash));
    return core::host_join(head, absolute.substr(slash + 1));
}

// The part of host_path below root, or nothing when root does not hold it.
std::optional<std::string_view> below_root(std::string_view host_path, std::string_view root) {
    if (root == "/") return host_path.substr(1);
    if (host_path.substr(0, root.size()) != root) return std::nullopt;
    if (host_path.size() == root.size()) return std::string_view{};
    if (host_path[root.size()] != '/') return std::nullopt;
    return host_path.substr(root.size() + 1);
}

// What is wrong with a host path that was to be a directory.
std::string why_no_directory(const char* path) {
    struct stat status {};
    if (::stat(path, &status) == 0) {
        return S_ISDIR(status.st_mode) ? "a directory that could not be opened" : "which is not a directory";
    }
    const int reason = errno;
    if (reason == ENOENT || reason == ENOTDIR) return "which does not exist";
    return std::string("which cannot be reached: ") + std::strerror(reason);
}

}  // namespace

namespace core {

std::optional<std::string> drive_root(uint8_t drive) {
    return root_of(drive, true);
}

std::optional<std::string> known_drive_root(uint8_t drive) {
    return root_of(drive, false);
}

bool is_host_directory(const std::string& host_path) {
    struct stat status {};
    return ::stat(host_path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string host_join(std::string_view directory, std::string_view name) {
    std::string joined(directory);
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined.append(name);
    return joined;
}

}  // namespace core

std::string drive_variable(uint8_t drive) {
    return std::string("DRIVEPACK_") + drive_letter(drive);
}

std::string missing_drive_text(uint8_t drive) {
    const std::string letter = std::string("drive ") + drive_letter(drive) + ": ";
    const std::string variable = drive_variable(drive);
    const char* mapped = std::getenv(variable.c_str());
    if (mapped == nullptr) return letter + "is not mapped: set " + variable + " to a host directory";
    if (*mapped == '\0') return letter + "does not exist: " + variable + " is empty; set it to a host directory";
    return letter + "does not exist: " + variable + " names " + mapped + ", " + why_no_directory(mapped);
}

bool drive_exists(uint8_t drive) {
    return core::drive_root(drive).has_value();
}

std::optional<std::string> dos_name_of_host(std::string_view host_path) {
    return core::dos_name_of_canonical(canonical_path(host_path));
}

namespace core {

// Where two drives hold the path, the longer root wins, then the earlier
// letter.
std::optional<std::string> dos_name_of_canonical(std::string_view path) {
    std::optional<uint8_t> best;
    size_t best_length = 0;
    std::string rest;
    for (uint8_t drive = 0; drive < core::drive_count; ++drive) {
        std::optional<std::string> root = drive_root(drive);
        if (!root) continue;
        std::optional<std::string_view> below = below_root(path, *root);
        if (!below || (best && root->size() <= best_length)) continue;
        best = drive;
        best_length = root->size();
        rest = std::string(*below);
    }
    if (!best) return std::nullopt;
    std::string name = std::string(1, drive_letter(*best)) + ":\\";
    for (char c : rest) name += c == '/' ? '\\' : c;
    return upper_case(name);
}

}  // namespace core

}  // namespace dos
