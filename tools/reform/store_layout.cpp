// Reads an archive store's layout back from an archive's DOS name.
#include "tools/reform/store_layout.h"

#include <vector>

#include "platform/dos_rules.h"
#include "platform/machine.h"
#include "tools/dos_glue/dos_disk.h"
#include "tools/dos_glue/dos_names.h"

namespace reform {

namespace {

// A full DOS name's drive letter and its components below the drive's
// root, in their host case where they exist and as given where they are
// still to be made.
struct PlacedName {
    char drive = 0;
    std::vector<std::string> parts;
};

std::optional<PlacedName> placed_name(std::string_view dos_name) {
    auto resolved = dos::resolve(dos_name);
    if (resolved.ok()) {
        size_t count = dos_glue::dos_path_parts(resolved.value.dos_path).size();
        return PlacedName{resolved.value.dos_path[0], dos_glue::host_tail(resolved.value.host_path, count)};
    }
    std::string parent, last;
    if (resolved.error != dos::Error::path_not_found || !dos::split_dos_name(dos_name, parent, last))
        return std::nullopt;
    auto placed = placed_name(parent);
    if (placed) placed->parts.push_back(last);
    return placed;
}

std::optional<std::string> base_of(const PlacedName& placed) {
    if (placed.parts.size() < 2 || !dos_glue::is_store_directory(placed.parts.front())) return std::nullopt;
    const std::string& file = placed.parts.back();
    std::string archive_name = file.substr(0, file.rfind('.'));
    if (archive_name.empty()) return std::nullopt;   // no directory's path gives an empty archive name
    std::string base = std::string(1, dos::upper_case(placed.parts.front().substr(0, 1))[0]) + ":\\";
    bool drive_root = placed.parts.size() == 2 && (archive_name == "drive" || archive_name == "ROOT");
    if (drive_root) return base;
    for (size_t i = 1; i + 1 < placed.parts.size(); ++i) base += placed.parts[i] + "\\";
    return base + archive_name;
}

}  // namespace

std::optional<std::string> spelled_store_base(std::string_view archive_dos_name) {
    auto placed = placed_name(archive_dos_name);
    return placed ? base_of(*placed) : std::nullopt;
}

std::optional<std::string> spelled_store_base(const dos::HostName& archive) {
    size_t count = dos_glue::dos_path_parts(archive.dos_path).size();
    return base_of(PlacedName{archive.dos_path[0], dos_glue::host_tail(archive.host_path, count)});
}

std::optional<std::string> store_base(std::string_view archive_dos_name) {
    auto base = spelled_store_base(archive_dos_name);
    return base ? std::optional<std::string>(dos::upper_case(*base)) : std::nullopt;
}

}  // namespace reform
