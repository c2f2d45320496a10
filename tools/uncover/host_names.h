// The names in the host directories a restore writes to, read once for each
// directory and then kept up to date with the files and directories the
// restore makes there, so that finding a name does not read a directory
// again for every file. Each name keeps the kind of entry the listing gave
// it, so that a file is told from a directory without examining it.
//
// A restored name lands on the host name it spells exactly. Names that
// differ only in letter case are different names of the archive, and each
// comes back under its own; a name that was there before the restore and
// that no restored name spells exactly is still found as DOS finds a name,
// without regard to letter case, by one restored name at most.
//
// A restore may write into directories of millions of names, so each
// directory keeps its names in one block, found through a table of their
// upper-case hashes, a few bytes a name beside the name itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/uncover/open_directory.h"

namespace uncover {

enum class NameKind : uint8_t { file, directory, unknown };

class HostNames {
public:
    struct Found {
        std::string name;
        NameKind kind = NameKind::unknown;
        std::string taken_by;   // the restored name that lands here, once one does
    };

    // The host name in `dir` that the restored name `name` lands on:
    // `name` itself when that is there or nothing else fits; else the first
    // (as DOS sorts) that equals it ignoring ASCII case, that no restored
    // name of this directory spells (`spelled_here`) and that no other
    // restored name has taken. The name is then taken by `name`.
    std::string place(const host::Directory& dir, const std::string& name,
                      const std::function<bool(const std::string&)>& spelled_here);

    // The entry of exactly this name in `dir`; nothing when there is none.
    // Each of these calls reads the directory the first time it is asked
    // of it; a Failure when its listing cannot be read.
    std::optional<Found> find_exact(const host::Directory& dir, const std::string& name);
    void add(const host::Directory& dir, const std::string& name, NameKind kind);
    // Forgets the name in the directory of that host path, when it is known.
    void remove(const std::string& directory_path, const std::string& name);
    // The files of the directory of that host path that restored names
    // have taken, when its names are known.
    std::vector<std::string> taken_files(const std::string& directory_path) const;
    // Whether one of the hidden names known in `dir` passes `test`.
    bool any_hidden(const host::Directory& dir, const std::function<bool(const std::string&)>& test);

    // The names of one directory. A name removed keeps its place in the
    // table, marked gone, so that the names after it are still found.
    class Names {
    public:
        // The names equal to `name` ignoring ASCII case, in the order they
        // were added.
        std::vector<uint32_t> spellings(std::string_view name) const;
        std::optional<uint32_t> exact(std::string_view name) const;
        uint32_t add(std::string_view name, NameKind kind);

        std::string_view name(uint32_t index) const { return {block_.data() + names_[index].at, names_[index].length}; }
        size_t size() const { return names_.size(); }
        bool gone(uint32_t index) const { return names_[index].gone; }
        void remove(uint32_t index) { names_[index].gone = true; }
        NameKind kind(uint32_t index) const { return names_[index].kind; }
        void set_kind(uint32_t index, NameKind kind) { names_[index].kind = kind; }
        // Empty: not taken.
        std::string taken_by(uint32_t index) const;
        void take(uint32_t index, const std::string& by);
        Found found(uint32_t index) const { return {std::string(name(index)), kind(index), taken_by(index)}; }

    private:
        struct Name {
            uint32_t at = 0;   // in block_
            uint32_t hash = 0;
            uint16_t length = 0;
            NameKind kind = NameKind::unknown;
            bool gone = false;
            bool taken_by_itself = false;
        };
        static uint32_t hash_of(std::string_view name);
        // Calls `visit` with each name of that upper-case hash, in the
        // order they were added, until it returns true.
        template <typename Visit>
        void probe(uint32_t hash, Visit visit) const;
        void grow();

        std::string block_;
        std::vector<Name> names_;
        std::vector<uint32_t> table_;   // index + 1 in names_, 0 for a free slot
        std::unordered_map<uint32_t, std::string> taken_by_others_;   // the names taken by a name they do not equal
    };
private:
    Names& names_in(const host::Directory& dir);

    std::unordered_map<std::string, Names> directories_;   // by host::Directory::host_path
};

}  // namespace uncover
