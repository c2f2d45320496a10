// DOS's drive and directory services on the machine state and host
// directories.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/core.h"
#include "platform/dos_rules.h"
#include "platform/host.h"
#include "platform/machine.h"

namespace dos {
namespace {

bool lies_within(const std::string& directory, const std::string& ancestor) {
    return directory == ancestor ||
           (directory.size() > ancestor.size() && directory.compare(0, ancestor.size(), ancestor) == 0 &&
            directory[ancestor.size()] == '\\');
}

// A directory that could never be made current is not made either. Its
// name must be one the state file can hold: a host name with a control byte
// in it would leave the machine a state that no program could read back.
bool fits_current_directory(const core::ResolvedName& name) {
    const std::string directory = name.directory();
    return directory.empty() || core::is_valid_directory(directory);
}

}  // namespace

uint8_t current_drive() {
    return core::read_state().current_drive;
}

uint8_t drive_of_name(std::string_view dos_name) {
    if (dos_name.size() >= 2 && dos_name[1] == ':')
        if (std::optional<uint8_t> drive = drive_of_letter(dos_name[0])) return *drive;
    return current_drive();
}

uint8_t select_drive(uint8_t drive) {
    if (drive_exists(drive)) {
        core::MachineState state = core::read_state();
        if (state.current_drive != drive) {
            state.current_drive = drive;
            core::write_state(state);
        }
    }
    return core::drive_count;
}

Result<std::string> current_directory(uint8_t drive) {
    core::MachineState state = core::read_state();
    uint8_t which = drive == 0 ? state.current_drive : static_cast<uint8_t>(drive - 1);
    if (which >= core::drive_count || !drive_exists(which)) return {{}, Error::invalid_drive};
    return {state.directories[which], Error::none};
}

// Changes the current directory of the drive the name is on; the current
// drive stays, as on DOS.
Error change_directory(std::string_view path) {
    if (has_wildcards(path)) return Error::path_not_found;
    Result<core::ResolvedName> name = core::resolve_name(path);
    if (!name.ok()) return name.error;
    if (!name.value.exists || (!name.value.known_directory && !core::is_host_directory(name.value.host_path)))
        return Error::path_not_found;
    if (!fits_current_directory(name.value)) return Error::path_not_found;
    core::MachineState state = core::read_state();
    std::string directory = name.value.directory();
    if (state.directories[name.value.drive] != directory) {
        state.directories[name.value.drive] = std::move(directory);
        core::write_state(state);
    }
    return Error::none;
}

Error make_directory(std::string_view path) {
    if (has_wildcards(path)) return Error::path_not_found;
    Result<core::ResolvedName> name = core::resolve_name(path);
    if (!name.ok()) return name.error;
    if (name.value.exists) return Error::access_denied;
    if (!fits_current_directory(name.value)) return Error::path_not_found;
    if (::mkdir(name.value.host_path.c_str(), 0777) != 0) return host::error_from_errno(errno);
    return Error::none;
}

// DOS refuses to remove the root, a directory that is not empty, and the
// current directory of its drive (or one that holds it).
Error remove_directory(std::string_view path) {
    if (has_wildcards(path)) return Error::path_not_found;
    Result<core::ResolvedName> name = core::resolve_name(path);
    if (!name.ok()) return name.error;
    if (!name.value.exists || !core::is_host_directory(name.value.host_path)) return Error::path_not_found;
    if (name.value.parts.empty()) return Error::access_denied;
    core::MachineState state = core::read_state();
    if (lies_within(state.directories[name.value.drive], name.value.directory())) {
        return Error::remove_current_directory;
    }
    if (::rmdir(name.value.host_path.c_str()) != 0) return host::error_from_errno(errno);
    return Error::none;
}

Error delete_file(std::string_view path) {
    if (has_wildcards(path)) return Error::file_not_found;
    Result<core::ResolvedName> name = core::resolve_name(path);
    if (!name.ok()) return name.error;
    if (!name.value.exists) return Error::file_not_found;
    struct stat entry {};
    if (::lstat(name.value.host_path.c_str(), &entry) != 0) return host::error_from_errno(errno);
    if (S_ISDIR(entry.st_mode)) return Error::access_denied;
    struct stat target {};
    bool target_read_only = ::stat(name.value.host_path.c_str(), &target) == 0 && S_ISREG(target.st_mode) &&
                            (target.st_mode & S_IWUSR) == 0;
    if (target_read_only) return Error::access_denied;
    if (::unlink(name.value.host_path.c_str()) != 0) return host::error_from_errno(errno);
    return Error::none;
}

// DOS renames within one drive and never over an existing entry.
Error rename_file(std::string_view from, std::string_view to) {
    if (has_wildcards(from)) return Error::file_not_found;
    if (has_wildcards(to)) return Error::path_not_found;
    Result<core::ResolvedName> source = core::resolve_name(from);
    if (!source.ok()) return source.error;
    if (!source.value.exists) return Error::file_not_found;
    Result<core::ResolvedName> target = core::resolve_name(to);
    if (!target.ok()) return target.error;
    if (source.value.drive != target.value.drive) return Error::not_same_device;
    if (source.value.parts.empty() || target.value.parts.empty()) return Error::access_denied;
    if (target.value.exists) return Error::access_denied;
    if (::rename(source.value.host_path.c_str(), target.value.host_path.c_str()) != 0) {
        return errno == EINVAL ? Error::access_denied : host::error_from_errno(errno);
    }
    core::forget_walked_directories();
    return Error::none;
}

}  // namespace dos
