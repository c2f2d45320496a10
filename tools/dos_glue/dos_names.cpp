// DOS names resolved for the tools, with one-line reasons for what fails.
#include "tools/dos_glue/dos_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "tools/common/failure.h"
#include "tools/common/tool_output.h"
#include "tools/host_files/host_file.h"

namespace dos_glue {

// Names in DOS form become host paths through dos::resolve; resolve_dos_name and
// ensure_dos_directory turn its errors into a Failure worded here, which run_tool prints. The
// archive functions settle which of several names differing in letter case alone is meant. They
// cut the host path into as many components as the DOS path has, and if the first is a store
// directory, rebuild the source directory from them: C.zip, P, data.TXT stand for C:\P\data.
// Comparing such directories shows whether an archive belongs to the one wanted.
std::string resolve_failure_text(std::string_view dos_name, dos::Error error) {
    std::string name(dos_name);
    switch (error) {
        case dos::Error::invalid_drive: return dos::missing_drive_text(dos::drive_of_name(dos_name));
        case dos::Error::path_not_found: return name + ": no such path, or too long for DOS";
        case dos::Error::file_not_found: return name + ": not found";
        case dos::Error::access_denied: return name + ": access denied";
        default: return name + ": DOS error " + std::to_string(static_cast<int>(error));
    }
}

std::vector<std::string> dos_path_parts(std::string_view dos_path) {
    std::vector<std::string> parts;
    size_t start = dos_path.find('\\');
    while (start != std::string_view::npos) {
        size_t end = dos_path.find('\\', start + 1);
        // In the last part end is npos, which makes substr take the rest and then ends the loop.
        std::string_view part = dos_path.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        if (!part.empty()) parts.emplace_back(part);
        start = end;
    }
    return parts;
}

// Components are taken from the end and each is put in front, which keeps their order:
// "/s/C.zip/P/a.TXT" with a count of 2 gives P, a.TXT. A path with fewer components gives a
// shorter list, so callers check the size.
std::vector<std::string> host_tail(const std::string& host_path, size_t count) {
    std::vector<std::string> parts;
    std::string path = host_path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (size_t i = 0; i < count && path.size() > 1; ++i) {
        parts.insert(parts.begin(), host::host_basename(path));
        path = host::host_parent(path);
    }
    return parts;
}

// A directory lies in itself. The test for the slash keeps "/a/bc" out of "/a/b", which it merely
// begins with.
bool lies_in_host_directory(const std::string& host_path, const std::string& directory) {
    return host_path == directory ||
           (host_path.size() > directory.size() && host_path.compare(0, directory.size(), directory) == 0 &&
            host_path[directory.size()] == '/');
}

bool dos_name_lies_in(std::string_view dos_name, std::string_view directory) {
    if (dos_name.empty() || directory.empty() || !dos::equal_ignoring_case(dos_name.substr(0, 1), directory.substr(0, 1)))
        return false;
    std::vector<std::string> parts = dos_path_parts(dos_name);
    std::vector<std::string> directory_parts = dos_path_parts(directory);
    if (directory_parts.size() > parts.size()) return false;
    for (size_t i = 0; i < directory_parts.size(); ++i)
        if (!dos::equal_ignoring_case(parts[i], directory_parts[i])) return false;
    return true;
}

bool is_store_directory(std::string_view name) {
    // The length is tested first, so name[0] exists; C.zip passes, while CD.zip is too long.
    return name.size() == 5 && dos::drive_of_letter(name[0]) && dos::equal_ignoring_case(name.substr(1), ".zip");
}

namespace {

std::string last_component(std::string_view dos_name) {
    // Either kind of slash separates. Without one, only a drive prefix is cut off: "C:a.txt" gives
    // "a.txt".
    size_t start = dos_name.find_last_of("\\/");
    if (start != std::string_view::npos) return std::string(dos_name.substr(start + 1));
    return std::string(dos_name.size() >= 2 && dos_name[1] == ':' ? dos_name.substr(2) : dos_name);
}

// The DOS name of the directory whose archive the store's components name
// with `file` as the archive's own name: C:\P\data for C.zip, P, data.TXT.
std::string source_directory_name(const std::vector<std::string>& store_parts, const std::string& file) {
    // The drive letter is the first character of the store directory. The archive's own entry in
    // store_parts is left out, as file takes its place, and only its last extension is cut:
    // a.b.TXT gives a.b.
    std::string directory = std::string(1, store_parts.front()[0]) + ":";
    for (size_t i = 1; i + 1 < store_parts.size(); ++i) directory += "\\" + store_parts[i];
    return directory + "\\" + file.substr(0, file.rfind('.'));
}

// The host directory of source_directory_name; nothing when it is not there.
std::optional<std::string> source_directory(const std::vector<std::string>& store_parts, const std::string& file) {
    auto resolved = dos::resolve(source_directory_name(store_parts, file));
    if (!resolved.ok() || !resolved.value.exists) return std::nullopt;
    return resolved.value.host_path;
}

// The names in a host directory that equal `name` without regard to letter case.
std::vector<std::string> case_twins(const std::string& host_dir, const std::string& name) {
    // A spelling identical to `name` is among the results, so a single one means there is no
    // rival. A directory that cannot be opened gives an empty list, just like one without a match.
    std::vector<std::string> twins;
    DIR* dir = ::opendir(host_dir.c_str());
    if (!dir) return twins;
    while (const dirent* entry = ::readdir(dir))
        if (dos::equal_ignoring_case(entry->d_name, name)) twins.emplace_back(entry->d_name);
    ::closedir(dir);
    return twins;
}

// The name of the entry `host_path` as its directory lists it. A file
// system that ignores letter case finds an entry by any spelling of its
// name, and lists the one it holds.
std::string listed_name(const std::string& host_path) {
    const std::string name = host::host_basename(host_path);
    std::vector<std::string> spellings = case_twins(host::host_parent(host_path), name);
    // The exact spelling wins if it is listed. With nothing listed, the given name is kept.
    if (spellings.empty() || std::find(spellings.begin(), spellings.end(), name) != spellings.end()) return name;
    return spellings.front();
}

bool host_entry_exists(const std::string& host_path) {
    // lstat, so that a link counts as an entry even when its target is gone.
    struct stat st {};
    return ::lstat(host_path.c_str(), &st) == 0;
}

}  // namespace

// Keeps two directories such as C:\P\Data and C:\P\data from sharing one archive. If data.TXT is
// asked for and Data.TXT was found, the result is the path of data.TXT, still to be written. The
// found name is returned unchanged unless both spellings lead to existing, different source
// directories.
dos::HostName own_store_archive(std::string_view given, const dos::HostName& found) {
    if (!found.exists) return found;
    const std::string wanted = last_component(given);
    std::vector<std::string> parts = host_tail(found.host_path, dos_path_parts(found.dos_path).size());
    // At least the store directory and the archive are needed to derive a source directory.
    if (parts.size() < 2 || !is_store_directory(parts.front())) return found;
    const std::string held = listed_name(found.host_path);
    if (held == wanted) return found;
    std::optional<std::string> found_source = source_directory(parts, held);
    std::optional<std::string> wanted_source = source_directory(parts, wanted);
    // When only one of the two directories exists, both spellings may resolve to it, and then the
    // found archive is the right one.
    if (!found_source || !wanted_source || *found_source == *wanted_source) return found;
    const std::string own = host::host_join(host::host_parent(found.host_path), wanted);
    // Not listed, and yet there: the store's file system takes the one name for the other.
    if (host_entry_exists(own))
        throw tool::Failure(std::string(given) + ": the archive of " + source_directory_name(parts, wanted) +
                            " would be written over that of " + source_directory_name(parts, held) + " (" + held +
                            "): the drive of the store does not tell apart names that differ in letter case alone");
    // exists is false because the lookup above has just shown that no such entry is there.
    return dos::HostName{own, found.dos_path, false};
}

namespace {

// Whether the archive `file` (Data.TXT) spells the last name of the host
// directory `source` (.../P/Data) exactly.
bool spells_directory(const std::string& file, const std::string& source) {
    return std::string_view(file).substr(0, file.rfind('.')) == std::string_view(source).substr(source.rfind('/') + 1);
}

// Where the store holds the archive `held` of one of two directories whose
// names differ in letter case alone, and not the other's (a store that
// ignores letter case holds one of them at most), a restore into the other
// directory is refused: the archive is not its.
void refuse_twins_archive(const std::vector<std::string>& parts, const std::string& held, const std::string& target,
                          const dos::HostName& found) {
    std::optional<std::string> source = source_directory(parts, held);
    // A target inside the archive's own source directory, or equal to it, is what the archive was
    // made for.
    if (!source || lies_in_host_directory(target, *source)) return;
    const std::string parent = host::host_parent(*source);
    // Without a dot rfind gives npos; min limits it to the length, so substr returns an empty
    // extension instead of throwing.
    const std::string extension = held.substr(std::min(held.rfind('.'), held.size()));
    for (const std::string& twin : case_twins(parent, host::host_basename(*source)))
        if (twin != host::host_basename(*source) && lies_in_host_directory(target, host::host_join(parent, twin)))
            throw tool::Failure(found.dos_path + " is the archive of " + source_directory_name(parts, held) +
                                ", and the store holds none of " + source_directory_name(parts, twin + extension));
}

}  // namespace

// Chooses an archive by where its files will go. A single spelling in the store is only checked
// against the target, while several are compared by their source directories. A target that cannot
// be resolved leaves the found archive as it is.
dos::HostName store_archive_for_target(const dos::HostName& found, std::string_view target) {
    if (!found.exists) return found;
    std::vector<std::string> parts = host_tail(found.host_path, dos_path_parts(found.dos_path).size());
    if (parts.size() < 2 || !is_store_directory(parts.front())) return found;
    const std::string store_dir = host::host_parent(found.host_path);
    std::vector<std::string> twins = case_twins(store_dir, parts.back());
    auto restored_into = dos::resolve(target);
    if (!restored_into.ok()) return found;
    // twins.front() is the spelling the store lists, which may differ from the one in found.
    if (twins.size() == 1) refuse_twins_archive(parts, twins.front(), restored_into.value.host_path, found);
    if (twins.size() < 2) return found;
    // Where one twin's directory is gone, its name finds the other's: of
    // the archives whose directory holds the target, the one that spells
    // that directory exactly is its own.
    std::optional<std::string> holding;
    // Suppose the store has Data.TXT and data.TXT but only C:\P\data exists. Both may resolve to
    // it; data.TXT spells it exactly and is returned at once, even if Data.TXT came first and was
    // noted in holding.
    for (const std::string& twin : twins) {
        std::optional<std::string> source = source_directory(parts, twin);
        if (!source || !lies_in_host_directory(restored_into.value.host_path, *source)) continue;
        if (spells_directory(twin, *source)) return dos::HostName{host::host_join(store_dir, twin), found.dos_path, true};
        if (!holding) holding = twin;
    }
    return holding ? dos::HostName{host::host_join(store_dir, *holding), found.dos_path, true} : found;
}

// Gives the DOS name up to the first part that is ambiguous: for C:\Work\a, with WORK and work on
// the host but no Work, that is C:\Work. An exact match is followed without looking for others.
std::optional<std::string> twins_on_the_way(std::string_view dos_name) {
    if (dos_name.size() < 2 || dos_name[1] != ':') return std::nullopt;
    auto root = dos::resolve(std::string(dos_name.substr(0, 2)) + "\\");
    if (!root.ok()) return std::nullopt;
    std::string host = root.value.host_path;
    std::string shown(dos_name.substr(0, 2));
    for (const std::string& part : dos_path_parts(dos_name)) {
        shown += "\\" + part;
        std::string next = host::host_join(host, part);
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            std::vector<std::string> twins = case_twins(host, part);
            if (twins.size() > 1) return shown;
            // Where no spelling exists, nothing below can be ambiguous either.
            if (twins.empty()) return std::nullopt;
            // A single match is followed under its host spelling, while shown keeps the caller's.
            next = host::host_join(host, twins.front());
        }
        host = next;
    }
    return std::nullopt;
}

dos::HostName resolve_dos_name(std::string_view dos_name) {
    auto resolved = dos::resolve(dos_name);
    if (!resolved.ok()) throw tool::Failure(resolve_failure_text(dos_name, resolved.error));
    return resolved.value;
}

dos::HostName ensure_dos_directory(std::string_view dos_name) {
    auto resolved = dos::resolve(dos_name);
    std::string parent, last;
    if (resolved.error == dos::Error::path_not_found && dos::split_dos_name(dos_name, parent, last)) {
        ensure_dos_directory(parent);
        resolved = dos::resolve(dos_name);
    }
    if (!resolved.ok()) throw tool::Failure(resolve_failure_text(dos_name, resolved.error));
    dos::HostName& name = resolved.value;
    if (!name.exists) {
        host::make_host_directory(name.host_path, name.dos_path);
        // The name was resolved before the directory was made, so the flag has to be brought up to
        // date.
        name.exists = true;
        return name;
    }
    // The existing entry may be a file. stat follows links, so a link to a directory is accepted.
    struct stat st {};
    if (::stat(name.host_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw tool::Failure(name.dos_path + " is not a directory");
    return name;
}

host::WriterLock lock_as_writer(const dos::HostName& name, const std::function<void()>& waiting) {
    return host::WriterLock(name.host_path, name.dos_path, [&] {
        // When this process tree already holds the parent directory, the answer is false and
        // waiting is not called.
        if (dos::directory_held_by_this_tree(host::host_parent(name.host_path))) return false;
        // An empty std::function would throw when called.
        if (waiting) waiting();
        return true;
    });
}

int run_tool(const char* tool, const std::function<int()>& work, int failure_code) {
    // Set beforehand, so that an exception leaves failure_code as the result. Output is flushed
    // after success and failure alike.
    int code = failure_code;
    try {
        code = work();
    } catch (const std::exception& failure) {
        tool::print_failure(tool, failure.what());
    }
    tool::flush_output();
    return code;
}

}  // namespace dos_glue
