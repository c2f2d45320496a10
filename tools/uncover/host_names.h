// The names in the host directories a restore writes to, read once for each
// directory and then kept up to date with the files and directories the
// restore makes there, so that finding a name as DOS finds it (without
// regard to letter case) does not read a directory again for every file.
// Each name keeps the kind of entry the listing gave it, so that a file is
// told from a directory without examining it.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace uncover {

enum class NameKind { file, directory, unknown };

class HostNames {
public:
    struct Found {
        std::string name;
        NameKind kind = NameKind::unknown;
    };

    // The entry of `host_dir` that DOS would take for `name`: the one of
    // that exact name, else the first (as DOS sorts) that equals it ignoring
    // ASCII case. Nothing when none does or the directory cannot be read.
    std::optional<Found> find(const std::string& host_dir, const std::string& name);
    void add(const std::string& host_dir, const std::string& name, NameKind kind);
    void remove(const std::string& host_dir, const std::string& name);
    // Whether one of the hidden names known in `host_dir` passes `test`.
    template <typename Test>
    bool any_hidden(const std::string& host_dir, Test test) {
        for (const auto& [upper, spellings] : names_in(host_dir))
            if (upper.starts_with('.') &&
                std::any_of(spellings.begin(), spellings.end(), [&](const Found& found) { return test(found.name); }))
                return true;
        return false;
    }

private:
    // Upper-cased name to the names of that spelling.
    using Names = std::unordered_map<std::string, std::vector<Found>>;
    Names& names_in(const std::string& host_dir);

    std::unordered_map<std::string, Names> directories_;
};

}  // namespace uncover
