// Compares an archive with the directory it restores into (see compare.h).
//
// First the tree below DIR is listed as reform lists a tree it backs up.
// Then, on the calling thread and in the order of the entries, each entry
// is given its place in that listing, as a restore finds its place; what
// needs no reading (a missing file, a directory entry) is decided there.
// The files to read are then compared on all CPUs at once, and last the
// listed files that no entry took are named.
//
// A tree of millions of files is compared in a few dozen bytes a file and
// an entry: each listed directory is kept as its names in one block, found
// through their hashes, and its listing let go; the names the entries spell
// are kept as hashes confirmed by spelling the entry again; each entry's
// place is a few numbers, and what is printed of it is made when its turn
// comes.
#include "tools/uncover/compare.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_rules.h"
#include "tools/archive/archive_builder.h"
#include "tools/archive/entry_path.h"
#include "tools/common/failure.h"
#include "tools/common/progress.h"
#include "tools/common/tool_output.h"
#include "tools/dos_glue/dos_disk.h"
#include "tools/dos_glue/dos_names.h"
#include "tools/host_files/host_file.h"
#include "tools/reform/tree_listing.h"
#include "tools/uncover/entry_checks.h"
#include "tools/uncover/host_names.h"
#include "tools/uncover/spelled_names.h"

namespace uncover {

namespace {

enum Verdict : unsigned { same, differs, missing, not_compared };

// Listing directories side by side stops paying beyond this many threads.
constexpr unsigned max_listing_threads = 16;

std::string shown_parts(const std::vector<std::string>& parts) {
    std::string shown;
    for (const std::string& part : parts) shown += (shown.empty() ? "" : "\\") + tool::shown_name(part);
    return shown;
}

std::string entry_date_text(const archive::Entry& entry) {
    return entry.mtime ? tool::local_date_text(*entry.mtime) : tool::date_text(dos::local_time_of_stamp(entry.stamp));
}

// An entry with an extended timestamp holds the date to the second; one
// without holds the DOS date, in two-second units, which is all it can
// give back.
bool same_date(const archive::Entry& entry, int64_t mtime) {
    if (entry.mtime) return *entry.mtime == mtime;
    return archive::dos_stamp_of(mtime).packed() == entry.stamp.packed();
}

// What a name of a listed directory is, and whether an entry took it.
struct Listed {
    enum Kind : uint8_t { file, directory, skipped, unreadable } kind = file;
    uint8_t reason = 0;          // of a skipped name: its dos_glue::SkipReason
    bool archived = false;       // of a file: whether the archiver takes it
    bool taken = false;
    int host_errno = 0;          // of an unreadable name
};

// A directory of the listing, kept as its names in one block and what each
// of them is; the listing itself is let go once these are taken from it.
struct SeenDirectory {
    std::vector<std::string> below;   // the host names from DIR down to this one
    HostNames::Names names;
    std::vector<Listed> what;         // by the index of the name in names
    std::string failure;              // why it could not be listed
    bool gone = false;

    bool usable() const { return failure.empty() && !gone; }
    std::string name(uint32_t index) const { return std::string(names.name(index)); }
    void add(const std::string& name, Listed listed) {
        names.add(name, NameKind::unknown);
        what.push_back(listed);
    }
};

// Where an entry's way below DIR leads: to a directory of the listing, or
// to the reason it ends before.
struct Way {
    SeenDirectory* directory = nullptr;
    std::vector<std::string> host_parts;   // below DIR
    Verdict verdict = same;                // of an entry whose way ends before its place
    std::string why;                       // for differs: "letters here is a file"
    std::string missing_from;              // the archive's parts_key of the first directory missing on the way
};

// An entry to compare: a file to read, or what was decided without
// reading, from which its finding is made when its turn comes. What an
// item says is made again from the entry then, so that an archive of
// millions of entries is planned in a few bytes an entry.
struct Item {
    enum Kind : uint8_t {
        picked,             // a name of a listed directory
        there,              // a directory entry whose directory is there
        refused,            // a name or a kind of entry that is not restored
        damaged,
        missing_file,       // its directory is there, the file is not
        way_ended,          // the way to the entry's place ends before it
        way_ended_unnamed,  // the same, below a missing directory named by its own entry
    };
    uint32_t entry = 0;
    uint32_t at = 0;     // picked: the directory in seen_; way_ended: the way in ways_
    uint32_t name = 0;   // picked: in that directory's names
    Kind kind = picked;
};

// Why an entry is not restored, and so not compared; empty when it is.
std::string refusal_of(const archive::Entry& entry, const archive::EntryPath& path) {
    if (!path.refusal.empty()) return path.refusal;
    uint32_t type = entry.unix_mode() & S_IFMT;
    if (type == S_IFLNK) return "it is a symbolic link, which is not restored";
    if (!entry.is_directory() && type != 0 && type != S_IFREG) return "it is not a regular file, which is not restored";
    return {};
}

std::string shown_entry(const archive::Entry& entry, const archive::EntryPath& path) {
    return shown_parts(path.parts) + (entry.is_directory() ? "\\" : "");
}

class Comparison {
public:
    Comparison(const archive::ZipReader& reader, const CompareTarget& target)
        : reader_(reader), target_(target), tree_(target.name_pattern.empty()) {
        struct stat st {};
        if (::fstat(reader.file().fd(), &st) == 0) archive_file_ = {st.st_dev, st.st_ino};
    }

    int run(Interruption& interruption) {
        tool::print_line("uncover: comparing " + reader_.shown() + " with " + target_.shown);
        list();
        learn_spellings();
        plan();
        uint64_t bytes = 0;
        for (const Item& item : items_)
            if (reads(item)) bytes += reader_.entry(item.entry).uncompressed_size;
        open_root();
        unsigned workers = archive::available_cpus();
        size_t limit = whole_entry_limit(workers);
        progress_.emplace("uncover", items_.size(), bytes);
        tool::Progress& progress = *progress_;
        bool finished = check_in_parallel(
            items_.size(), workers, [&](size_t index, CheckBuffers& buffers) { return check(items_[index], buffers, limit); },
            [&](size_t index, Finding& finding) {
                take(finding);
                const Item& item = items_[index];
                progress.advance(1, reads(item) ? reader_.entry(item.entry).uncompressed_size : 0);
            },
            interruption);
        progress.finish();
        if (!finished) {
            tool::print_failure("uncover", "interrupted: the comparison did not come to its end");
            return check_failed;
        }
        name_files_not_in_the_archive();
        tool::print_line("uncover: " + summary());
        if (counts_[not_compared] > 0) return check_failed;
        return counts_[differs] + counts_[missing] + extra_ > 0 ? check_found : check_clean;
    }

private:
    void list() {
        const dos::HostName& directory = target_.directory;
        dev_t device = dos_glue::device_of(directory.host_path, directory.dos_path);
        unsigned threads = std::min(archive::available_cpus(), max_listing_threads);
        // Hidden names are listed either way: an entry may name one. Each
        // listing is let go once taken, so the tree is never held whole.
        reform::walk_tree(directory.host_path, directory.dos_path, device, true, dos_glue::Hidden::included, threads,
                          [&](reform::ListedDirectory& one) { take_directory(std::move(one)); });
    }

    // Takes one directory of the listing, in the order of the walk, DIR
    // first, and lets its listing go.
    void take_directory(reform::ListedDirectory listed) {
        if (seen_.empty() && listed.gone) throw tool::Failure("there is no directory " + target_.directory.dos_path + " to compare with");
        if (seen_.empty() && !listed.failure.empty()) throw tool::Failure(listed.failure);
        SeenDirectory seen;
        seen.below = std::move(listed.below);
        seen.failure = std::move(listed.failure);
        seen.gone = listed.gone;
        const dos_glue::DirectoryListing& listing = listed.listing;
        for (const dos_glue::FoundFile& file : listing.files)
            seen.add(file.name, {Listed::file, 0, archiver_takes_file(seen.below, file), false, 0});
        for (const std::string& name : listing.directories) seen.add(name, {Listed::directory, 0, false, false, 0});
        for (const dos_glue::SkippedEntry& skipped : listing.skipped)
            seen.add(skipped.name, {Listed::skipped, static_cast<uint8_t>(skipped.reason), false, false, 0});
        for (const dos_glue::UnreadableEntry& unreadable : listing.unreadable)
            seen.add(unreadable.name, {Listed::unreadable, 0, false, false, unreadable.host_errno});
        by_host_key_.emplace(parts_key(seen.below, seen.below.size()), seen_.size());
        if (!seen.failure.empty() && archiver_takes_directory(seen.below)) trouble(seen.failure);
        seen_.push_back(std::move(seen));
    }

    // The archiver of one extension sees a tree as a DOS search does, and
    // never enters a hidden directory.
    bool archiver_takes_directory(const std::vector<std::string>& below) const {
        return tree_ || std::none_of(below.begin(), below.end(), [](const std::string& part) { return dos::is_hidden(part); });
    }

    bool archiver_takes_file(const std::vector<std::string>& below, const dos_glue::FoundFile& file) const {
        if (host::is_temporary_name(file.name, "reform") || is_the_archive(file)) return false;
        if (tree_) return true;
        return archiver_takes_directory(below) && !dos::is_hidden(file.name) && dos::matches_pattern(target_.name_pattern, file.name);
    }

    bool is_the_archive(const dos_glue::FoundFile& file) const {
        return archive_file_ && archive_file_->first == file.device && archive_file_->second == file.inode;
    }

    archive::EntryPath path_of(size_t entry) const {
        return archive::entry_path(reader_.entry_name(entry), reader_.version_made_by(entry));
    }

    // The first `depth` parts of the entry's name, as parts_key spells them.
    std::string spelling(uint32_t entry, uint16_t depth) const { return parts_key(path_of(entry).parts, depth); }

    // Every directory and name the entries spell, the directories the
    // archive holds entries of, and the entries that a later one of the
    // same name replaces. What the entry before spells the same way is
    // added once for both.
    void learn_spellings() {
        // Entries are held by 32-bit numbers.
        if (reader_.entry_count() > UINT32_MAX) throw tool::Failure(reader_.shown() + ": too many entries to compare");
        std::vector<std::string> before;
        std::vector<std::pair<uint64_t, uint32_t>> names;   // the hash of each entry's full parts_key, and the entry
        names.reserve(reader_.entry_count());
        for (uint32_t i = 0; i < reader_.entry_count(); ++i) {
            archive::EntryPath path = path_of(i);
            if (!path.refusal.empty() || path.parts.empty()) continue;
            spelled_.add_parts(path.parts, before, i);
            std::string key = parts_key(path.parts, path.parts.size());
            names.emplace_back(std::hash<std::string_view>{}(key), i);
            if (reader_.entry(i).is_directory()) directory_entries_.add(key, i, static_cast<uint16_t>(path.parts.size()));
            before = std::move(path.parts);
        }
        spelled_.seal();
        directory_entries_.seal();
        mark_replaced(names);
    }

    // Of entries of one name the last is compared, as a restore leaves it;
    // the others are marked replaced.
    void mark_replaced(std::vector<std::pair<uint64_t, uint32_t>>& names) {
        replaced_.assign(reader_.entry_count(), false);
        std::sort(names.begin(), names.end());
        for (size_t first = 0; first < names.size();) {
            size_t end = first + 1;
            while (end < names.size() && names[end].first == names[first].first) ++end;
            if (end - first > 1) {
                // One hash, most likely one name: spelled again to be sure.
                std::vector<std::pair<std::string, uint32_t>> spelled;
                for (size_t i = first; i < end; ++i) {
                    archive::EntryPath path = path_of(names[i].second);
                    spelled.emplace_back(parts_key(path.parts, path.parts.size()), names[i].second);
                }
                std::sort(spelled.begin(), spelled.end());
                for (size_t i = 0; i + 1 < spelled.size(); ++i)
                    if (spelled[i].first == spelled[i + 1].first) replaced_[spelled[i].second] = true;
            }
            first = end;
        }
    }

    // Each entry's place, in the order of the entries.
    void plan() {
        ways_.push_back({&seen_.front(), {}, same, {}, {}});
        items_.reserve(reader_.entry_count());
        for (uint32_t i = 0; i < reader_.entry_count(); ++i) {
            archive::EntryPath path = path_of(i);
            if (path.refusal.empty() && path.parts.empty()) continue;   // "./": DIR itself
            if (path.refusal.empty() && replaced_[i]) continue;
            items_.push_back(place(i, path));
        }
        replaced_ = {};
    }

    Item place(uint32_t index, const archive::EntryPath& path) {
        archive::Entry entry = reader_.entry(index);
        Item item;
        item.entry = index;
        if (!refusal_of(entry, path).empty()) {
            item.kind = Item::refused;
            return item;
        }
        if (!entry.damage.empty()) {
            item.kind = Item::damaged;
            return item;
        }
        size_t depth = entry.is_directory() ? path.parts.size() : path.parts.size() - 1;
        item.at = way_to(path.parts, depth);
        const Way& way = ways_[item.at];
        if (!way.directory) {
            item.kind = Item::way_ended;
            // A missing directory that the archive holds an entry of is
            // named once, without the entries below it.
            if (way.verdict == missing && way.missing_from != parts_key(path.parts, path.parts.size()) &&
                directory_entries_.contains(way.missing_from))
                item.kind = Item::way_ended_unnamed;
            return item;
        }
        if (entry.is_directory()) {   // a directory is there: the same
            item.kind = Item::there;
            return item;
        }
        place_file(item, path.parts, way);
        return item;
    }

    Finding ended(const Way& way, const std::string& shown) const {
        if (way.verdict == differs) return {differs, "  differs " + shown + ": " + way.why, {}};
        if (way.verdict == missing) return {missing, "  missing " + shown, {}};
        return {not_compared, {}, way.why};
    }

    void place_file(Item& item, const std::vector<std::string>& parts, const Way& way) {
        SeenDirectory& directory = *way.directory;
        std::optional<uint32_t> name = pick(directory, parts_key(parts, parts.size() - 1), parts.back());
        if (!name) {
            item.kind = Item::missing_file;
            return;
        }
        directory.what[*name].taken = true;
        item.at = static_cast<uint32_t>(way.directory - seen_.data());
        item.name = *name;
    }

    bool reads(const Item& item) const {
        return item.kind == Item::picked && seen_[item.at].what[item.name].kind == Listed::file;
    }

    // What the name an entry picked is, when it is no file to read.
    Finding picked_instead(const Item& item, const std::string& shown) const {
        const SeenDirectory& directory = seen_[item.at];
        const Listed& what = directory.what[item.name];
        if (what.kind == Listed::directory) return {differs, "  differs " + shown + ": a directory here, not a file", {}};
        if (what.kind == Listed::skipped) {
            auto reason = static_cast<dos_glue::SkipReason>(what.reason);
            if (reason == dos_glue::SkipReason::vanished) return {missing, "  missing " + shown, {}};
            return {differs, "  differs " + shown + ": here it is " + dos_glue::skip_reason_text(reason), {}};
        }
        return {not_compared, {}, cannot_read(host_parts_of(item), what.host_errno)};
    }

    std::vector<std::string> host_parts_of(const Item& item) const {
        const SeenDirectory& directory = seen_[item.at];
        std::vector<std::string> parts = directory.below;
        parts.push_back(directory.name(item.name));
        return parts;
    }

    std::string cannot_read(const std::vector<std::string>& host_parts, int host_errno) const {
        return "cannot read " + dos::dos_join(target_.directory.dos_path, shown_parts(host_parts)) + ": " +
               tool::errno_text(host_errno);
    }

    // The way, in ways_, to the directory of the entry's first `depth`
    // parts, found as a restore finds it; each directory found once for all
    // the entries in it.
    uint32_t way_to(const std::vector<std::string>& parts, size_t depth) {
        if (depth == 0) return 0;
        std::string key = parts_key(parts, depth);
        if (auto known = way_numbers_.find(key); known != way_numbers_.end()) return known->second;
        Way way = ways_[way_to(parts, depth - 1)];
        if (way.directory) way = step(way, parts, depth);
        ways_.push_back(std::move(way));
        auto number = static_cast<uint32_t>(ways_.size() - 1);
        way_numbers_.emplace(key, number);
        return number;
    }

    Way step(Way way, const std::vector<std::string>& parts, size_t depth) {
        SeenDirectory& parent = *way.directory;
        std::optional<uint32_t> name = pick(parent, parts_key(parts, depth - 1), parts[depth - 1]);
        way.directory = nullptr;
        if (!name) {
            way.verdict = missing;
            way.missing_from = parts_key(parts, depth);
            return way;
        }
        Listed& what = parent.what[*name];
        what.taken = true;
        way.host_parts.push_back(parent.name(*name));
        std::string shown = shown_parts(way.host_parts);
        auto reason = static_cast<dos_glue::SkipReason>(what.reason);
        if (what.kind == Listed::directory) {
            SeenDirectory& below = seen_[by_host_key_.at(parts_key(way.host_parts, way.host_parts.size()))];
            if (below.usable()) way.directory = &below;
            else if (below.gone) way.verdict = missing;
            // A directory that could not be listed was named when it was
            // listed, if the archiver would have listed it too.
            else way = {nullptr, way.host_parts, not_compared, archiver_takes_directory(below.below) ? std::string() : below.failure, {}};
        } else if (what.kind == Listed::file) {
            way.verdict = differs;
            way.why = shown + " here is a file, not a directory";
        } else if (what.kind == Listed::skipped && reason != dos_glue::SkipReason::vanished) {
            way.verdict = differs;
            way.why = shown + " here is " + dos_glue::skip_reason_text(reason);
        } else if (what.kind == Listed::unreadable) {
            way.verdict = not_compared;
            way.why = cannot_read(way.host_parts, what.host_errno);
        } else {
            way.verdict = missing;
        }
        if (way.verdict == missing) way.missing_from = parts_key(parts, depth);
        return way;
    }

    // The host name in `directory` that the part `name` of the archive's
    // directory `key` lands on, as a restore finds it: its exact name; else
    // the first (as DOS sorts) that equals it ignoring case, that the
    // archive does not spell exactly and that no other entry took.
    std::optional<uint32_t> pick(const SeenDirectory& directory, const std::string& key, const std::string& name) const {
        if (std::optional<uint32_t> exact = directory.names.exact(name)) return exact;
        std::optional<uint32_t> first;
        for (uint32_t index : directory.names.spellings(name)) {
            std::string_view other = directory.names.name(index);
            if (directory.what[index].taken || spelled_.contains(key + std::string(other) + "/")) continue;
            if (!first || dos::dos_name_less(other, directory.names.name(*first))) first = index;
        }
        return first;
    }

    void open_root() {
        int fd = ::open(target_.directory.host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) tool::fail_with_errno("cannot read the directory " + target_.directory.dos_path, errno);
        root_ = host::File(fd, target_.directory.dos_path);
    }

    Finding check(const Item& item, CheckBuffers& buffers, size_t limit) const {
        archive::Entry entry = reader_.entry(item.entry);
        archive::EntryPath path = path_of(item.entry);
        std::string shown = shown_entry(entry, path);
        switch (item.kind) {
            case Item::there: return {same, {}, {}};
            case Item::refused:
                return {not_compared, {}, "not compared: the entry " + tool::shown_name(entry.name) + ": " + refusal_of(entry, path)};
            case Item::damaged: return {not_compared, {}, reader_.damage_text(entry)};
            case Item::missing_file: return {missing, "  missing " + shown, {}};
            case Item::way_ended: return ended(ways_[item.at], shown);
            case Item::way_ended_unnamed: {
                Finding finding = ended(ways_[item.at], shown);
                finding.line.clear();
                return finding;
            }
            case Item::picked: break;
        }
        if (!reads(item)) return picked_instead(item, shown);
        try {
            return compare_file(entry, host_parts_of(item), shown, buffers, limit);
        } catch (const tool::Failure& failure) {
            return {not_compared, {}, failure.what()};
        }
    }

    // An opened file, or why there is none to compare.
    struct Opened {
        host::File file;
        std::optional<Finding> instead;
    };

    // Opens the file at `parts` below DIR, each directory on the way from
    // the one before and never through a link, so that a directory swapped
    // for a link meanwhile leads nowhere outside DIR.
    Opened open_file(const std::vector<std::string>& parts, const std::string& shown) const {
        host::File directory;
        int at = root_.fd();
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            int fd = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return {{}, gone_or_changed(errno, shown)};
            directory = host::File(fd, parts[i]);
            at = fd;
        }
        // Never waiting on a FIFO put in the file's place meanwhile.
        int fd = ::openat(at, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ELOOP) return open_link(parts, shown);
        if (fd < 0) return {{}, gone_or_changed(errno, shown)};
        return {host::File(fd, dos::dos_join(target_.directory.dos_path, shown)), std::nullopt};
    }

    Finding gone_or_changed(int host_errno, const std::string& shown) const {
        if (host_errno == ENOENT) return {missing, "  missing " + shown, {}};
        if (host_errno == ELOOP || host_errno == ENOTDIR)
            return {differs, "  differs " + shown + ": a link or a file here stands on its way", {}};
        return {not_compared, {}, "cannot read " + dos::dos_join(target_.directory.dos_path, shown) + ": " + tool::errno_text(host_errno)};
    }

    // A link to a file is archived as the file it leads to, wherever that
    // lies, and so compared as that file; it is only read, never written.
    Opened open_link(const std::vector<std::string>& parts, const std::string& shown) const {
        std::string path = target_.directory.host_path;
        for (const std::string& part : parts) path = host::host_join(path, part);
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && (errno == ENOENT || errno == ELOOP))
            return {{}, Finding{differs, "  differs " + shown + ": here it is " +
                                             dos_glue::skip_reason_text(dos_glue::SkipReason::link_to_nowhere), {}}};
        if (fd < 0) return {{}, gone_or_changed(errno, shown)};
        return {host::File(fd, dos::dos_join(target_.directory.dos_path, shown)), std::nullopt};
    }

    Finding compare_file(const archive::Entry& entry, const std::vector<std::string>& parts, const std::string& shown,
                         CheckBuffers& buffers, size_t limit) const {
        Opened opened = open_file(parts, shown);
        if (opened.instead) return *opened.instead;
        struct stat st {};
        if (::fstat(opened.file.fd(), &st) != 0) tool::fail_with_errno("cannot read " + opened.file.name(), errno);
        if (!S_ISREG(st.st_mode)) return {differs, "  differs " + shown + ": here it is no regular file", {}};
        std::vector<std::string> what;
        auto size = static_cast<uint64_t>(st.st_size);
        if (size != entry.uncompressed_size)
            what.push_back("its size (" + std::to_string(size) + " bytes here, " + std::to_string(entry.uncompressed_size) +
                           " in the archive)");
        else if (!holds_entry_bytes(reader_, entry, opened.file, limit, buffers.whole, buffers.file_bytes,
                                        [&] { buffers.stop_if_asked(); }))
            what.push_back("its bytes");
        if (!same_date(entry, st.st_mtime))
            what.push_back("its date (" + tool::local_date_text(st.st_mtime) + " here, " + entry_date_text(entry) + " in the archive)");
        if (what.empty()) return {same, {}, {}};
        std::string line = "  differs " + shown + ": " + what[0];
        for (size_t i = 1; i < what.size(); ++i) line += " and " + what[i];
        return {differs, line, {}};
    }

    void take(Finding& finding) {
        if (!finding.failure.empty()) {
            trouble(finding.failure);
            return;
        }
        ++counts_[finding.verdict];
        if (finding.line.empty()) return;
        if (progress_) progress_->clear();
        tool::print_line(finding.line);
    }

    void trouble(const std::string& why) {
        ++counts_[not_compared];
        if (progress_) progress_->clear();
        tool::print_failure("uncover", why);
    }

    // The files (and, for a tree, the directories) that no entry took,
    // which the archiver would have taken, in the order of the listing.
    void name_files_not_in_the_archive() {
        for (const SeenDirectory& directory : seen_) {
            if (!directory.usable() || !archiver_takes_directory(directory.below)) continue;
            if (!parent_took(directory)) continue;   // named with its directory
            for (uint32_t index = 0; index < directory.what.size(); ++index) {
                const Listed& what = directory.what[index];
                if (what.taken) continue;
                if (what.kind == Listed::file && what.archived) not_in_the_archive(directory.below, directory.name(index), "");
                if (what.kind == Listed::directory && tree_) not_in_the_archive(directory.below, directory.name(index), "\\");
                if (what.kind == Listed::unreadable && archiver_takes_unreadable(directory.name(index))) {
                    std::vector<std::string> parts = directory.below;
                    parts.push_back(directory.name(index));
                    trouble(cannot_read(parts, what.host_errno));
                }
            }
        }
    }

    bool archiver_takes_unreadable(const std::string& name) const {
        return tree_ || (!dos::is_hidden(name) && dos::matches_pattern(target_.name_pattern, name));
    }

    // Whether an entry took the directory's name in the one above: a tree's
    // directory that no entry names is named once, without what it holds.
    bool parent_took(const SeenDirectory& directory) const {
        if (!tree_ || directory.below.empty()) return true;
        std::vector<std::string> above(directory.below.begin(), directory.below.end() - 1);
        auto parent = by_host_key_.find(parts_key(above, above.size()));
        if (parent == by_host_key_.end()) return false;
        const SeenDirectory& seen = seen_[parent->second];
        std::optional<uint32_t> name = seen.names.exact(directory.below.back());
        return name && seen.what[*name].taken && parent_took(seen);
    }

    void not_in_the_archive(const std::vector<std::string>& below, const std::string& name, const char* ending) {
        std::vector<std::string> parts = below;
        parts.push_back(name);
        tool::print_line("  not in the archive " + shown_parts(parts) + ending);
        ++extra_;
    }

    std::string summary() const {
        size_t entries = items_.size();
        std::string text = std::to_string(entries) + (entries == 1 ? " entry" : " entries");
        size_t unlike = counts_[differs] + counts_[missing] + counts_[not_compared];
        if (unlike == 0 && extra_ == 0) return text + ", all the same, and no file that the archive does not hold";
        text += ": " + std::to_string(counts_[same]) + " the same, " + std::to_string(counts_[differs]) +
                (counts_[differs] == 1 ? " differs, " : " differ, ") + std::to_string(counts_[missing]) + " missing";
        if (counts_[not_compared] > 0) text += ", " + std::to_string(counts_[not_compared]) + " not compared";
        return text + "; " + std::to_string(extra_) + " not in the archive";
    }

    const archive::ZipReader& reader_;
    const CompareTarget& target_;
    bool tree_;
    std::vector<SeenDirectory> seen_;               // in the order of the walk, DIR first
    std::unordered_map<std::string, size_t> by_host_key_;   // host names below DIR, as parts_key spells them
    // Every directory and name of the entries, and the directories the
    // archive holds entries of, as parts_key spells them.
    SpelledNames spelled_{[this](uint32_t entry, uint16_t depth) { return spelling(entry, depth); }};
    SpelledNames directory_entries_{[this](uint32_t entry, uint16_t depth) { return spelling(entry, depth); }};
    std::vector<bool> replaced_;                    // by entry: a later entry of its name is compared instead
    std::deque<Way> ways_;                          // DIR itself first, then as they are found
    std::unordered_map<std::string, uint32_t> way_numbers_;   // in ways_, by the archive's parts_key
    std::vector<Item> items_;
    std::optional<std::pair<dev_t, ino_t>> archive_file_;   // never named as a file not in it
    std::optional<tool::Progress> progress_;
    host::File root_;
    size_t counts_[5] = {0, 0, 0, 0, 0};   // by Verdict
    size_t extra_ = 0;                  // not in the archive
};

}  // namespace

CompareTarget compare_target(const std::string& given) {
    dos::DosPattern split = dos::split_pattern(given);
    bool pattern = !split.name.empty() && dos::has_wildcards(split.name);
    dos::HostName directory = dos_glue::resolve_dos_name(pattern ? split.directory : given);
    struct stat st {};
    if (!directory.exists || ::stat(directory.host_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw tool::Failure("there is no directory " + directory.dos_path + " to compare with");
    std::string shown = pattern ? dos::dos_join(directory.dos_path, dos::upper_case(split.name)) : directory.dos_path;
    return {directory, pattern ? split.name : std::string(), shown};
}

int compare_archive(const archive::ZipReader& reader, const CompareTarget& target, Interruption& interruption) {
    return Comparison(reader, target).run(interruption);
}

}  // namespace uncover
