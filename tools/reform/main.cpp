// reform [options] ARCHIVE PATTERN
//
// Creates or updates the ZIP archive ARCHIVE from the files that the DOS
// pattern PATTERN names ("C:\DATA\*.DOC"). The options, separate words in
// any order before ARCHIVE:
//   -u   update: add the files missing from the archive or changed since
//        their entry was made (another size or another date, earlier ones
//        too), keep every other entry but those a file found now bars
//        (stale_entries.h), which are named
//   -es  the fastest compression
//   -r   the files of the subdirectories of the pattern's directory too
//   -p   each name with its path below the pattern's directory
//   -n   say what the run would add, replace and keep, and write nothing
// Without -u every file the pattern names is added or replaces its entry,
// and the other entries stay. Without -p a name is stored with its path
// below the archive's base directory, which the archive records in the
// first line of its comment as "drivepack base C:\DATA": for an archive in
// an archive store the directory its place there names (A:\C.zip\DATA.DOC:
// C:\DATA), else the directory of the pattern that created it. So the files
// of C:\DATA\LETTERS go into that archive as "LETTERS/X.DOC". With -r the
// tree's hidden files and an entry for each directory go in too.
//
// The archive is written to a temporary file and put in place of the
// earlier one, written out to the disk, once it is whole: a failure, an
// interruption or a kill leaves the earlier archive as it was. One writer
// at a time: a run holds the lock of the archive's directory (WriterLock)
// from reading the earlier archive until the new one is in place, and a
// second run waits for it. An earlier archive with damaged entries (their
// records disagree, or their bytes overlap) is named entry by entry and
// left as it is. A pattern
// that matches nothing is no failure, and makes no archive. A link that
// leads nowhere, a file gone before it is read and a special file are
// skipped and named on standard error; a file or directory that cannot be
// read, or whose entry name would be longer than a ZIP archive holds, fails
// the run once every such name is named. Prints each entry it
// adds or replaces and a summary on standard output, control bytes in
// names shown as \xNN; exit code 0, or 1 with the reason on standard error.
// Long work shows how far it has come on standard error, when that is a
// terminal.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_rules.h"
#include "platform/help_version.h"
#include "platform/machine.h"
#include "tools/archive/archive_builder.h"
#include "tools/archive/zip_reader.h"
#include "tools/archive/zip_writer.h"
#include "tools/common/failure.h"
#include "tools/common/tool_output.h"
#include "tools/dos_glue/command_words.h"
#include "tools/dos_glue/dos_disk.h"
#include "tools/dos_glue/dos_names.h"
#include "tools/host_files/host_file.h"
#include "tools/reform/dry_run.h"
#include "tools/reform/gather.h"
#include "tools/reform/stale_entries.h"
#include "tools/reform/store_layout.h"

namespace {

using tool::Failure;

constexpr std::string_view base_record = "drivepack base ";

struct Options {
    bool update = false;
    bool fastest = false;
    bool recurse = false;
    bool paths = false;
    bool dry_run = false;
    std::string archive;
    std::string pattern;
};

constexpr const char* usage = "usage: reform [-u] [-es] [-r] [-p] [-n] ARCHIVE PATTERN";

Options parse_options(const std::vector<std::string>& words) {
    const dos_glue::CommandWords command =
        dos_glue::split_command_words(words, {"-U", "-ES", "-R", "-P", "-N"}, 2, usage);
    Options options;
    options.update = command.has("-U");
    options.fastest = command.has("-ES");
    options.recurse = command.has("-R");
    options.paths = command.has("-P");
    options.dry_run = command.has("-N");
    options.archive = command.names[0];
    options.pattern = command.names[1];
    return options;
}

struct ArchivePlace {
    std::string given;
    dos::HostName name;     // when the directories on the way exist
    bool reachable = false;
};

ArchivePlace locate_archive(const std::string& given) {
    ArchivePlace place{given, {}, false};
    auto resolved = dos::resolve(given);
    if (resolved.error == dos::Error::path_not_found) return place;   // its directory is made later
    if (!resolved.ok()) throw Failure(dos_glue::resolve_failure_text(given, resolved.error));
    place.name = dos_glue::own_store_archive(given, resolved.value);
    place.reachable = true;
    return place;
}

// Makes the directories the archive lies in, then names it afresh.
dos::HostName prepare_archive_directory(const ArchivePlace& place) {
    if (place.reachable) return place.name;
    std::string parent, last;
    if (dos::split_dos_name(place.given, parent, last)) dos_glue::ensure_dos_directory(parent);
    return dos_glue::resolve_dos_name(place.given);
}

std::string recorded_base(const std::string& comment) {
    if (comment.compare(0, base_record.size(), base_record) != 0) return {};
    return comment.substr(base_record.size(), comment.find('\n') - base_record.size());
}

// The comment with the base as its first line, in place of the one
// recorded before; another writer's comment follows it.
std::string comment_with_base(const std::string& earlier, const std::string& base) {
    std::string record = std::string(base_record) + base;
    if (!recorded_base(earlier).empty()) {
        size_t line_end = earlier.find('\n');
        return line_end == std::string::npos ? record : record + earlier.substr(line_end);
    }
    return earlier.empty() ? record : record + "\n" + earlier;
}

// The base the entry names are taken below: the store layout's for an
// archive in a store, else the one the archive recorded (empty for a new
// archive: the pattern's directory). An earlier archive of a store that
// recorded another base keeps its entries under their names; the new ones
// are named below the layout's base, and the comment records it from now on.
std::string base_for_names(const std::optional<std::string>& layout, const std::string& recorded,
                           const std::string& shown, bool paths) {
    if (!layout) return recorded;
    if (!paths && !recorded.empty() && !dos::equal_ignoring_case(recorded, *layout))
        tool::print_failure("reform", shown + " named its entries below " + recorded + "; from now on below " +
                                             *layout + ", the directory its place in the store names (the " +
                                             "earlier entries keep their names)");
    return *layout;
}

// An entry is up to date while its file has the size, the time and the
// inode change time it had when it was archived: a file put in its place
// with an earlier date (by mv, cp -p or an unpacked copy) holds other bytes
// all the same, and bytes rewritten with the size and the date put back
// (touch -r) or new permissions leave only the change time to tell. An
// entry that does not keep one (another writer's, or one read within the
// time step of its file's change on a disk that keeps whole seconds) is
// taken again once.
// Times are compared as exactly as the entry keeps them: to the part of a
// second where it holds one, else to the second, else as DOS dates, so
// that a date no entry can hold is not taken for a change at every update.
bool changed_since_archived(const archive::FileFacts& file, const archive::Entry& entry) {
    if (!S_ISDIR(file.mode) && file.size != entry.uncompressed_size) return true;
    if (entry.status_changed != file.status_changed) return true;
    if (!entry.mtime) return archive::dos_stamp_of(file.mtime).packed() != entry.stamp.packed();
    return file.mtime != *entry.mtime || file.mtime_ticks != entry.mtime_ticks.value_or(0);
}

size_t earlier_count(const archive::ZipReader* earlier) { return earlier ? earlier->entry_count() : 0; }

struct Plan {
    std::vector<archive::PlannedEntry> entries;
    size_t added = 0;
    size_t replaced = 0;
    size_t kept = 0;
    std::vector<reform::StaleEntry> dropped;   // earlier entries left out: what is gone would bar a new one's place
};

size_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// Names are compared by their hashes, and in full only where these agree:
// a set or a map of a million names would hold as much again as the names.
using NameHashes = std::vector<std::pair<size_t, size_t>>;   // a name's hash and its index, in order

// Two files never share an entry.
void refuse_shared_entries(const reform::GatheredFiles& files) {
    NameHashes hashes;
    hashes.reserve(files.count());
    for (size_t i = 0; i < files.count(); ++i) hashes.emplace_back(name_hash(files.entry_name(i)), i);
    std::sort(hashes.begin(), hashes.end());
    for (size_t k = 1; k < hashes.size(); ++k) {
        if (hashes[k].first != hashes[k - 1].first) continue;
        for (size_t j = k; j-- > 0 && hashes[j].first == hashes[k].first;) {
            size_t first = hashes[j].second;
            size_t second = hashes[k].second;
            std::string name = files.entry_name(second);
            if (files.entry_name(first) == name)
                throw Failure(files.shown(second) + " and " + files.shown(first) + " would share the entry " + name);
        }
    }
}

// The earlier entries by their names: of entries that share a name, the
// first.
class EarlierNames {
public:
    explicit EarlierNames(const archive::ZipReader* earlier) : earlier_(earlier) {
        hashes_.reserve(earlier_count(earlier));
        for (size_t i = 0; i < earlier_count(earlier); ++i) hashes_.emplace_back(name_hash(earlier->entry_name(i)), i);
        std::sort(hashes_.begin(), hashes_.end());
    }

    std::optional<size_t> find(const std::string& name) const {
        size_t hash = name_hash(name);
        for (auto at = std::lower_bound(hashes_.begin(), hashes_.end(), std::pair<size_t, size_t>{hash, 0});
             at != hashes_.end() && at->first == hash; ++at)
            if (earlier_->entry_name(at->second) == name) return at->second;
        return std::nullopt;
    }

    bool empty() const { return hashes_.empty(); }

private:
    const archive::ZipReader* earlier_;
    NameHashes hashes_;
};

// An update leaves out the earlier entries that a file found now bars, so
// that the archive restores the tree as it is; each is named.
void drop_stale_entries(Plan& plan, const archive::ZipReader& earlier, const reform::GatheredFiles& files) {
    plan.dropped = reform::stale_entries(earlier, files, plan.entries);
    // The earlier entries are the first places of the plan, in their order.
    size_t next = 0;
    size_t kept = 0;
    for (size_t place = 0; place < plan.entries.size(); ++place) {
        if (next < plan.dropped.size() && plan.dropped[next].earlier == place) {
            ++next;
            continue;
        }
        plan.entries[kept++] = plan.entries[place];
    }
    plan.entries.resize(kept);
    plan.kept -= plan.dropped.size();
}

void print_dropped(const Plan& plan, const archive::ZipReader* earlier, std::string_view heading) {
    for (const reform::StaleEntry& stale : plan.dropped)
        tool::print_line(std::string(heading) + std::string(earlier->entry_name(stale.earlier)) + ": " + stale.why);
}

// The earlier entries in their order, each kept or replaced in its place,
// then the new ones in the order they were found.
Plan make_plan(const archive::ZipReader* earlier, const reform::GatheredFiles& files, bool update) {
    refuse_shared_entries(files);
    Plan plan;
    size_t earlier_entries = earlier_count(earlier);
    // Room for every entry at once: a vector that grows by doubling holds
    // up to twice what a tree of a million files needs.
    plan.entries.reserve(earlier_entries + files.count());
    for (size_t i = 0; i < earlier_entries; ++i) plan.entries.push_back({archive::no_index, i});
    plan.kept = earlier_entries;
    EarlierNames names(earlier);
    for (size_t file = 0; file < files.count(); ++file) {
        std::optional<size_t> found = names.empty() ? std::nullopt : names.find(files.entry_name(file));
        if (!found) {
            plan.entries.push_back({file, archive::no_index});
            ++plan.added;
        } else if (!update || changed_since_archived(files.facts(file), earlier->entry(*found))) {
            plan.entries[*found].file = file;
            ++plan.replaced;
            --plan.kept;
        }
    }
    if (earlier) drop_stale_entries(plan, *earlier, files);
    return plan;
}

mode_t archive_mode(const dos::HostName& name) {
    struct stat st {};
    if (name.exists && ::stat(name.host_path.c_str(), &st) == 0) return st.st_mode & 07777;
    return host::new_file_mode();
}

// What the line of each entry written says of its data, a byte for each
// place of the plan, so that a million lines wait compactly for the archive
// to be in place: the compressed size in hundredths of the data (from which
// "deflated N%" follows), or that it was stored, or not written.
class WrittenLines {
public:
    explicit WrittenLines(size_t places) : shares_(places, not_written) {}

    void note(size_t place, const archive::Entry& entry) {
        if (entry.method == archive::method_deflated && entry.uncompressed_size > 0)
            shares_[place] = static_cast<uint8_t>(std::min<uint64_t>(entry.compressed_size * 100 / entry.uncompressed_size, max_share));
        else
            shares_[place] = stored;
    }

    void print(const Plan& plan, const reform::GatheredFiles& files) const {
        for (size_t place = 0; place < plan.entries.size(); ++place) {
            if (shares_[place] == not_written) continue;
            const archive::PlannedEntry& planned = plan.entries[place];
            std::string line = std::string(planned.replaces() ? "  replaced " : "  added ") + files.entry_name(planned.file);
            if (shares_[place] == stored) {
                line += " (stored)";
            } else {
                uint64_t saved = 100 - uint64_t{shares_[place]};
                line += " (deflated " + std::to_string(saved) + "%)";
            }
            tool::print_line(line);
        }
    }

private:
    static constexpr uint8_t max_share = 253;
    static constexpr uint8_t stored = 254;
    static constexpr uint8_t not_written = 255;
    std::vector<uint8_t> shares_;
};

struct EarlierArchive {
    std::optional<archive::ZipReader> reader;
    std::optional<std::pair<dev_t, ino_t>> identity;   // so that it is never archived into itself
};

// An archive whose entries are damaged is not built on: each is named, and
// the archive stays as it is.
void refuse_damaged(const archive::ZipReader& reader, const std::string& shown) {
    size_t damaged = 0;
    for (const archive::Entry& entry : reader.entries()) {
        if (entry.damage.empty()) continue;
        tool::print_failure("reform", reader.damage_text(entry));
        ++damaged;
    }
    if (damaged > 0)
        throw Failure(shown + " is damaged (" + std::to_string(damaged) + (damaged == 1 ? " entry" : " entries") +
                      "); it is left as it was");
}

// The archive as it stands; one that is read-only, like any DOS file, is
// never written.
EarlierArchive open_earlier(const ArchivePlace& place, const std::string& shown) {
    EarlierArchive earlier;
    if (!place.reachable || !place.name.exists) return earlier;
    struct stat st {};
    if (::stat(place.name.host_path.c_str(), &st) != 0) tool::fail_with_errno("cannot read " + shown, errno);
    if (S_ISDIR(st.st_mode)) throw Failure(shown + " is a directory, not an archive");
    if (!S_ISREG(st.st_mode))
        throw Failure(shown + " is not a regular file (a FIFO, device or socket); it is neither read nor replaced");
    if (!(st.st_mode & S_IWUSR)) throw Failure(shown + " is read-only");
    earlier.identity = {st.st_dev, st.st_ino};
    earlier.reader.emplace(place.name.host_path, shown);
    refuse_damaged(*earlier.reader, shown);
    return earlier;
}

// The archive's place, named once its writer's lock is held, so that what
// another writer put there meanwhile is read; without a lock while the
// directory it lies in is missing.
struct LockedPlace {
    ArchivePlace place;
    std::optional<host::WriterLock> lock;
};

LockedPlace lock_archive(const std::string& given) {
    ArchivePlace place = locate_archive(given);
    if (!place.reachable) return {place, std::nullopt};
    host::WriterLock lock = dos_glue::lock_as_writer(place.name, [&] {
        if (::isatty(2) == 1) tool::print_failure("reform", "waiting for another run that writes beside " + place.name.dos_path);
    });
    return {locate_archive(given), std::move(lock)};
}

// What a run reads before it writes: the earlier archive and the files the
// pattern names.
struct Sources {
    std::string shown;   // the archive in messages
    EarlierArchive earlier;
    reform::GatherRequest request;
    reform::Gathered gathered;

    const archive::ZipReader* reader() const { return earlier.reader ? &*earlier.reader : nullptr; }
    bool to_write() const {
        return gathered.directory_found && !gathered.files.empty() && gathered.unreadable.empty();
    }
};

// An archive in a store names the directory it holds without regard to
// letter case, as its place spells it. Where that name fits two directories
// of the host and spells neither exactly, the archive cannot tell which one
// it holds: archiving either into it would mix them, or keep one's files out
// as up to date, so nothing goes in.
void refuse_twin_base(const Options& options, const ArchivePlace& place) {
    std::optional<std::string> base =
        place.reachable ? reform::spelled_store_base(place.name) : reform::spelled_store_base(options.archive);
    if (!base) return;
    const std::string shown = place.reachable ? place.name.dos_path : options.archive;
    if (std::optional<std::string> twins = dos_glue::twins_on_the_way(*base))
        throw Failure(*twins + " names directories that differ in letter case alone; the archive " + shown +
                      " cannot tell them apart, and nothing is archived into it");
    auto held = dos::resolve(*base);
    std::optional<dos::HostName> from = reform::pattern_directory(options.pattern);
    if (!held.ok() || !held.value.exists || !from || !dos_glue::dos_name_lies_in(from->dos_path, *base)) return;
    if (!dos_glue::lies_in_host_directory(from->host_path, held.value.host_path))
        throw Failure("the files of " + options.pattern + " lie in another directory than " + *base +
                      ", whose files the archive " + shown + " holds and whose name differs in letter case" +
                      " alone; nothing is archived into it");
}

Sources read_sources(const Options& options, const ArchivePlace& place) {
    refuse_twin_base(options, place);
    Sources sources;
    sources.shown = place.reachable ? place.name.dos_path : options.archive;
    sources.earlier = open_earlier(place, sources.shown);
    // Leftovers of killed runs go before the tree is read, so that none is taken for a file of it.
    if (place.reachable && !options.dry_run) host::remove_stale_temporaries_of(place.name.host_path, "reform");
    std::string recorded = sources.reader() ? recorded_base(sources.reader()->comment()) : std::string();
    sources.request = {options.pattern, options.recurse, options.paths,
                       base_for_names(reform::store_base(options.archive), recorded, sources.shown, options.paths),
                       sources.earlier.identity};
    sources.gathered = reform::gather_files(sources.request);
    return sources;
}

// The plan's counts once the files gone before they were read are left
// out: a new entry is not added, an earlier one is kept.
void count_gone(Plan& plan, const std::vector<size_t>& gone) {
    for (size_t index : gone) {
        if (plan.entries[index].replaces()) {
            --plan.replaced;
            ++plan.kept;
        } else {
            --plan.added;
        }
    }
}

// Names each thing that could not be read or archived, then fails: the
// earlier archive stays as it was.
[[noreturn]] void fail_unreadable(const std::vector<std::string>& lines, const std::string& shown) {
    for (const std::string& line : lines) tool::print_failure("reform", line);
    throw Failure(std::to_string(lines.size()) + (lines.size() == 1 ? " name" : " names") +
                  " could not be archived; " + shown + " is left as it was");
}

// The new archive opened anew: a file system that keeps what was written
// in its cache reads a file opened again from where it put it. One without
// a name yet is opened by its name in /proc, or, on a host without /proc
// (a chroot), where it is written all the same, through a second
// descriptor of its own.
host::File opened_afresh(host::AtomicOutput& output, const std::string& new_one) {
    const std::string path = output.temp_path();
    if (!path.empty()) return host::File::open_read(path, new_one);
    const int written = output.file().fd();
    int fd = ::open(("/proc/self/fd/" + std::to_string(written)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = ::fcntl(written, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) tool::fail_with_errno("cannot read " + new_one, errno);
    return host::File(fd, new_one);
}

// The new archive as a reader opening it afresh finds it, before it takes
// the earlier one's name: a file system that put some of its bytes at
// other places (FAT through FUSE does, once a header written before is
// filled in) would otherwise leave a damaged archive in place of a sound
// one, and the run would say it was written. Its directory and every local
// header are read again, a batch of entries at a time, no entry's data.
void check_as_read_back(host::AtomicOutput& output, const std::string& shown, std::size_t entries) {
    const std::string new_one = "the new " + shown;
    std::string damage;
    try {
        uint64_t found = archive::ZipReader::check_layout(opened_afresh(output, new_one), new_one);
        if (found != entries) damage = new_one + " holds " + std::to_string(found) + " entries of " + std::to_string(entries);
    } catch (const tool::Failure& failure) {
        damage = failure.what();
    }
    if (!damage.empty()) throw Failure(damage + ", as read back from the disk; " + shown + " is left as it was");
}

uint64_t total_bytes(const Plan& plan, const reform::GatheredFiles& files, const archive::ZipReader* earlier) {
    uint64_t total = 0;
    for (const archive::PlannedEntry& planned : plan.entries)
        total += planned.is_new() ? files.facts(planned.file).size : earlier->uncompressed_size(planned.earlier);
    return total;
}

// A new archive is reached through directories that this run or its
// caller may have just made: each on its way is written out, up to the
// drive's root, so that a crash finds the archive wherever it said it put
// it. An earlier archive's way was written out when it was made. A
// directory that the user may not read is no one's that this user just
// made (a drive's root of another owner, say), and cannot be written out.
void write_out_the_way_to(const dos::HostName& archive) {
    size_t levels = dos_glue::dos_path_parts(archive.dos_path).size();
    std::string directory = host::host_parent(archive.host_path);
    for (size_t level = 1; level < levels; ++level) {
        directory = host::host_parent(directory);
        if (auto way = host::Directory::open_if_readable(directory, "cannot write " + archive.dos_path))
            way->sync(archive.dos_path);
    }
}

// Writes the planned archive in place of the earlier one; what the lines
// that tell what was added and replaced say, once it is whole. Nothing is
// put in place when a file could not be read, or when every file was gone
// and there is no earlier archive.
WrittenLines write_archive(const dos::HostName& target, Plan& plan, const reform::GatheredFiles& files,
                           const archive::ZipReader* earlier, const std::string& comment, bool fastest) {
    WrittenLines lines(plan.entries.size());
    host::AtomicOutput output(target.host_path, target.dos_path, "reform", archive_mode(target));
    tool::Progress progress("reform", plan.entries.size(), total_bytes(plan, files, earlier));
    archive::BuildSettings settings;
    settings.level = fastest ? 1 : 6;
    settings.progress = &progress;
    archive::BuildFiles build_files{files, earlier, output.file(),
                                    archive::make_directory_spool(target.host_path, "reform", target.dos_path)};
    archive::BuildReport report =
        archive::build_archive(plan.entries, std::move(build_files), comment, settings,
                               [&](size_t place, const archive::Entry& entry) { lines.note(place, entry); });
    progress.finish();
    for (size_t index : report.gone)
        tool::print_failure("reform", "skipped " + files.shown(plan.entries[index].file) + ": " +
                                             dos_glue::skip_reason_text(dos_glue::SkipReason::vanished));
    for (size_t index : report.changing)
        tool::print_failure("reform", files.shown(plan.entries[index].file) +
                                          " changed each time it was read: its entry holds it as last read, and the "
                                          "next backup takes it again");
    if (!report.unreadable.empty()) fail_unreadable(report.unreadable, target.dos_path);
    count_gone(plan, report.gone);
    if (!earlier && plan.added == 0) return WrittenLines(0);
    check_as_read_back(output, target.dos_path, plan.added + plan.replaced + plan.kept);
    output.commit();
    if (!earlier) write_out_the_way_to(target);
    return lines;
}

int run_reform(const std::vector<std::string>& words) {
    Options options = parse_options(words);
    LockedPlace locked = lock_archive(options.archive);
    Sources sources = read_sources(options, locked.place);
    if (!locked.lock && sources.to_write() && !options.dry_run) {
        // The archive's directory is made now that there is something to
        // put there; another writer may have made it, and the archive, since.
        prepare_archive_directory(locked.place);
        locked = lock_archive(options.archive);
        if (locked.place.name.exists) sources = read_sources(options, locked.place);
    }
    const ArchivePlace& place = locked.place;
    const archive::ZipReader* reader = sources.reader();
    const std::string& shown = sources.shown;
    const reform::Gathered& gathered = sources.gathered;

    for (const std::string& note : gathered.notes) tool::print_failure("reform", note);
    if (!gathered.unreadable.empty()) fail_unreadable(gathered.unreadable, shown);
    if (!gathered.directory_found || gathered.files.empty()) {
        std::string line = "reform: nothing matches " + options.pattern;
        if (!gathered.directory_found) line += ": there is no directory " + gathered.directory;
        tool::print_line(line);
        return 0;
    }

    std::string base = sources.request.base.empty() ? gathered.directory : sources.request.base;
    std::string comment = comment_with_base(reader ? reader->comment() : std::string(), base);
    Plan plan = make_plan(reader, gathered.files, options.update);
    if (reader && plan.added + plan.replaced + plan.dropped.size() == 0 && comment == reader->comment()) {
        tool::print_line("reform: " + shown + " is up to date (" + std::to_string(plan.kept) + " entries)");
        return 0;
    }

    if (options.dry_run) {
        print_dropped(plan, reader, "  would drop ");
        reform::print_dry_run(plan.entries, gathered.files,
                              {shown, reader != nullptr, !reader || comment != reader->comment(), plan.added, plan.replaced, plan.kept});
        return 0;
    }
    dos::HostName target = prepare_archive_directory(place);
    WrittenLines lines = write_archive(target, plan, gathered.files, reader, comment, options.fastest);
    if (!reader && plan.added == 0) {
        tool::print_line("reform: nothing matches " + options.pattern + ": every file it named is gone");
        return 0;
    }
    lines.print(plan, gathered.files);
    print_dropped(plan, reader, "  dropped ");
    tool::print_line("reform: " + target.dos_path + ": " + reform::counts_text(plan.added, plan.replaced, plan.kept));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (dos::answer_help_or_version(argc, argv,
                                    "usage: reform [-u] [-es] [-r] [-p] [-n] ARCHIVE PATTERN\n"
                                    "Creates or updates the ZIP archive ARCHIVE from the files that the DOS\n"
                                    "pattern PATTERN names (C:\\DATA\\*.DOC).\n"
                                    "  -u   add only the files that are missing or changed since their entry\n"
                                    "  -es  the fastest compression\n"
                                    "  -r   the files of the subdirectories too\n"
                                    "  -p   store each name with its path below the pattern's directory\n"
                                    "  -n   say what the run would add, replace and keep, and write nothing\n"
                                    "See reform(1).\n"))
        return 0;
    dos::start_program(argc, argv, dos::StartKind::tool);
    std::vector<std::string> words(argv + 1, argv + argc);
    dos::terminate(static_cast<uint8_t>(dos_glue::run_tool("reform", [&] { return run_reform(words); })));
}
