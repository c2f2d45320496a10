#include "tools/uncover/host_names.h"

#include <algorithm>

#include <dirent.h>

#include "tools/archive/dos_disk.h"

namespace uncover {

HostNames::Names& HostNames::names_in(const std::string& host_dir) {
    auto found = directories_.find(host_dir);
    if (found != directories_.end()) return found->second;
    Names& names = directories_[host_dir];
    if (DIR* dir = ::opendir(host_dir.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names[archive::upper_case(name)].push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

std::optional<std::string> HostNames::find(const std::string& host_dir, const std::string& name) {
    Names& names = names_in(host_dir);
    auto found = names.find(archive::upper_case(name));
    if (found == names.end() || found->second.empty()) return std::nullopt;
    const std::vector<std::string>& spellings = found->second;
    if (std::find(spellings.begin(), spellings.end(), name) != spellings.end()) return name;
    return *std::min_element(spellings.begin(), spellings.end(), archive::dos_name_less);
}

void HostNames::add(const std::string& host_dir, const std::string& name) {
    std::vector<std::string>& spellings = names_in(host_dir)[archive::upper_case(name)];
    if (std::find(spellings.begin(), spellings.end(), name) == spellings.end()) spellings.push_back(name);
}

void HostNames::remove(const std::string& host_dir, const std::string& name) {
    std::vector<std::string>& spellings = names_in(host_dir)[archive::upper_case(name)];
    spellings.erase(std::remove(spellings.begin(), spellings.end(), name), spellings.end());
}

}  // namespace uncover
