// Compares an archive with the directory it restores into (see compare.h).
//
// First the tree below DIR is listed as reform lists a tree it backs up.
// Then, on the calling thread and in the order of the entries, each entry
// is given its place in that listing, as a restore finds its place; what
// needs no reading (a missing file, a directory entry) is decided there.
// The files to read are then compared on all CPUs at once, and last the
// listed files that no entry took are named.
#include "tools/uncover/compare.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// The first `depth` parts, each followed by "/": a directory as the
// archive spells it.
std::string parts_key(const std::vector<std::string>& parts, size_t depth) {
    std::string key;
    for (size_t i = 0; i < depth; ++i) key += parts[i] + "/";
    return key;
}

std::string date_text(const std::tm& local) {
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) ? text : "?";
}

std::string host_date_text(int64_t mtime) {
    time_t host_time = static_cast<time_t>(mtime);
    std::tm local {};
    return localtime_r(&host_time, &local) ? date_text(local) : std::to_string(mtime);
}

std::string entry_date_text(const archive::Entry& entry) {
    return entry.mtime ? host_date_text(*entry.mtime) : date_text(dos::local_time_of_stamp(entry.stamp));
}

// An entry with an extended timestamp holds the date to the second; one
// without holds the DOS date, in two-second units, which is all it can
// give back.
bool same_date(const archive::Entry& entry, int64_t mtime) {
    if (entry.mtime) return *entry.mtime == mtime;
    return archive::dos_stamp_of(mtime).packed() == entry.stamp.packed();
}

// What a name of a listed directory is.
struct Listed {
    enum Kind { file, directory, skipped, unreadable } kind;
    size_t index;   // in the listing's vector of that kind
};

// A directory of the listing, with its names and those of them that an
// entry took.
struct SeenDirectory {
    const reform::ListedDirectory* listed = nullptr;
    std::unordered_map<std::string, Listed> names;
    std::unordered_map<std::string, std::vector<std::string>> by_upper;   // names of one spelling, as DOS sorts them
    std::unordered_set<std::string> taken;

    explicit SeenDirectory(const reform::ListedDirectory& directory) : listed(&directory) {
        const dos_glue::DirectoryListing& listing = directory.listing;
        for (size_t i = 0; i < listing.files.size(); ++i) add(listing.files[i].name, {Listed::file, i});
        for (size_t i = 0; i < listing.directories.size(); ++i) add(listing.directories[i], {Listed::directory, i});
        for (size_t i = 0; i < listing.skipped.size(); ++i) add(listing.skipped[i].name, {Listed::skipped, i});
        for (size_t i = 0; i < listing.unreadable.size(); ++i) add(listing.unreadable[i].name, {Listed::unreadable, i});
        for (auto& [upper, spellings] : by_upper) std::sort(spellings.begin(), spellings.end(), dos::dos_name_less);
    }

    bool usable() const { return listed->failure.empty() && !listed->gone; }

private:
    void add(const std::string& name, Listed what) {
        names.emplace(name, what);
        by_upper[dos::upper_case(name)].push_back(name);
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

// A file to read and compare, or what was decided without reading.
struct Item {
    size_t entry = 0;
    std::string shown;
    std::optional<std::vector<std::string>> to_read;   // the file's host names below DIR
    Finding decided;
};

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
        plan();
        uint64_t bytes = 0;
        for (const Item& item : items_)
            if (item.to_read) bytes += reader_.entries()[item.entry].uncompressed_size;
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
                progress.advance(1, item.to_read ? reader_.entries()[item.entry].uncompressed_size : 0);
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
        // Hidden names are listed either way: an entry may name one.
        listed_ = reform::list_tree(directory.host_path, directory.dos_path, device, true, dos_glue::Hidden::included, threads);
        const reform::ListedDirectory& top = listed_.front();
        if (top.gone) throw tool::Failure("there is no directory " + directory.dos_path + " to compare with");
        if (!top.failure.empty()) throw tool::Failure(top.failure);
        seen_.reserve(listed_.size());
        for (const reform::ListedDirectory& listed : listed_) {
            seen_.emplace_back(listed);
            by_host_key_.emplace(parts_key(listed.below, listed.below.size()), seen_.size() - 1);
            if (!listed.failure.empty() && archiver_takes_directory(listed.below)) trouble(listed.failure);
        }
    }

    // The archiver of one extension sees a tree as a DOS search does, and
    // never enters a hidden directory.
    bool archiver_takes_directory(const std::vector<std::string>& below) const {
        return tree_ || std::none_of(below.begin(), below.end(), [](const std::string& part) { return dos::is_hidden(part); });
    }

    bool archiver_takes_file(const SeenDirectory& directory, const dos_glue::FoundFile& file) const {
        if (host::is_temporary_name(file.name, "reform") || is_the_archive(file)) return false;
        if (tree_) return true;
        return archiver_takes_directory(directory.listed->below) && !dos::is_hidden(file.name) &&
               dos::matches_pattern(target_.name_pattern, file.name);
    }

    bool is_the_archive(const dos_glue::FoundFile& file) const {
        return archive_file_ && archive_file_->first == file.device && archive_file_->second == file.inode;
    }

    // Each entry's place, in the order of the entries. Of entries of one
    // name the last is compared, as a restore leaves it.
    void plan() {
        const auto& entries = reader_.entries();
        std::vector<archive::EntryPath> paths(entries.size());
        std::unordered_map<std::string, size_t> last_of_name;
        for (size_t i = 0; i < entries.size(); ++i) {
            paths[i] = archive::entry_path(entries[i].name);
            if (!paths[i].refusal.empty() || paths[i].parts.empty()) continue;
            last_of_name[parts_key(paths[i].parts, paths[i].parts.size())] = i;
            if (entries[i].is_directory()) directory_entries_.insert(parts_key(paths[i].parts, paths[i].parts.size()));
            for (size_t depth = 1; depth <= paths[i].parts.size(); ++depth) spelled_.insert(parts_key(paths[i].parts, depth));
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            const archive::EntryPath& path = paths[i];
            if (path.refusal.empty() && path.parts.empty()) continue;   // "./": DIR itself
            if (path.refusal.empty() && last_of_name[parts_key(path.parts, path.parts.size())] != i) continue;
            items_.push_back(place(i, path));
        }
    }

    Item place(size_t index, const archive::EntryPath& path) {
        const archive::Entry& entry = reader_.entries()[index];
        Item item{index, shown_parts(path.parts) + (entry.is_directory() ? "\\" : ""), std::nullopt, {}};
        std::string refusal = path.refusal;
        uint32_t type = entry.unix_mode() & S_IFMT;
        if (refusal.empty() && type == S_IFLNK) refusal = "it is a symbolic link, which is not restored";
        if (refusal.empty() && !entry.is_directory() && type != 0 && type != S_IFREG)
            refusal = "it is not a regular file, which is not restored";
        if (!refusal.empty()) {
            item.decided = {not_compared, {}, "not compared: the entry " + tool::shown_name(entry.name) + ": " + refusal};
            return item;
        }
        if (!entry.damage.empty()) {
            item.decided = {not_compared, {}, reader_.damage_text(entry)};
            return item;
        }
        size_t depth = entry.is_directory() ? path.parts.size() : path.parts.size() - 1;
        Way way = way_to(path.parts, depth);
        if (!way.directory) {
            item.decided = ended(way, item.shown);
            // A missing directory that the archive holds an entry of is
            // named once, without the entries below it.
            if (way.verdict == missing && way.missing_from != parts_key(path.parts, path.parts.size()) &&
                directory_entries_.contains(way.missing_from))
                item.decided.line.clear();
            return item;
        }
        if (entry.is_directory()) return item;   // a directory is there: the same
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
        std::optional<std::string> name = pick(directory, parts_key(parts, parts.size() - 1), parts.back());
        if (!name) {
            item.decided = {missing, "  missing " + item.shown, {}};
            return;
        }
        directory.taken.insert(*name);
        Listed what = directory.names.at(*name);
        const dos_glue::DirectoryListing& listing = directory.listed->listing;
        std::vector<std::string> host_parts = way.host_parts;
        host_parts.push_back(*name);
        switch (what.kind) {
            case Listed::file: item.to_read = std::move(host_parts); return;
            case Listed::directory: item.decided = {differs, "  differs " + item.shown + ": a directory here, not a file", {}}; return;
            case Listed::skipped: {
                dos_glue::SkipReason reason = listing.skipped[what.index].reason;
                if (reason == dos_glue::SkipReason::vanished)
                    item.decided = {missing, "  missing " + item.shown, {}};
                else
                    item.decided = {differs, "  differs " + item.shown + ": here it is " + dos_glue::skip_reason_text(reason), {}};
                return;
            }
            case Listed::unreadable:
                item.decided = {not_compared, {}, cannot_read(host_parts, listing.unreadable[what.index].host_errno)};
                return;
        }
    }

    std::string cannot_read(const std::vector<std::string>& host_parts, int host_errno) const {
        return "cannot read " + dos::dos_join(target_.directory.dos_path, shown_parts(host_parts)) + ": " +
               tool::errno_text(host_errno);
    }

    // The directory of the entry's first `depth` parts, found as a restore
    // finds it; each directory found once for all the entries in it.
    Way way_to(const std::vector<std::string>& parts, size_t depth) {
        if (depth == 0) return {&seen_.front(), {}, same, {}, {}};
        std::string key = parts_key(parts, depth);
        if (auto known = ways_.find(key); known != ways_.end()) return known->second;
        Way way = way_to(parts, depth - 1);
        if (way.directory) way = step(way, parts, depth);
        return ways_.emplace(key, way).first->second;
    }

    Way step(Way way, const std::vector<std::string>& parts, size_t depth) {
        SeenDirectory& parent = *way.directory;
        std::optional<std::string> name = pick(parent, parts_key(parts, depth - 1), parts[depth - 1]);
        way.directory = nullptr;
        if (!name) {
            way.verdict = missing;
            way.missing_from = parts_key(parts, depth);
            return way;
        }
        parent.taken.insert(*name);
        way.host_parts.push_back(*name);
        std::string shown = shown_parts(way.host_parts);
        Listed what = parent.names.at(*name);
        const dos_glue::DirectoryListing& listing = parent.listed->listing;
        if (what.kind == Listed::directory) {
            SeenDirectory& below = seen_[by_host_key_.at(parts_key(way.host_parts, way.host_parts.size()))];
            if (below.usable()) way.directory = &below;
            else if (below.listed->gone) way.verdict = missing;
            // A directory that could not be listed was named when it was
            // listed, if the archiver would have listed it too.
            else way = {nullptr, way.host_parts, not_compared,
                        archiver_takes_directory(below.listed->below) ? std::string() : below.listed->failure, {}};
        } else if (what.kind == Listed::file) {
            way.verdict = differs;
            way.why = shown + " here is a file, not a directory";
        } else if (what.kind == Listed::skipped && listing.skipped[what.index].reason != dos_glue::SkipReason::vanished) {
            way.verdict = differs;
            way.why = shown + " here is " + dos_glue::skip_reason_text(listing.skipped[what.index].reason);
        } else if (what.kind == Listed::unreadable) {
            way.verdict = not_compared;
            way.why = cannot_read(way.host_parts, listing.unreadable[what.index].host_errno);
        } else {
            way.verdict = missing;
        }
        if (way.verdict == missing) way.missing_from = parts_key(parts, depth);
        return way;
    }

    // The host name in `directory` that the part `name` of the archive's
    // directory `key` lands on, as a restore finds it: its exact name; else
    // the first that equals it ignoring case, that the archive does not
    // spell exactly and that no other entry took.
    std::optional<std::string> pick(const SeenDirectory& directory, const std::string& key, const std::string& name) const {
        if (directory.names.contains(name)) return name;
        auto spellings = directory.by_upper.find(dos::upper_case(name));
        if (spellings == directory.by_upper.end()) return std::nullopt;
        for (const std::string& other : spellings->second)
            if (!directory.taken.contains(other) && !spelled_.contains(key + other + "/")) return other;
        return std::nullopt;
    }

    void open_root() {
        int fd = ::open(target_.directory.host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) tool::fail_with_errno("cannot read the directory " + target_.directory.dos_path, errno);
        root_ = host::File(fd, target_.directory.dos_path);
    }

    Finding check(const Item& item, CheckBuffers& buffers, size_t limit) const {
        if (!item.to_read) return item.decided;
        try {
            return compare_file(reader_.entries()[item.entry], *item.to_read, item.shown, buffers, limit);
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
        else if (!same_bytes(entry, opened.file, buffers, limit))
            what.push_back("its bytes");
        if (!same_date(entry, st.st_mtime))
            what.push_back("its date (" + host_date_text(st.st_mtime) + " here, " + entry_date_text(entry) + " in the archive)");
        if (what.empty()) return {same, {}, {}};
        std::string line = "  differs " + shown + ": " + what[0];
        for (size_t i = 1; i < what.size(); ++i) line += " and " + what[i];
        return {differs, line, {}};
    }

    // Thrown from the entry's bytes at the first that differs from the file's.
    struct BytesDiffer {};

    bool same_bytes(const archive::Entry& entry, const host::File& file, CheckBuffers& buffers, size_t limit) const {
        std::vector<uint8_t>& mine = buffers.file_bytes;
        if (read_whole(entry, limit)) {
            std::span<const uint8_t> data = reader_.extract_whole(entry, buffers.whole);
            mine.resize(data.size());
            // An empty entry's bytes may lie nowhere, which memcmp is never given.
            return file.read_at(0, mine) == data.size() && (data.empty() || std::memcmp(mine.data(), data.data(), data.size()) == 0);
        }
        uint64_t offset = 0;
        try {
            reader_.extract(entry, [&](std::span<const uint8_t> piece) {
                buffers.stop_if_asked();
                mine.resize(piece.size());
                if (!piece.empty() && (file.read_at(offset, mine) != piece.size() || std::memcmp(mine.data(), piece.data(), piece.size()) != 0))
                    throw BytesDiffer{};
                offset += piece.size();
            });
        } catch (const BytesDiffer&) {
            return false;
        }
        return true;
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
    // which the archiver would have taken.
    void name_files_not_in_the_archive() {
        for (const SeenDirectory& directory : seen_) {
            if (!directory.usable() || !archiver_takes_directory(directory.listed->below)) continue;
            const reform::ListedDirectory& listed = *directory.listed;
            if (!parent_took(listed)) continue;   // named with its directory
            for (const dos_glue::FoundFile& file : listed.listing.files)
                if (!directory.taken.contains(file.name) && archiver_takes_file(directory, file))
                    not_in_the_archive(listed.below, file.name, "");
            for (const std::string& name : listed.listing.directories)
                if (tree_ && !directory.taken.contains(name)) not_in_the_archive(listed.below, name, "\\");
            for (const dos_glue::UnreadableEntry& unreadable : listed.listing.unreadable) {
                if (directory.taken.contains(unreadable.name)) continue;
                if (tree_ || (!dos::is_hidden(unreadable.name) && dos::matches_pattern(target_.name_pattern, unreadable.name))) {
                    std::vector<std::string> parts = listed.below;
                    parts.push_back(unreadable.name);
                    trouble(cannot_read(parts, unreadable.host_errno));
                }
            }
        }
    }

    // Whether an entry took the directory's name in the one above: a tree's
    // directory that no entry names is named once, without what it holds.
    bool parent_took(const reform::ListedDirectory& listed) const {
        if (!tree_ || listed.below.empty()) return true;
        std::vector<std::string> above(listed.below.begin(), listed.below.end() - 1);
        auto parent = by_host_key_.find(parts_key(above, above.size()));
        return parent != by_host_key_.end() && seen_[parent->second].taken.contains(listed.below.back()) &&
               parent_took(*seen_[parent->second].listed);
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
    std::vector<reform::ListedDirectory> listed_;   // in the order of the walk, DIR first
    std::vector<SeenDirectory> seen_;               // the same, in the same order
    std::unordered_map<std::string, size_t> by_host_key_;   // host names below DIR, as parts_key spells them
    std::unordered_set<std::string> spelled_;       // every directory and name of the entries, as parts_key spells them
    std::unordered_map<std::string, Way> ways_;     // by the archive's parts_key
    std::unordered_set<std::string> directory_entries_;   // the directories the archive holds entries of, by parts_key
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
