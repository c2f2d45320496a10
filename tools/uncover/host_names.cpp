// The names in the directories a restore writes to, listed once and kept
// up to date with what the restore makes (see host_names.h).
#include "tools/uncover/host_names.h"

#include <algorithm>

#include <dirent.h>

#include "platform/dos_rules.h"

namespace uncover {

namespace {

// A link is neither: what it leads to is not followed.
NameKind kind_of(unsigned char type) {
    switch (type) {
    case DT_DIR: return NameKind::directory;
    case DT_UNKNOWN: return NameKind::unknown;
    default: return NameKind::file;
    }
}

}  // namespace

HostNames::Names& HostNames::names_in(const host::Directory& dir) {
    auto found = directories_.find(dir.host_path());
    if (found != directories_.end()) return found->second;
    Names& names = directories_[dir.host_path()];
    host::for_each_name(dir, [&](const std::string& name, unsigned char type) {
        names[dos::upper_case(name)].push_back({name, kind_of(type), {}});
    });
    return names;
}

std::string HostNames::place(const host::Directory& dir, const std::string& name,
                             const std::function<bool(const std::string&)>& spelled_here) {
    std::vector<Found>& spellings = names_in(dir)[dos::upper_case(name)];
    Found* first_free = nullptr;
    for (Found& found : spellings) {
        if (found.name == name || found.taken_by == name) {
            found.taken_by = name;
            return found.name;
        }
        if (found.taken_by.empty() && !spelled_here(found.name) &&
            (!first_free || dos::dos_name_less(found.name, first_free->name)))
            first_free = &found;
    }
    if (!first_free) return name;
    first_free->taken_by = name;
    return first_free->name;
}

std::optional<HostNames::Found> HostNames::find_exact(const host::Directory& dir, const std::string& name) {
    Names& names = names_in(dir);
    auto found = names.find(dos::upper_case(name));
    if (found == names.end()) return std::nullopt;
    for (const Found& spelling : found->second)
        if (spelling.name == name) return spelling;
    return std::nullopt;
}

void HostNames::add(const host::Directory& dir, const std::string& name, NameKind kind) {
    std::vector<Found>& spellings = names_in(dir)[dos::upper_case(name)];
    auto known = std::find_if(spellings.begin(), spellings.end(), [&](const Found& f) { return f.name == name; });
    if (known == spellings.end())
        spellings.push_back({name, kind, name});
    else
        known->kind = kind;
}

void HostNames::remove(const host::Directory& dir, const std::string& name) {
    std::vector<Found>& spellings = names_in(dir)[dos::upper_case(name)];
    std::erase_if(spellings, [&](const Found& f) { return f.name == name; });
}

}  // namespace uncover
