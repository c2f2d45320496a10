// The DOS environment block: the host environment as DOS programs read it.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core.h"
#include "platform/machine.h"

extern char** environ;

namespace dos {
namespace {

std::optional<std::string> host_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Each element of a host search path by its DOS name. An element that no
// drive holds has no DOS name and is left out; so is a relative one, which
// names no fixed directory once a child starts elsewhere.
std::string dos_search_path(std::string_view host_path) {
    std::string dos_path;
    for (;;) {
        size_t end = host_path.find(':');
        std::string_view element = host_path.substr(0, end);
        if (!element.empty() && element.front() == '/') {
            if (std::optional<std::string> name = dos_name_of_host(element)) {
                if (!dos_path.empty()) dos_path += ';';
                dos_path += *name;
            }
        }
        if (end == std::string_view::npos) break;
        host_path.remove_prefix(end + 1);
    }
    return dos_path;
}

// PATH reads as DRIVEPACK_PATH when that is set, else in DOS form.
std::optional<std::string> path_value() {
    if (std::optional<std::string> given = host_variable("DRIVEPACK_PATH")) return given;
    if (std::optional<std::string> host_path = host_variable("PATH")) {
        return dos_search_path(*host_path);
    }
    return std::nullopt;
}

// The suite's command interpreter, doscmd, lies beside this program's own
// executable file, whose link in /proc names it with every link resolved:
// its directory needs no resolving again.
std::optional<std::string> default_comspec() {
    char self[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return std::nullopt;
    std::string path(self, static_cast<size_t>(length));
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    return core::dos_name_of_canonical(path.substr(0, slash + 1) + "doscmd");
}

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

void append_entry(std::string& block, std::string_view name, std::string_view value) {
    block.append(name);
    block += '=';
    block.append(value);
    block += '\0';
}

std::string build_environment_block() {
    std::optional<std::string> path = path_value();
    bool comspec_seen = false;
    std::string block;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        // Only NAME=value texts are variables; an empty one would end the block.
        if (equals == 0 || equals == std::string_view::npos) continue;
        std::string_view name = name_of(text);
        if (name == "PATH") {
            if (path) append_entry(block, name, *path);
            path.reset();
            continue;
        }
        comspec_seen = comspec_seen || name == "COMSPEC";
        append_entry(block, name, text.substr(equals + 1));
    }
    if (path) append_entry(block, "PATH", *path);
    if (!comspec_seen) {
        if (std::optional<std::string> comspec = default_comspec()) {
            append_entry(block, "COMSPEC", *comspec);
        }
    }
    block += '\0';
    return block;
}

}  // namespace

const char* environment_block() {
    static const std::string block = build_environment_block();
    return block.c_str();
}

}  // namespace dos
