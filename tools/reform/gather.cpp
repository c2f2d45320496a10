// Finds the files reform's pattern names, walking the tree when asked, and
// names each one's entry in the archive.
#include "tools/reform/gather.h"

#include <algorithm>
#include <limits>
#include <string>

#include <sys/stat.h>

#include "platform/dos_rules.h"
#include "tools/common/failure.h"
#include "tools/common/tool_output.h"
#include "tools/dos_glue/dos_disk.h"
#include "tools/dos_glue/dos_names.h"
#include "tools/host_files/host_file.h"
#include "tools/reform/tree_listing.h"

namespace reform {

void GatheredFiles::add_directory(std::string host_dir, std::string dos_dir, std::string entry_prefix) {
    directories_.push_back({std::move(host_dir), std::move(dos_dir), std::move(entry_prefix)});
}

void GatheredFiles::add_file(std::string_view name, const archive::FileFacts& facts) {
    files_.push_back({facts, names_.size(), static_cast<uint32_t>(name.size()), static_cast<uint32_t>(directories_.size() - 1)});
    names_.append(name);
}

void GatheredFiles::add_directory_entry(const archive::FileFacts& facts) {
    files_.push_back({facts, names_.size(), 0, static_cast<uint32_t>(directories_.size() - 1)});
}

std::string GatheredFiles::host_path(size_t index) const {
    const File& file = files_[index];
    const Directory& directory = directories_[file.directory];
    return file.name_length == 0 ? directory.host_dir : host::host_join(directory.host_dir, std::string(name_of(file)));
}

std::string GatheredFiles::shown(size_t index) const {
    const File& file = files_[index];
    const Directory& directory = directories_[file.directory];
    return file.name_length == 0 ? directory.dos_dir
                                 : dos::dos_join(directory.dos_dir, dos::upper_case(std::string(name_of(file))));
}

std::string GatheredFiles::entry_name(size_t index) const {
    const File& file = files_[index];
    std::string name = directories_[file.directory].entry_prefix;
    name.append(name_of(file));
    return name;
}

namespace {

using tool::Failure;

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
    if (!resolved.ok()) throw Failure(dos_glue::resolve_failure_text(dos_name, resolved.error));
    return resolved.value;
}

PatternPlace locate(const std::string& pattern) {
    dos::DosPattern split = dos::split_pattern(pattern);
    PatternPlace place;
    place.name_pattern = split.name.empty() ? "*.*" : split.name;
    // A pattern without wildcards that names a directory stands for all its files.
    if (!split.name.empty() && !dos::has_wildcards(split.name)) {
        auto whole = resolve_directory(dos::dos_join(split.directory, split.name));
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

struct NamePrefix {
    std::vector<std::string> parts;
    bool below_base = true;
};

NamePrefix name_prefix(const dos::HostName& directory, const std::string& base, bool paths) {
    if (paths) return {};
    auto directory_parts = dos_glue::dos_path_parts(directory.dos_path);
    auto base_parts = dos_glue::dos_path_parts(base);
    bool below = !directory.dos_path.empty() && !base.empty() &&
                 dos::equal_ignoring_case(directory.dos_path.substr(0, 1), base.substr(0, 1)) &&
                 base_parts.size() <= directory_parts.size();
    for (size_t i = 0; below && i < base_parts.size(); ++i)
        below = dos::equal_ignoring_case(base_parts[i], directory_parts[i]);
    size_t count = below ? directory_parts.size() - base_parts.size() : directory_parts.size();
    return {dos_glue::host_tail(directory.host_path, count), below};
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
        if (directory.gone) {
            note("skipped " + directory.dos_dir + ": " + skip_reason_text(dos_glue::SkipReason::vanished));
            return;
        }
        if (!directory.failure.empty()) {
            gathered_.unreadable.push_back(directory.failure);
            return;
        }
        std::string entry_prefix = entry_directory_of(directory.below);
        gathered_.files.add_directory(directory.host_dir, directory.dos_dir, entry_prefix);
        if (request_.recurse && !directory.below.empty() && name_fits(entry_prefix.size(), directory.dos_dir))
            take_directory_entry(directory);
        for (const auto& found : directory.listing.files) {
            if (!dos::matches_pattern(pattern_, found.name) || is_the_archive(found)) continue;
            if (host::is_temporary_name(found.name, "reform")) {
                note("skipped " + dos::dos_join(directory.dos_dir, dos::upper_case(found.name)) +
                     ": a temporary file of an archive being written");
                continue;
            }
            if (!name_fits(entry_prefix.size() + found.name.size(), dos::dos_join(directory.dos_dir, dos::upper_case(found.name))))
                continue;
            gathered_.files.add_file(found.name, facts_of(found));
            note_date_kept_coarser(directory.dos_dir, found);
        }
        for (const auto& skipped : directory.listing.skipped) note_skipped(directory.dos_dir, skipped);
        for (const auto& unreadable : directory.listing.unreadable) note_unreadable(directory.dos_dir, unreadable);
    }

private:
    // "LETTERS/OLD/" for the entries of a directory, "" for those at the top.
    std::string entry_directory_of(const std::vector<std::string>& below) const {
        std::vector<std::string> parts = prefix_.parts;
        parts.insert(parts.end(), below.begin(), below.end());
        std::string name = joined(parts);
        return name.empty() ? name : name + "/";
    }

    // An entry's name is never cut or shortened to fit: a file whose name
    // the archive cannot hold is named, and fails the run as an unreadable
    // one does, the earlier archive left as it was.
    bool name_fits(size_t entry_name_length, const std::string& shown) {
        if (entry_name_length <= archive::max16) return true;
        gathered_.unreadable.push_back("cannot archive " + shown + ": its name in the archive would take " +
                                       std::to_string(entry_name_length) + " bytes, and a ZIP archive holds at most " +
                                       std::to_string(archive::max16));
        return false;
    }

    bool is_the_archive(const dos_glue::FoundFile& found) const {
        return request_.archive_file && request_.archive_file->first == found.device &&
               request_.archive_file->second == found.inode;
    }

    static archive::FileFacts facts_of(const dos_glue::FoundFile& found) {
        return {.size = found.size,
                .mtime = found.mtime,
                .mode = found.mode,
                .mtime_ticks = found.mtime_nanoseconds / 100,
                .status_changed = found.status_changed,
                .device = found.device,
                .inode = found.inode};
    }

    // A directory's own entry ("LETTERS/OLD/"), so that an empty one is
    // restored too, and each with its date.
    void take_directory_entry(const ListedDirectory& directory) {
        archive::FileFacts facts = facts_of(directory.listing.self);
        facts.size = 0;
        gathered_.files.add_directory_entry(facts);
    }

    void note(std::string line) { gathered_.notes.push_back(std::move(line)); }

    // An entry keeps a file's time to the second from 1901 to 2038 (its
    // extended timestamp), beyond that as DOS keeps it: to two seconds,
    // from 1980 to 2107. A time it cannot give back is named.
    void note_date_kept_coarser(const std::string& dos_dir, const dos_glue::FoundFile& found) {
        if (found.mtime >= std::numeric_limits<int32_t>::min() && found.mtime <= std::numeric_limits<int32_t>::max()) return;
        int64_t kept = archive::unix_time_of(archive::dos_stamp_of(found.mtime));
        if (kept == found.mtime) return;
        note("kept " + dos::dos_join(dos_dir, dos::upper_case(found.name)) + " with the date " + tool::local_date_text(kept) +
             ", the nearest an archive holds to its own, " + tool::local_date_text(found.mtime));
    }

    void note_skipped(const std::string& dos_dir, const dos_glue::SkippedEntry& skipped) {
        std::string shown = dos::dos_join(dos_dir, dos::upper_case(skipped.name));
        bool names_a_directory =
            skipped.reason == dos_glue::SkipReason::directory_link || skipped.reason == dos_glue::SkipReason::other_file_system;
        if (names_a_directory ? !request_.recurse : !dos::matches_pattern(pattern_, skipped.name)) return;
        note("skipped " + shown + ": " + skip_reason_text(skipped.reason));
    }

    // What the host would not let this process examine may be a file or a
    // directory: with -r either is part of the tree.
    void note_unreadable(const std::string& dos_dir, const dos_glue::UnreadableEntry& unreadable) {
        if (!request_.recurse && !dos::matches_pattern(pattern_, unreadable.name)) return;
        std::string shown = dos::dos_join(dos_dir, dos::upper_case(unreadable.name));
        gathered_.unreadable.push_back("cannot read " + shown + ": " + tool::errno_text(unreadable.host_errno));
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
        auto found = dos_glue::find_entry(host, part);
        if (!found) return std::nullopt;
        host = host::host_join(host, *found);
        dos_name = dos::dos_join(dos_name, dos::upper_case(*found));
        if (slash == std::string::npos) return dos_name;
        start = slash + 1;
    }
}

void refuse_collisions(const Gathered& gathered, const std::string& base) {
    auto resolved = dos::resolve(base);
    if (!resolved.ok() || !resolved.value.exists) return;   // no file below the base to collide with
    for (size_t i = 0; i < gathered.files.count(); ++i) {
        std::string entry_name = gathered.files.entry_name(i);
        if (entry_name.back() == '/') continue;   // a directory's entry holds no data to lose
        if (auto other = file_below_base(resolved.value, entry_name))
            throw Failure(gathered.directory + " lies outside the archive's base " + base + ", and " +
                          gathered.files.shown(i) + " would take the entry " + entry_name + " of " + *other);
    }
}

}  // namespace

std::optional<dos::HostName> pattern_directory(const std::string& pattern) {
    PatternPlace place = locate(pattern);
    return place.found ? std::optional<dos::HostName>(place.directory) : std::nullopt;
}

Gathered gather_files(const GatherRequest& request) {
    PatternPlace place = locate(request.pattern);
    Gathered gathered;
    gathered.directory = place.directory.dos_path;
    gathered.directory_found = place.found;
    if (!place.found) return gathered;

    std::string base = request.base.empty() ? place.directory.dos_path : request.base;
    NamePrefix prefix = name_prefix(place.directory, base, request.paths);
    Walk walk(request, place, prefix, gathered);
    dev_t device = dos_glue::device_of(place.directory.host_path, place.directory.dos_path);
    // The DOS search of one directory's pattern hides dot-files; the
    // archiver of a whole tree takes every file.
    dos_glue::Hidden hidden = request.recurse ? dos_glue::Hidden::included : dos_glue::Hidden::left_out;
    unsigned threads = std::min(archive::available_cpus(), max_listing_threads);
    walk_tree(place.directory.host_path, place.directory.dos_path, device, request.recurse, hidden, threads,
              [&](ListedDirectory& directory) { walk.take(directory); });
    if (!prefix.below_base) refuse_collisions(gathered, base);
    return gathered;
}

}  // namespace reform
