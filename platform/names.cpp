// DOS names on the host: a name is resolved one component at a time,
// without regard to letter case, and never leads above its drive's root.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core.h"
#include "platform/host.h"
#include "platform/machine.h"

namespace dos {
namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// What a host directory entry is, as far as the lookup that found it tells:
// a listing names most types, and lstat tells all but where a link leads.
enum class EntryKind { directory, other, unknown };

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::directory;
    return S_ISLNK(mode) ? EntryKind::unknown : EntryKind::other;
}

EntryKind kind_of_type(unsigned char type) {
    if (type == DT_DIR) return EntryKind::directory;
    return type == DT_LNK || type == DT_UNKNOWN ? EntryKind::unknown : EntryKind::other;
}

struct FoundEntry {
    std::string name;
    EntryKind kind = EntryKind::unknown;
};

// Going through an entry needs it to be a directory; only a link, or an
// entry the listing did not type, costs a stat to tell.
bool leads_to_directory(const FoundEntry& entry, const std::string& host_path) {
    if (entry.kind != EntryKind::unknown) return entry.kind == EntryKind::directory;
    return core::is_host_directory(host_path);
}

// The component with the case of each ASCII letter turned: "dATA" for "Data".
std::string other_case(std::string_view component) {
    std::string turned(component);
    for (char& c : turned) c = upper(c) != c ? upper(c) : lower(c);
    return turned;
}

bool host_entry_exists(const std::string& host_path) {
    struct stat status {};
    return ::lstat(host_path.c_str(), &status) == 0;
}

// A file system that ignores letter case (FAT, exFAT) finds an entry by any
// spelling of its name: there the name given is the entry's only when its
// other spellings find nothing, else the listing tells which it is.
struct ExactLookup {
    std::optional<FoundEntry> entry;
    bool ask_listing = false;
};

ExactLookup exact_entry(const std::string& directory, std::string_view component) {
    std::string exact(component);
    struct stat status {};
    if (::lstat(core::host_join(directory, exact).c_str(), &status) != 0) return {};
    FoundEntry found{exact, kind_of_mode(status.st_mode)};
    std::string turned = other_case(component);
    return {found, turned != exact && host_entry_exists(core::host_join(directory, turned))};
}

// Of several entries equal to the component without regard to case, the
// smallest host name bytewise.
void keep_better_match(std::optional<FoundEntry>& found, std::string_view name, unsigned char type,
                       std::string_view component) {
    if (name == "." || name == "..") return;
    if (!equal_ignoring_case(name, component)) return;
    if (!found || name < found->name) found = FoundEntry{std::string(name), kind_of_type(type)};
}

std::optional<FoundEntry> match_in_listing(const std::vector<core::ListedEntry>& listed,
                                           std::string_view component) {
    std::optional<FoundEntry> found;
    for (const core::ListedEntry& entry : listed) {
        if (entry.name == component) return FoundEntry{entry.name, kind_of_type(entry.type)};
        keep_better_match(found, entry.name, entry.type, component);
    }
    return found;
}

std::optional<FoundEntry> matching_entry(const std::string& directory, std::string_view component,
                                         core::Listings* listings) {
    core::Listings own;
    const std::vector<core::ListedEntry>* listed = (listings != nullptr ? *listings : own).of(directory);
    if (listed == nullptr) return std::nullopt;
    return match_in_listing(*listed, component);
}

// The entry of a host directory that a DOS component names: the exact name
// first, else the one equal to it without regard to ASCII case. When several
// are (c.zip and C.ZIP), the smallest host name bytewise is taken, so the
// choice is the same every time. A directory this machine call has listed
// already answers from its listing.
std::optional<FoundEntry> find_entry(const std::string& directory, std::string_view component,
                                     core::Listings* listings) {
    if (listings != nullptr) {
        if (const std::vector<core::ListedEntry>* listed = listings->listed(directory)) {
            return match_in_listing(*listed, component);
        }
    }
    ExactLookup exact = exact_entry(directory, component);
    if (exact.entry && !exact.ask_listing) return exact.entry;
    std::optional<FoundEntry> listed = matching_entry(directory, component, listings);
    return listed ? listed : exact.entry;
}

// The parts of a DOS name: its drive and its components.
struct NameParts {
    std::optional<uint8_t> drive;
    bool absolute = false;
    std::vector<std::string_view> components;
};

std::optional<NameParts> split_name(std::string_view name) {
    NameParts parts;
    if (name.size() >= 2 && name[1] == ':') {
        parts.drive = drive_of_letter(name[0]);
        if (!parts.drive) return std::nullopt;
        name.remove_prefix(2);
    }
    // A colon elsewhere, or a NUL the host would stop at, names nothing DOS
    // could name.
    if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    parts.absolute = !name.empty() && is_separator(name.front());
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        parts.components.push_back(name.substr(start, end - start));
        if (end == name.size()) break;
        start = end + 1;
    }
    return parts;
}

std::vector<std::string_view> split_directory(std::string_view directory) {
    std::vector<std::string_view> components;
    while (!directory.empty()) {
        size_t end = directory.find('\\');
        components.push_back(directory.substr(0, end));
        if (end == std::string_view::npos) break;
        directory.remove_prefix(end + 1);
    }
    return components;
}

// A current directory walked from its drive's root: the host name and the
// host directory of each of its components. Every relative name starts
// there, so the walk is kept while nothing but this process can have
// changed the host directories on its way: until a child ends, or this
// process renames an entry (see forget_walked_directories).
struct WalkedDirectory {
    uint8_t drive = 0;
    std::string root;
    std::string directory;            // as the state holds it: "WORK\SUB"
    std::vector<std::string> parts;   // host names below the root
    std::vector<std::string> hosts;   // the host directory at each depth, the root first
};
std::optional<WalkedDirectory> walked;

// The walk of a current directory, when each of its components is an
// existing directory; nothing when one is not (the caller then walks the
// name as a whole and fails where it should).
const WalkedDirectory* walk_current_directory(uint8_t drive, const std::string& root, const std::string& directory) {
    if (walked && walked->drive == drive && walked->root == root && walked->directory == directory) return &*walked;
    WalkedDirectory walk{drive, root, directory, {}, {root}};
    for (std::string_view component : split_directory(directory)) {
        std::optional<FoundEntry> entry = find_entry(walk.hosts.back(), component, nullptr);
        if (!entry) return nullptr;
        std::string host_path = core::host_join(walk.hosts.back(), entry->name);
        if (!leads_to_directory(*entry, host_path)) return nullptr;
        walk.parts.push_back(std::move(entry->name));
        walk.hosts.push_back(std::move(host_path));
    }
    walked = std::move(walk);
    return &*walked;
}

// How many of a full name's first components the walk kept for a drive's
// current directory stands for, each written as there (the empty one
// before the leading "\" with them); nothing when it stands for none.
std::optional<size_t> walk_leads(uint8_t drive, const std::string& root,
                                 const std::vector<std::string_view>& components) {
    if (!walked || walked->drive != drive || walked->root != root) return std::nullopt;
    const std::vector<std::string_view> walked_components = split_directory(walked->directory);
    const size_t leading = !components.empty() && components.front().empty() ? 1 : 0;
    if (leading + walked_components.size() > components.size() ||
        !std::equal(walked_components.begin(), walked_components.end(), components.begin() + leading))
        return std::nullopt;
    return leading + walked_components.size();
}

bool fits_dos_limits(const core::ResolvedName& name) {
    std::string full = name.dos_path();
    if (full.size() > max_full_name) return false;
    size_t last = full.find_last_of('\\');
    // "C:\" and the directory part after it.
    size_t directory_length = last > 3 ? last - 3 : 0;
    return directory_length <= max_directory;
}

}  // namespace

namespace core {

std::string ResolvedName::directory() const {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += '\\';
        text += upper_case(part);
    }
    return text;
}

std::string ResolvedName::dos_path() const {
    return std::string(1, static_cast<char>('A' + drive)) + ":\\" + directory();
}

const std::vector<ListedEntry>* Listings::listed(const std::string& directory) const {
    for (const auto& [path, entries] : read_) {
        if (path == directory) return &entries;
    }
    return nullptr;
}

const std::vector<ListedEntry>* Listings::of(const std::string& directory) {
    if (const std::vector<ListedEntry>* entries = listed(directory)) return entries;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return nullptr;
    std::vector<ListedEntry> entries;
    while (dirent* entry = ::readdir(listing)) entries.push_back({entry->d_name, entry->d_type});
    ::closedir(listing);
    read_.emplace_back(directory, std::move(entries));
    return &read_.back().second;
}

// Components are taken in order from the drive's root: the current
// directory's first for a relative name, then the name's own. "." stays,
// ".." goes up one, and the root has no parent, as on DOS. Every component
// but the last must be an existing directory; a missing last one is the
// entry to create, when DOS could make it. An empty last component (a trailing "\") names the
// directory before it.
Result<ResolvedName> resolve_name(std::string_view dos_name, Listings* listings, DosLimits limits) {
    if (dos_name.empty() || dos_name.size() > max_given_name) return {{}, Error::path_not_found};
    std::optional<NameParts> parts = split_name(dos_name);
    if (!parts) return {{}, Error::path_not_found};
    // A name with its drive and its whole path needs nothing of the state.
    const bool needs_state = !parts->drive || !parts->absolute;
    MachineState state = needs_state ? read_state() : MachineState{};
    ResolvedName name;
    name.drive = parts->drive.value_or(state.current_drive);
    std::optional<std::string> root = known_drive_root(name.drive);
    if (!root) return {{}, Error::invalid_drive};
    // The root is taken as last seen; an entry found below it shows it is
    // still there. Where none was, it may be gone, and then so is the drive.
    bool found_below_root = false;
    auto root_gone = [&] { return !found_below_root && !drive_root(name.drive); };
    auto failed = [&](Error error) -> Result<ResolvedName> {
        return {{}, root_gone() ? Error::invalid_drive : error};
    };

    std::vector<std::string> hosts{*root};   // the host directory at each depth
    std::vector<std::string_view> components;
    const std::string& current = state.directories[name.drive];
    const WalkedDirectory* walk = nullptr;
    if (!parts->absolute && !current.empty()) {
        walk = walk_current_directory(name.drive, *root, current);
        if (!walk) components = split_directory(current);
    }
    components.insert(components.end(), parts->components.begin(), parts->components.end());
    // A name given in full that leads through the current directory, as
    // the start directory does, takes its walk too.
    if (parts->absolute) {
        if (const std::optional<size_t> led = walk_leads(name.drive, *root, components)) {
            walk = &*walked;
            components.erase(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(*led));
        }
    }
    if (walk) {
        name.parts = walk->parts;
        hosts = walk->hosts;
        found_below_root = true;
    }

    name.exists = true;
    for (size_t i = 0; i < components.size(); ++i) {
        std::string_view component = components[i];
        bool last = i + 1 == components.size();
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (name.parts.empty()) return failed(Error::path_not_found);
            name.parts.pop_back();
            hosts.pop_back();
            continue;
        }
        std::optional<FoundEntry> entry = find_entry(hosts.back(), component, listings);
        if (!entry && !last) return failed(Error::path_not_found);
        // A missing last component is the entry to create; one DOS could not
        // make is never made. Existing host names of any form are found.
        if (!entry && !can_make_name(component)) return failed(Error::path_not_found);
        found_below_root = found_below_root || entry.has_value();
        std::string found = entry ? entry->name : std::string(component);
        std::string host_path = host_join(hosts.back(), found);
        if (!last && !leads_to_directory(*entry, host_path)) return failed(Error::path_not_found);
        name.exists = entry.has_value();
        name.parts.push_back(std::move(found));
        hosts.push_back(host_path);
    }
    if (root_gone()) return {{}, Error::invalid_drive};
    // A last component of "." or ".." names a directory that was entered.
    if (!components.empty()) {
        std::string_view last = components.back();
        if (last.empty() || last == "." || last == "..") name.exists = true;
    }
    name.host_path = hosts.back();
    name.known_directory = walk != nullptr && name.host_path == walk->hosts.back();
    if (limits == DosLimits::kept && !fits_dos_limits(name)) return {{}, Error::path_not_found};
    return {name, Error::none};
}

void forget_walked_directories() {
    walked.reset();
}

}  // namespace core

Result<HostName> resolve(std::string_view dos_name) {
    Result<core::ResolvedName> name = core::resolve_name(dos_name, nullptr, core::DosLimits::waived);
    if (!name.ok()) return {{}, name.error};
    return {{name.value.host_path, name.value.dos_path(), name.value.exists}, Error::none};
}

namespace host {

Result<std::string> current_host_directory() {
    Result<core::ResolvedName> name = core::resolve_name(".");
    if (!name.ok()) return {{}, name.error};
    if (!name.value.known_directory && !core::is_host_directory(name.value.host_path))
        return {{}, Error::path_not_found};
    return {name.value.host_path, Error::none};
}

}  // namespace host

}  // namespace dos
