// The names a restore's entries spell, held as hashes (see spelled_names.h).
#include "tools/uncover/spelled_names.h"

#include <algorithm>

namespace uncover {

// Records gather unsorted through add and add_parts, seal sorts them by hash, and contains
// binary-searches that order, so every add has to come before seal and every lookup after it.
std::string parts_key(const std::vector<std::string>& parts, size_t depth) {
    std::string key;
    for (size_t i = 0; i < depth; ++i) key += parts[i] + "/";
    return key;
}

uint64_t SpelledNames::hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

void SpelledNames::add(std::string_view name, uint32_t entry, uint16_t depth) {
    records_.push_back({hash_of(name), entry, depth});
}

void SpelledNames::add_parts(const std::vector<std::string>& parts, const std::vector<std::string>& before, uint32_t entry) {
    std::string key;
    bool as_before = true;
    for (size_t depth = 0; depth < parts.size(); ++depth) {
        key += parts[depth] + "/";
        // Once one part differs, all deeper names are new even where their own part matches: with
        // A, X before, the parts B, X add both "B/" and "B/X/".
        as_before = as_before && depth < before.size() && before[depth] == parts[depth];
        // Stored as a count of parts, not an index, which is what spell_ takes: "B/" at index 0
        // gets depth 1.
        if (!as_before) add(key, entry, static_cast<uint16_t>(depth + 1));
    }
}

void SpelledNames::seal() {
    std::sort(records_.begin(), records_.end(), [](const Record& a, const Record& b) { return a.hash < b.hash; });
    records_.shrink_to_fit();
}

bool SpelledNames::contains(std::string_view name) const {
    uint64_t hash = hash_of(name);
    auto first = std::lower_bound(records_.begin(), records_.end(), hash, [](const Record& r, uint64_t h) { return r.hash < h; });
    // Equal hashes lie side by side after the sort, so a record that spells another name only
    // moves the search on to the next.
    for (auto record = first; record != records_.end() && record->hash == hash; ++record)
        if (spell_(record->entry, record->depth) == name) return true;
    return false;
}

}  // namespace uncover
