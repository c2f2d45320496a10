// Finds the earlier entries that a file found now bars (see stale_entries.h).
#include "tools/reform/stale_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <dirent.h>

#include "platform/dos_rules.h"
#include "tools/archive/entry_path.h"

namespace reform {

namespace {

// The directory part of an entry name: "a/b" of "a/b/c" and of "a/b/"; empty
// at the top.
std::string_view directory_part(std::string_view name) {
    size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// Calls `visit` with each name the entry name lies below: "a" and "a/b"
// for "a/b/c" and for "a/b/", until it returns true.
template <typename Visit>
bool any_ancestor(std::string_view name, Visit visit) {
    for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
        if (visit(name.substr(0, slash))) return true;
    return false;
}

// Some of the files found now and the directories on their way, by name.
// A name is held as its hash, the found file it was taken from and its
// length there, so that a tree of a million files needs no second copy of
// its names.
class NamesNow {
public:
    enum class Kind : uint8_t { file, directory };

    NamesNow(const GatheredFiles& files, const std::vector<size_t>& taken) : files_(files) {
        std::optional<std::string> previous_directory;
        for (size_t i : taken) {
            std::string name = files.entry_name(i);
            if (!name.ends_with('/')) add(name, i, name.size(), Kind::file);
            std::string_view directory = directory_part(name);
            if (previous_directory == directory) continue;
            any_ancestor(name, [&](std::string_view ancestor) {
                add(ancestor, i, ancestor.size(), Kind::directory);
                return false;
            });
            previous_directory = directory;
        }
        std::sort(names_.begin(), names_.end(), [](const Held& a, const Held& b) { return a.hash < b.hash; });
    }

    bool holds(std::string_view name, Kind kind) const {
        uint64_t hash = std::hash<std::string_view>{}(name);
        auto at = std::lower_bound(names_.begin(), names_.end(), hash, [](const Held& held, uint64_t h) { return held.hash < h; });
        for (; at != names_.end() && at->hash == hash; ++at)
            if (at->kind == kind && at->length == name.size() &&
                std::string_view(files_.entry_name(at->file)).substr(0, at->length) == name)
                return true;
        return false;
    }

private:
    // Sixteen bytes a name: a tree of a million files holds a million and more.
    struct Held {
        uint64_t hash;
        uint32_t file;
        uint16_t length;
        Kind kind;
    };

    void add(std::string_view name, size_t file, size_t length, Kind kind) {
        if (length > UINT16_MAX) return;   // no archive holds the name: the run fails on it
        names_.push_back({std::hash<std::string_view>{}(name), static_cast<uint32_t>(file), static_cast<uint16_t>(length), kind});
    }

    const GatheredFiles& files_;
    std::vector<Held> names_;
};

// reform's own entries are made on Unix.
constexpr uint16_t made_here = archive::host_unix << 8;

// The name an entry is restored under below the target, by the rules of
// its writer's system, spelled as reform spells names: "a/b" of "./a//b"
// and of "a/x/../b", "a/" of "./a/"; nothing for a name that is refused or
// names the target itself.
std::optional<std::string> restored_name(std::string_view name, uint16_t version_made_by) {
    archive::EntryPath path = archive::entry_path(name, version_made_by);
    if (!path.refusal.empty() || path.parts.empty()) return std::nullopt;
    std::string restored;
    for (const std::string& part : path.parts) restored += (restored.empty() ? "" : "/") + part;
    if (path.directory) restored += '/';
    return restored;
}

// The file a file entry is restored to; nothing for a directory entry.
std::optional<std::string> restored_place(std::string_view name, uint16_t version_made_by) {
    std::optional<std::string> restored = restored_name(name, version_made_by);
    if (!restored || restored->ends_with('/')) return std::nullopt;
    return restored;
}

// The places the files written now are restored to, each held as its hash
// and the file it is of. An earlier entry kept that is restored to one of
// them would put its old bytes over the new ones, or be put under them, as
// the order of the entries falls.
class PlacesWrittenNow {
public:
    PlacesWrittenNow(const GatheredFiles& files, const std::vector<size_t>& written) : files_(files) {
        for (size_t i : written)
            if (std::optional<std::string> place = restored_place(files.entry_name(i), made_here))
                held_.emplace_back(hash(*place), i);
        std::sort(held_.begin(), held_.end());
    }

    // The name of the file written now whose place the entry `name` is
    // restored to.
    std::optional<std::string> taken_by(std::string_view name, uint16_t version_made_by) const {
        if (held_.empty()) return std::nullopt;
        std::optional<std::string> place = restored_place(name, version_made_by);
        if (!place) return std::nullopt;
        size_t h = hash(*place);
        for (auto at = std::lower_bound(held_.begin(), held_.end(), std::pair<size_t, size_t>{h, 0});
             at != held_.end() && at->first == h; ++at) {
            std::string written = files_.entry_name(at->second);
            if (restored_place(written, made_here) == place) return written;
        }
        return std::nullopt;
    }

private:
    static size_t hash(std::string_view place) { return std::hash<std::string_view>{}(place); }

    const GatheredFiles& files_;
    std::vector<std::pair<size_t, size_t>> held_;
};

// The listings of the directories on the way to the earlier name looked at
// last, one for each depth, so that the entries of one directory, which
// follow one another, read it once: read afresh for each entry, a
// directory of 20,000 files renamed in letter case took two minutes.
class ExactListings {
public:
    // Whether the directory's listing holds `part` in exactly its bytes;
    // nothing when it cannot be read, and false when it is gone.
    std::optional<bool> holds(size_t depth, const std::string& directory, std::string_view part) {
        if (depth >= by_depth_.size()) by_depth_.resize(depth + 1);
        Listing& listing = by_depth_[depth];
        if (listing.directory != directory) listing = read(directory);
        if (!listing.readable) return std::nullopt;
        return std::binary_search(listing.names.begin(), listing.names.end(), part);
    }

private:
    struct Listing {
        std::optional<std::string> directory;
        bool readable = false;
        std::vector<std::string> names;   // sorted
    };

    static Listing read(const std::string& directory) {
        Listing listing{directory, false, {}};
        DIR* opened = ::opendir(directory.empty() ? "." : directory.c_str());
        if (!opened) {
            listing.readable = errno == ENOENT || errno == ENOTDIR;
            return listing;
        }
        while (const dirent* entry = ::readdir(opened)) listing.names.emplace_back(entry->d_name);
        ::closedir(opened);
        std::sort(listing.names.begin(), listing.names.end());
        listing.readable = true;
        return listing;
    }

    std::vector<Listing> by_depth_;
};

// The names of the files and directories added now, each held by the hash
// of its name upper-cased and the file it is of. A name that a file or a
// directory was renamed to, where only its letter case changed, leaves the
// earlier spelling's entry beside the new one: DOS, and a disk that ignores
// letter case, restore both to one place, and the old bytes come back in it
// or the new ones are refused. An earlier spelling that is still there is a
// twin of its own and stays.
class RespelledNow {
public:
    RespelledNow(const GatheredFiles& files, const std::vector<size_t>& added) : files_(files) {
        for (size_t i : added) held_.emplace_back(hash(files.entry_name(i)), i);
        std::sort(held_.begin(), held_.end());
    }

    // The name added now that the earlier entry, restored as `name`, is
    // another spelling of, while `name` itself is there no more.
    std::optional<std::string> respelled_as(std::string_view name) {
        size_t h = hash(name);
        for (auto at = std::lower_bound(held_.begin(), held_.end(), std::pair<size_t, size_t>{h, 0});
             at != held_.end() && at->first == h; ++at) {
            std::string added = files_.entry_name(at->second);
            if (added != name && dos::equal_ignoring_case(added, name) && !still_there(at->second, added, name))
                return added;
        }
        return std::nullopt;
    }

private:
    static size_t hash(std::string_view name) { return std::hash<std::string>{}(dos::upper_case(name)); }

    static std::string_view without_slash(std::string_view name) {
        return name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
    }

    // Whether the host holds `name` beside the file added as `added`: the
    // two differ only in letter case, so the added one's host path ends in
    // its name, below the directory both names start from. Each part is
    // looked for in its directory's listing by its exact bytes, as a disk
    // that ignores letter case would find the new spelling under the old.
    // Where that cannot be told, the earlier entry is taken to be there.
    bool still_there(size_t file, std::string_view added, std::string_view name) {
        std::string path = files_.host_path(file);
        std::string_view added_part = without_slash(added);
        if (!path.ends_with(added_part)) return true;
        std::string directory = path.substr(0, path.size() - added_part.size());
        std::string_view rest = without_slash(name);
        for (size_t depth = 0; !rest.empty(); ++depth) {
            size_t slash = rest.find('/');
            std::string_view part = rest.substr(0, slash);
            std::optional<bool> listed = listings_.holds(depth, directory, part);
            if (!listed) return true;
            if (!*listed) return false;
            directory += std::string(part) + "/";
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
        return true;
    }

    const GatheredFiles& files_;
    std::vector<std::pair<size_t, size_t>> held_;
    ExactListings listings_;
};

}  // namespace

std::vector<StaleEntry> stale_entries(const archive::ZipReader& earlier, const GatheredFiles& files,
                                      const std::vector<archive::PlannedEntry>& plan) {
    std::vector<StaleEntry> stale;
    // An entry found in the earlier archive as well stood beside the others
    // there already: only a name new to the archive can bar one.
    std::vector<size_t> added;
    std::vector<size_t> written;
    for (size_t place = 0; place < plan.size(); ++place) {
        if (!plan[place].is_new()) continue;
        written.push_back(plan[place].file);
        if (!plan[place].replaces()) added.push_back(plan[place].file);
    }
    if (written.empty()) return stale;
    NamesNow now(files, added);
    PlacesWrittenNow places(files, written);
    RespelledNow respelled(files, added);
    // The entries of one directory follow one another: the name on their
    // way that is a file now is looked for once for them all.
    std::optional<std::string> checked_directory;
    std::optional<std::string> file_on_the_way;
    for (size_t i = 0; i < earlier.entry_count(); ++i) {
        if (plan[i].is_new()) continue;
        // Another writer's "./Y" or "Y\\" stands where a file or directory
        // Y found now does, as reform's "Y" would.
        std::optional<std::string> restored = restored_name(earlier.entry_name(i), earlier.version_made_by(i));
        if (!restored) continue;
        std::string_view name = *restored;
        if (std::optional<std::string> written_now = places.taken_by(earlier.entry_name(i), earlier.version_made_by(i))) {
            stale.push_back({i, "the new " + *written_now + " is restored to its place"});
            continue;
        }
        if (std::optional<std::string> spelling = respelled.respelled_as(name)) {
            stale.push_back({i, "it is spelled " + *spelling + " now"});
            continue;
        }
        if (!name.ends_with('/') && now.holds(name, NamesNow::Kind::directory)) {
            stale.push_back({i, std::string(name) + " is a directory now"});
            continue;
        }
        std::string_view directory = directory_part(name);
        if (checked_directory != directory) {
            checked_directory = directory;
            file_on_the_way.reset();
            any_ancestor(name, [&](std::string_view ancestor) {
                if (now.holds(ancestor, NamesNow::Kind::file)) file_on_the_way = std::string(ancestor);
                return file_on_the_way.has_value();
            });
        }
        if (file_on_the_way) stale.push_back({i, *file_on_the_way + " is a file now"});
    }
    return stale;
}

}  // namespace reform
