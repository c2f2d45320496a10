// An entry's name taken apart into the path below its restore directory,
// or refused with the reason.
#include "tools/archive/entry_path.h"

namespace archive {

namespace {

std::vector<std::string> split_components(std::string_view name) {
    std::vector<std::string> components;
    std::string current;
    for (char c : name) {
        if (c == '/') {
            components.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    components.push_back(current);
    return components;
}

}  // namespace

EntryPath entry_path(std::string_view name) {
    EntryPath path;
    if (name.empty()) {
        path.refusal = "it has no name";
        return path;
    }
    if (name.find('\0') != std::string_view::npos) {
        path.refusal = "its name holds a NUL byte";
        return path;
    }
    path.directory = name.back() == '/';
    if (name.front() == '/') {
        path.refusal = "its name is absolute";
        return path;
    }
    auto components = split_components(name);
    for (const std::string& component : components) {
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (path.parts.empty()) {
                path.refusal = "its name leads outside the target";
                return path;
            }
            path.parts.pop_back();
            continue;
        }
        path.parts.push_back(component);
    }
    if (path.parts.empty() && !path.directory) path.refusal = "its name names no file";
    return path;
}

}  // namespace archive
