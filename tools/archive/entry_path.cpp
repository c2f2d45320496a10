// An entry's name taken apart into the path below its restore directory,
// or refused with the reason.
#include "tools/archive/entry_path.h"

#include "tools/archive/zip_entry.h"

namespace archive {

namespace {

// Each separator closes a component, even an empty one: "a//b/" gives "a", "", "b" and "". The
// caller skips the empty ones.
std::vector<std::string> split_components(std::string_view name, bool backslash) {
    std::vector<std::string> components;
    std::string current;
    for (char c : name) {
        if (c == '/' || (backslash && c == '\\')) {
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

// With Unix as the writer's system a backslash stays part of the name.
EntryPath entry_path(std::string_view name) { return entry_path(name, host_unix << 8); }

bool backslash_separates(uint16_t version_made_by) {
    switch (version_made_by >> 8) {
        case host_fat:
        case host_hpfs:
        case host_ntfs:
        case host_vfat:
            return true;
        default:
            return false;
    }
}

EntryPath entry_path(std::string_view name, uint16_t version_made_by) {
    bool backslash = backslash_separates(version_made_by);
    EntryPath path;
    if (name.empty()) {
        path.refusal = "it has no name";
        return path;
    }
    // C file calls end a path at its first NUL, so they would act on a shorter name than the one
    // checked here.
    if (name.find('\0') != std::string_view::npos) {
        path.refusal = "its name holds a NUL byte";
        return path;
    }
    path.directory = name.back() == '/' || (backslash && name.back() == '\\');
    if (name.front() == '/' || (backslash && name.front() == '\\')) {
        path.refusal = "its name is absolute";
        return path;
    }
    auto components = split_components(name, backslash);
    for (const std::string& component : components) {
        if (component.empty() || component == ".") continue;
        // Resolved on the text alone: "a/../b" leaves "b", while in "a/../../b" the second ".."
        // finds no part to remove and is refused.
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
    // "./" passes with no parts, as the target directory itself; "." and "a/.." do not end with a
    // separator and are refused.
    if (path.parts.empty() && !path.directory) path.refusal = "its name names no file";
    return path;
}

}  // namespace archive
