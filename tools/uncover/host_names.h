// The names in the host directories a restore writes to, read once for each
// directory and then kept up to date with the files and directories the
// restore makes there, so that finding a name as DOS finds it (without
// regard to letter case) does not read a directory again for every file.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace uncover {

class HostNames {
public:
    // The entry of `host_dir` that DOS would take for `name`: the one of
    // that exact name, else the first (as DOS sorts) that equals it ignoring
    // ASCII case. Nothing when none does or the directory cannot be read.
    std::optional<std::string> find(const std::string& host_dir, const std::string& name);
    void add(const std::string& host_dir, const std::string& name);
    void remove(const std::string& host_dir, const std::string& name);

private:
    // Upper-cased name to the names of that spelling.
    using Names = std::unordered_map<std::string, std::vector<std::string>>;
    Names& names_in(const std::string& host_dir);

    std::unordered_map<std::string, Names> directories_;
};

}  // namespace uncover
