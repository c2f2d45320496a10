// The names a restore's entries spell: each directory and file as the parts
// that lead to it below the target, each followed by "/" ("DOCS/A.TXT/").
// A restore of millions of entries holds each such name as its hash beside
// the entry that spells it and its depth, and confirms a hash found by
// spelling that entry's name again: two names of one hash never stand for
// each other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace uncover {

// The first `depth` parts, each followed by "/": a directory or a name as
// the entries spell it.
std::string parts_key(const std::vector<std::string>& parts, size_t depth);

class SpelledNames {
public:
    // The name of the first `depth` parts of entry `entry`, as add was given it.
    using Spell = std::function<std::string(uint32_t entry, uint16_t depth)>;

    explicit SpelledNames(Spell spell) : spell_(std::move(spell)) {}

    // Adds a name, then seal() once every name is added.
    void add(std::string_view name, uint32_t entry, uint16_t depth);
    // Adds each directory and the name that the parts of entry `entry`
    // spell, but for those that `before`, the parts of the entry added
    // before it, spells the same way: they were added with that one.
    void add_parts(const std::vector<std::string>& parts, const std::vector<std::string>& before, uint32_t entry);
    void seal();
    bool contains(std::string_view name) const;

private:
    struct Record {
        uint64_t hash;
        uint32_t entry;
        uint16_t depth;
    };
    static uint64_t hash_of(std::string_view name);

    Spell spell_;
    std::vector<Record> records_;   // by hash once sealed
};

}  // namespace uncover
