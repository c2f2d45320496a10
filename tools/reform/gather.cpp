#include "tools/reform/gather.h"

#include <algorithm>

#include <sys/stat.h>

#include "tools/archive/dos_disk.h"
#include "tools/archive/dos_names.h"
#include "tools/archive/dos_pattern.h"
#include "tools/archive/failure.h"
#include "tools/archive/host_file.h"
#include "tools/reform/tree_listing.h"

namespace reform {

namespace {

using archive::Failure;

// Listing directories side by side stops paying beyond this many threads.
constexpr unsigned max_listing_threads = 16;

struct PatternPlace {
    dos::HostName directory;
    std::string name_pattern;
    bool found = false;
};

bool is_directory(const std::string& host_path) {
    struct stat st {};
    return ::stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing directory on the way is a directory that is not there; an
// unmapped drive is a failure.
std::optional<dos::HostName> resolve_directory(const std::string& dos_name) {
    auto resolved = dos::resolve(dos_name.empty() ? "." : dos_name);
    if (resolved.error == dos::Error::path_not_found) return std::nullopt;
    if (!resolved.ok()) throw Failure(archive::resolve_failure_text(dos_name, resolved.error));
    return resolved.value;
}

PatternPlace locate(const std::string& pattern) {
    archive::DosPattern split = archive::split_pattern(pattern);
    PatternPlace place;
    place.name_pattern = split.name.empty() ? "*.*" : split.name;
    // A pattern without wildcards that names a directory stands for all its files.
    if (!split.name.empty() && !archive::has_wildcards(split.name)) {
        auto whole = resolve_directory(archive::dos_join(split.directory, split.name));
        if (whole && whole->exists && is_directory(whole->host_path)) {
            place.directory = *whole;
            place.name_pattern = "*.*";
            place.found = true;
            return place;
        }
    }
    auto directory = resolve_directory(split.directory);
    if (directory) {
        place.directory = *directory;
        place.found = directory->exists && is_directory(directory->host_path);
    } else {
        place.directory.dos_path = split.directory;
    }
    return place;
}

// "C:\DATA\OLD" as {"DATA", "OLD"}, with its drive letter.
std::vector<std::string> dos_components(const std::string& dos_path, char& drive) {
    drive = dos_path.empty() ? '?' : dos_path[0];
    std::vector<std::string> parts;
    size_t start = dos_path.find('\\');
    while (start != std::string::npos) {
        size_t end = dos_path.find('\\', start + 1);
        std::string part = dos_path.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        if (!part.empty()) parts.push_back(part);
        start = end;
    }
    return parts;
}

// The host names of the last `count` components of a resolved directory:
// the machine resolves a DOS name one component to one host entry, so they
// are the names, in their host case, of its last DOS components.
std::vector<std::string> host_tail(const std::string& host_path, size_t count) {
    std::vector<std::string> parts;
    std::string path = host_path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (size_t i = 0; i < count && path.size() > 1; ++i) {
        parts.insert(parts.begin(), archive::host_basename(path));
        path = archive::host_parent(path);
    }
    return parts;
}

struct NamePrefix {
    std::vector<std::string> parts;
    bool below_base = true;
};

NamePrefix name_prefix(const dos::HostName& directory, const std::string& base, bool paths) {
    if (paths) return {};
    char directory_drive = 0, base_drive = 0;
    auto directory_parts = dos_components(directory.dos_path, directory_drive);
    auto base_parts = dos_components(base, base_drive);
    bool below = archive::equal_ignoring_case({&directory_drive, 1}, {&base_drive, 1}) &&
                 base_parts.size() <= directory_parts.size();
    for (size_t i = 0; below && i < base_parts.size(); ++i)
        below = archive::equal_ignoring_case(base_parts[i], directory_parts[i]);
    size_t count = below ? directory_parts.size() - base_parts.size() : directory_parts.size();
    return {host_tail(directory.host_path, count), below};
}

std::string joined(const std::vector<std::string>& parts) {
    std::string name;
    for (const std::string& part : parts) name += (name.empty() ? "" : "/") + part;
    return name;
}

// Takes the files of each listed directory that the pattern matches, in
// the order of the walk, and notes what was skipped.
class Walk {
public:
    Walk(const GatherRequest& request, const PatternPlace& place, const NamePrefix& prefix, Gathered& gathered)
        : request_(request), pattern_(place.name_pattern), prefix_(prefix), gathered_(gathered) {}

    void take(const ListedDirectory& directory) {
        if (!directory.failure.empty()) throw Failure(directory.failure);
        std::string entry_directory = entry_directory_of(directory.below);
        for (const auto& found : directory.listing.files) {
            if (!archive::matches_pattern(pattern_, found.name) || is_the_archive(found)) continue;
            archive::SourceFile file{archive::host_join(directory.host_dir, found.name),
                                     archive::dos_join(directory.dos_dir, archive::upper_case(found.name)),
                                     found.size, found.mtime, found.mode, found.device, found.inode};
            gathered_.files.push_back({entry_directory + found.name, std::move(file)});
        }
        for (const auto& skipped : directory.listing.skipped) note_skipped(directory.dos_dir, skipped);
    }

private:
    // "LETTERS/OLD/" for the entries of a directory, "" for those at the top.
    std::string entry_directory_of(const std::vector<std::string>& below) const {
        std::vector<std::string> parts = prefix_.parts;
        parts.insert(parts.end(), below.begin(), below.end());
        std::string name = joined(parts);
        return name.empty() ? name : name + "/";
    }

    bool is_the_archive(const archive::FoundFile& found) const {
        return request_.archive_file && request_.archive_file->first == found.device &&
               request_.archive_file->second == found.inode;
    }

    void note_skipped(const std::string& dos_dir, const archive::SkippedEntry& skipped) {
        std::string shown = archive::dos_join(dos_dir, archive::upper_case(skipped.name));
        bool names_a_directory =
            skipped.reason == archive::SkipReason::directory_link || skipped.reason == archive::SkipReason::other_file_system;
        if (names_a_directory) {
            if (request_.recurse) gathered_.notes.push_back("skipped " + shown + ": " + skip_reason_text(skipped.reason));
            return;
        }
        if (!archive::matches_pattern(pattern_, skipped.name)) return;
        if (skipped.reason == archive::SkipReason::vanished)
            throw Failure("cannot read " + shown + ": " + skip_reason_text(skipped.reason));
        gathered_.notes.push_back("skipped " + shown + ": " + skip_reason_text(skipped.reason));
    }

    const GatherRequest& request_;
    std::string pattern_;
    const NamePrefix& prefix_;
    Gathered& gathered_;
};

// The file below the base that an entry name would stand for, if any.
std::optional<std::string> file_below_base(const dos::HostName& base, const std::string& entry_name) {
    std::string host = base.host_path;
    std::string dos_name = base.dos_path;
    size_t start = 0;
    for (;;) {
        size_t slash = entry_name.find('/', start);
        std::string part = entry_name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        auto found = archive::find_entry(host, part);
        if (!found) return std::nullopt;
        host = archive::host_join(host, *found);
        dos_name = archive::dos_join(dos_name, archive::upper_case(*found));
        if (slash == std::string::npos) return dos_name;
        start = slash + 1;
    }
}

void refuse_collisions(const Gathered& gathered, const std::string& base) {
    auto resolved = dos::resolve(base);
    if (!resolved.ok() || !resolved.value.exists) return;   // no file below the base to collide with
    for (const NamedFile& named : gathered.files) {
        if (auto other = file_below_base(resolved.value, named.entry_name))
            throw Failure(gathered.directory + " lies outside the archive's base " + base + ", and " + named.file.shown +
                          " would take the entry " + named.entry_name + " of " + *other);
    }
}

}  // namespace

Gathered gather_files(const GatherRequest& request) {
    PatternPlace place = locate(request.pattern);
    Gathered gathered;
    gathered.directory = place.directory.dos_path;
    gathered.directory_found = place.found;
    if (!place.found) return gathered;

    std::string base = request.base.empty() ? place.directory.dos_path : request.base;
    NamePrefix prefix = name_prefix(place.directory, base, request.paths);
    Walk walk(request, place, prefix, gathered);
    dev_t device = archive::device_of(place.directory.host_path, place.directory.dos_path);
    unsigned threads = std::min(archive::available_cpus(), max_listing_threads);
    for (const ListedDirectory& directory :
         list_tree(place.directory.host_path, place.directory.dos_path, device, request.recurse, threads))
        walk.take(directory);
    if (!prefix.below_base) refuse_collisions(gathered, base);
    return gathered;
}

}  // namespace reform
