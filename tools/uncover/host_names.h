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
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/uncover/open_directory.h"

namespace uncover {

enum class NameKind { file, directory, unknown };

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

    // The entry of exactly this name in `dir`; nothing when there is none
    // or the directory cannot be read.
    std::optional<Found> find_exact(const host::Directory& dir, const std::string& name);
    void add(const host::Directory& dir, const std::string& name, NameKind kind);
    void remove(const host::Directory& dir, const std::string& name);
    // Whether one of the hidden names known in `dir` passes `test`.
    template <typename Test>
    bool any_hidden(const host::Directory& dir, Test test) {
        for (const auto& [upper, spellings] : names_in(dir))
            if (upper.starts_with('.') &&
                std::any_of(spellings.begin(), spellings.end(), [&](const Found& found) { return test(found.name); }))
                return true;
        return false;
    }

private:
    // Upper-cased name to the names of that spelling.
    using Names = std::unordered_map<std::string, std::vector<Found>>;
    Names& names_in(const host::Directory& dir);

    std::unordered_map<std::string, Names> directories_;   // by host::Directory::host_path
};

}  // namespace uncover
