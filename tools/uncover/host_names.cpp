// The names in the directories a restore writes to, listed once and kept
// up to date with what the restore makes (see host_names.h).
#include "tools/uncover/host_names.h"

#include <algorithm>
#include <limits>

#include <dirent.h>

#include "platform/dos_rules.h"
#include "tools/common/failure.h"

namespace uncover {

namespace {

// A link is neither: what it leads to is not followed.
NameKind kind_of(unsigned char type) {
    switch (type) {
    case DT_DIR: return NameKind::directory;
    // Some file systems give no type in a listing; the name then stays unknown instead of passing
    // for a file, so that a caller can still examine it.
    case DT_UNKNOWN: return NameKind::unknown;
    default: return NameKind::file;
    }
}

}  // namespace

uint32_t HostNames::Names::hash_of(std::string_view name) {
    // FNV-1a over the upper-case bytes.
    uint32_t hash = 2166136261u;
    // Upper-casing first puts "readme" and "README" in one chain, so that one probe finds both.
    // The cast keeps bytes above 127 from being sign-extended into the upper bits of the hash.
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(dos::upper(c))) * 16777619u;
    return hash;
}

template <typename Visit>
void HostNames::Names::probe(uint32_t hash, Visit visit) const {
    if (table_.empty()) return;
    // grow() starts at 16 slots and doubles, so the size is a power of two and the mask does the
    // work of a remainder.
    size_t mask = table_.size() - 1;
    // Linear probing keeps the names of one hash in the order they came.
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        uint32_t held = table_[slot];
        // A free slot ends the chain. add() keeps at least half the slots free, so the loop comes
        // to one; remove() frees none, which would cut off the names behind it.
        if (held == 0) return;
        if (names_[held - 1].hash == hash && visit(held - 1)) return;
    }
}

std::vector<uint32_t> HostNames::Names::spellings(std::string_view name) const {
    std::vector<uint32_t> found;
    // The visitor returns false even on a match, so that the probe gathers every spelling. Equal
    // hashes do not prove equal names, hence the comparison.
    probe(hash_of(name), [&](uint32_t index) {
        if (!gone(index) && dos::equal_ignoring_case(this->name(index), name)) found.push_back(index);
        return false;
    });
    return found;
}

std::optional<uint32_t> HostNames::Names::exact(std::string_view name) const {
    std::optional<uint32_t> found;
    probe(hash_of(name), [&](uint32_t index) {
        // A gone name is passed over, as the same name added again after its removal stands
        // further on in the chain.
        if (gone(index) || this->name(index) != name) return false;
        found = index;
        return true;
    });
    return found;
}

uint32_t HostNames::Names::add(std::string_view name, NameKind kind) {
    // Offsets and index + 1 must fit in 32 bits. This is checked before anything changes, so a
    // throw leaves the names as they were.
    if (names_.size() >= std::numeric_limits<uint32_t>::max() - 1 ||
        block_.size() + name.size() > std::numeric_limits<uint32_t>::max())
        throw tool::Failure("too many names in one directory");
    // Growing comes before the slot is sought, as it moves the names. With 16 slots the eighth
    // name still fits (8 * 2 = 16); the ninth gives 18 and doubles the table to 32.
    if ((names_.size() + 1) * 2 > table_.size()) grow();
    auto index = static_cast<uint32_t>(names_.size());
    names_.push_back({static_cast<uint32_t>(block_.size()), hash_of(name), static_cast<uint16_t>(name.size()), kind, false, false});
    block_.append(name);
    size_t mask = table_.size() - 1;
    size_t slot = names_.back().hash & mask;
    while (table_[slot] != 0) slot = (slot + 1) & mask;
    table_[slot] = index + 1;
    return index;
}

void HostNames::Names::grow() {
    table_.assign(std::max<size_t>(16, table_.size() * 2), 0);
    size_t mask = table_.size() - 1;
    // Going by index enters names of one hash again in the order they were added, gone ones
    // included.
    for (uint32_t index = 0; index < names_.size(); ++index) {
        size_t slot = names_[index].hash & mask;
        while (table_[slot] != 0) slot = (slot + 1) & mask;
        table_[slot] = index + 1;
    }
}

std::string HostNames::Names::taken_by(uint32_t index) const {
    if (names_[index].taken_by_itself) return std::string(name(index));
    auto other = taken_by_others_.find(index);
    return other == taken_by_others_.end() ? std::string() : other->second;
}

void HostNames::Names::take(uint32_t index, const std::string& by) {
    // A name taken by itself costs a flag alone; a taker spelled differently goes into the map.
    // Taking again replaces the former taker, so at most one of the two records holds.
    names_[index].taken_by_itself = by == name(index);
    if (names_[index].taken_by_itself)
        taken_by_others_.erase(index);
    else
        taken_by_others_[index] = by;
}

HostNames::Names& HostNames::names_in(const host::Directory& dir) {
    auto found = directories_.find(dir.host_path());
    if (found != directories_.end()) return found->second;
    Names names;
    // A listing that could not be read is no empty directory: the names
    // in it would be taken for free ones.
    if (int error = host::for_each_name(dir, [&](const std::string& name, unsigned char type) { names.add(name, kind_of(type)); }))
        tool::fail_with_errno("cannot read the directory it goes into", error);
    return directories_.emplace(dir.host_path(), std::move(names)).first->second;
}

std::string HostNames::place(const host::Directory& dir, const std::string& name,
                             const std::function<bool(const std::string&)>& spelled_here) {
    Names& names = names_in(dir);
    std::optional<uint32_t> first_free;
    for (uint32_t index : names.spellings(name)) {
        std::string taken_by = names.taken_by(index);
        // The second test sends a repeated name where it went before: once "readme" has taken
        // README, the next "readme" gets README too. Either match ends the search, even when a
        // free candidate was seen.
        if (names.name(index) == name || taken_by == name) {
            names.take(index, name);
            return std::string(names.name(index));
        }
        if (taken_by.empty() && !spelled_here(std::string(names.name(index))) &&
            (!first_free || dos::dos_name_less(names.name(index), names.name(*first_free))))
            first_free = index;
    }
    // A name not there yet is returned without being recorded; that is left to add().
    if (!first_free) return name;
    names.take(*first_free, name);
    return std::string(names.name(*first_free));
}

std::optional<HostNames::Found> HostNames::find_exact(const host::Directory& dir, const std::string& name) {
    Names& names = names_in(dir);
    std::optional<uint32_t> index = names.exact(name);
    if (!index) return std::nullopt;
    return names.found(*index);
}

void HostNames::add(const host::Directory& dir, const std::string& name, NameKind kind) {
    Names& names = names_in(dir);
    std::optional<uint32_t> known = names.exact(name);
    if (known) {
        // Only the kind changes: a taker set by place() stays.
        names.set_kind(*known, kind);
        return;
    }
    // Taken by itself at once, so that place() does not give it to another spelling.
    names.take(names.add(name, kind), name);
}

void HostNames::remove(const std::string& directory_path, const std::string& name) {
    auto directory = directories_.find(directory_path);
    if (directory == directories_.end()) return;
    if (std::optional<uint32_t> known = directory->second.exact(name)) directory->second.remove(*known);
}

std::vector<std::string> HostNames::taken_files(const std::string& directory_path) const {
    std::vector<std::string> taken;
    auto directory = directories_.find(directory_path);
    if (directory == directories_.end()) return taken;
    const Names& names = directory->second;
    for (uint32_t index = 0; index < names.size(); ++index)
        if (!names.gone(index) && names.kind(index) == NameKind::file && !names.taken_by(index).empty())
            taken.emplace_back(names.name(index));
    return taken;
}

bool HostNames::any_hidden(const host::Directory& dir, const std::function<bool(const std::string&)>& test) {
    const Names& names = names_in(dir);
    for (uint32_t index = 0; index < names.size(); ++index)
        if (!names.gone(index) && names.name(index).starts_with('.') && test(std::string(names.name(index)))) return true;
    return false;
}

}  // namespace uncover
