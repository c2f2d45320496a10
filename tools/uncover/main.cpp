// uncover [-d] [-o] ARCHIVE TARGET
// uncover -t ARCHIVE
// uncover -c ARCHIVE DIR
//
// Restores the files of the ZIP archive ARCHIVE into the DOS directory
// TARGET, which it creates (with the directories above it) when missing;
// "C:\NEW\" is the directory C:\NEW.
//   -d   recreate the stored directories below TARGET, those of directory
//        entries (empty ones) included; without it every file lands
//        directly in TARGET
//   -o   overwrite existing files; without it they are kept and named
// ARCHIVE is also found as ARCHIVE + ".zip" when ARCHIVE itself is missing
// or is a directory. Restored files keep their date and time: the
// extended timestamp when the entry has one, else its DOS date and time as
// local time. A directory entry's date and permissions are given to its
// directory once the files inside are in place, when the restore made it or
// -o is given.
//
// Entry names are host names below TARGET: "/" separates directories, and
// every other byte (":" and "\" too) belongs to the name. Nothing is
// written outside TARGET: an entry whose name is absolute or climbs out
// with "..", a symbolic link, and one whose way passes a link in the
// target, is refused and named, and the others are restored. Each
// directory below TARGET is opened from the one above it and never
// through a link, and each file made relative to its open directory, so
// that a directory swapped for a link while the restore runs leads nothing
// outside TARGET either. Each file is
// written under a temporary name beside its place and put in place once
// its CRC checks out, so a damaged entry is named and leaves no half file
// behind, and the other files are restored. Files are restored on all CPUs
// at once, and the outcome is the same as one after another.
//
// Names that differ only in letter case are two files, each restored under
// its own name. Where the file system ignores case, the spellings of one
// directory go into the one directory there, as on DOS, but a file never
// lands on another of its name in another spelling. A name that was there
// before is found as DOS finds it, without regard to case, by a restored
// name that it does not equal exactly, as long as the archive holds no
// entry of its exact name and no other restored name took it first; two
// entries never land on one file.
// A read-only file is never replaced; one that is the same as its entry
// (bytes, date, read-only) is kept as restored. Prints each file restored
// or kept on standard output, in the order of the entries; exit code 0, or
// 1 when anything was refused or failed, each reason on standard error.
// Long work shows how far it has come on standard error, when that is a
// terminal.
//
// -t tests the archive instead, and -c compares it with the directory DIR
// (archive_test.h, compare.h); neither writes anything. Their exit codes:
// 0 whole or the same, 1 damaged or different, 2 when the check could not
// be made (a wrong command line too).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_rules.h"
#include "platform/help_version.h"
#include "platform/machine.h"
#include "tools/archive/archive_builder.h"
#include "tools/archive/entry_path.h"
#include "tools/archive/zip_reader.h"
#include "tools/common/failure.h"
#include "tools/common/progress.h"
#include "tools/common/tool_output.h"
#include "tools/dos_glue/command_words.h"
#include "tools/dos_glue/dos_disk.h"
#include "tools/dos_glue/dos_names.h"
#include "tools/host_files/host_file.h"
#include "tools/uncover/archive_test.h"
#include "tools/uncover/compare.h"
#include "tools/uncover/host_names.h"
#include "tools/uncover/interruption.h"
#include "tools/uncover/open_directory.h"
#include "tools/uncover/restore_pool.h"
#include "tools/uncover/restored_file.h"
#include "tools/uncover/spelled_names.h"

namespace {

using tool::Failure;

enum class Mode { restore, test, compare };

struct Options {
    Mode mode = Mode::restore;
    bool directories = false;
    bool overwrite = false;
    std::string archive;
    std::string target;
};

constexpr const char* usage = "usage: uncover [-d] [-o] ARCHIVE TARGET, uncover -t ARCHIVE or uncover -c ARCHIVE DIR";

Options parse_options(const std::vector<std::string>& words) {
    const dos_glue::CommandWords command = dos_glue::split_command_words(words, {"-D", "-O", "-T", "-C"}, 1, 2, usage);
    Options options;
    options.directories = command.has("-D");
    options.overwrite = command.has("-O");
    bool test = command.has("-T");
    bool compare = command.has("-C");
    options.mode = test ? Mode::test : compare ? Mode::compare : Mode::restore;
    // A check takes no other option; -t names the archive alone.
    bool restore_options = options.directories || options.overwrite;
    if ((test && compare) || ((test || compare) && restore_options) || command.names.size() != (test ? 1u : 2u))
        throw Failure(usage);
    options.archive = command.names[0];
    if (!test) options.target = command.names[1];
    return options;
}

// Whether the options ask for a check (-t, -c), whose failures, a wrong
// command line among them, end with their own exit code.
bool asks_for_check(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (word.empty() || word[0] != '-') return false;
        std::string option = dos::upper_case(word);
        if (option == "-T" || option == "-C") return true;
    }
    return false;
}

// What a name found as the archive is: a FIFO, device or socket is never
// opened, as reading one could wait for ever.
enum class ArchiveKind { archive, directory, special, nothing };

ArchiveKind what_is(const dos::HostName& name) {
    struct stat st {};
    if (!name.exists || ::stat(name.host_path.c_str(), &st) != 0) return ArchiveKind::nothing;
    if (S_ISREG(st.st_mode)) return ArchiveKind::archive;
    return S_ISDIR(st.st_mode) ? ArchiveKind::directory : ArchiveKind::special;
}

dos::HostName find_archive(const std::string& given) {
    bool has_zip = given.size() >= 4 && dos::upper_case(given.substr(given.size() - 4)) == ".ZIP";
    std::vector<std::string> names{given};
    if (!has_zip) names.push_back(given + ".zip");
    for (const std::string& name : names) {
        auto resolved = dos::resolve(name);
        if (resolved.error == dos::Error::invalid_drive) throw Failure(dos_glue::resolve_failure_text(given, resolved.error));
        if (!resolved.ok()) continue;
        ArchiveKind found = what_is(resolved.value);
        if (found == ArchiveKind::archive) return resolved.value;
        if (found == ArchiveKind::special)
            throw Failure(resolved.value.dos_path + " is a FIFO, a device or a socket, not an archive; it was not read");
    }
    throw Failure("cannot find the archive " + given + (has_zip ? "" : " (nor " + given + ".zip)"));
}

// The permissions an entry keeps: none for one made where there are none,
// or by an archiver that kept no mode. A mode that names the file's type
// is the file's own even without any permission (chmod 000): such a file
// must not come back readable to all.
std::optional<mode_t> kept_permissions(const archive::Entry& entry) {
    uint32_t mode = entry.unix_mode();
    if ((mode & 0777) == 0 && (mode & S_IFMT) == 0) return std::nullopt;
    return static_cast<mode_t>(mode & 0777);
}

mode_t restored_mode(const archive::Entry& entry) {
    if (std::optional<mode_t> kept = kept_permissions(entry)) return *kept;
    mode_t mode = host::new_file_mode();
    if (entry.external_attributes & archive::dos_attr_read_only) mode &= static_cast<mode_t>(~0222);
    return mode;
}

// The permissions a directory entry keeps; none for an entry made where
// there are none (then the directory keeps those it was made with).
std::optional<mode_t> directory_mode(const archive::Entry& entry) { return kept_permissions(entry); }

// The first `depth` parts (all of them by default) as messages show a path.
std::string shown_path(const std::vector<std::string>& parts, size_t depth = SIZE_MAX) {
    std::string shown;
    for (size_t i = 0; i < std::min(depth, parts.size()); ++i) {
        if (!shown.empty()) shown += '\\';
        shown += tool::shown_name(parts[i]);
    }
    return shown;
}

using uncover::parts_key;

// Where below the target the entry goes, or why it is refused. Without -d
// a file goes into the target itself and a directory entry makes nothing.
archive::EntryPath destination(const archive::Entry& entry, const Options& options) {
    archive::EntryPath path = archive::entry_path(entry.name, entry.version_made_by);
    if (!path.refusal.empty()) return path;
    uint32_t type = entry.unix_mode() & S_IFMT;
    if (type == S_IFLNK)
        path.refusal = "it is a symbolic link";
    else if (!entry.is_directory() && type != 0 && type != S_IFREG)
        path.refusal = "it is not a regular file";
    else if (!options.directories && entry.is_directory())
        path.parts.clear();
    else if (!options.directories)
        path.parts.erase(path.parts.begin(), path.parts.end() - 1);
    return path;
}

// "C:\MONDATA\" is the directory C:\MONDATA, as a new-name restore hands
// it over; a root keeps its backslash.
std::string without_closing_backslash(std::string name) {
    auto is_root = [](const std::string& n) { return n.size() == 1 || (n.size() == 3 && n[1] == ':'); };
    while (name.size() > 1 && (name.back() == '\\' || name.back() == '/') && !is_root(name)) name.pop_back();
    return name;
}

// Every directory that a file is being restored into is held open, and so
// is every displaced file kept for rewriting: the process may hold as many
// descriptors as the system lets it.
void allow_open_descriptors() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Goes through the entries in order and decides for each what becomes of
// it: refused, kept, a directory made, or a file to restore, which the pool
// writes while the next entries are looked at. What happens to each entry
// is printed in the order of the entries. An entry whose file, or a
// directory on whose way, another entry is still being restored to waits
// for that one, so that entries of one name end as they would one by one.
class Restorer {
public:
    Restorer(const archive::ZipReader& reader, uncover::Step target, const Options& options,
             uncover::Interruption& interruption)
        : reader_(reader), target_(std::move(target.directory)), options_(options), interruption_(interruption),
          unprinted_limit_(unprinted_limit()), recent_limit_(recent_limit()),
          pool_(reader, std::min<unsigned>(archive::available_cpus(), static_cast<unsigned>(std::max<size_t>(reader.entries().size(), 1))),
                unprinted_limit_ + recent_limit_),
          progress_("uncover", file_count(reader), file_bytes(reader)), stdout_is_terminal_(::isatty(1) == 1) {
        if (target.permissions_before) {
            unlocked_.insert(target_->host_path());
            give_back_at_the_end(*target_, {}, 0, *target.permissions_before);
        } else if (!uncover::searchable(*target_)) {
            open_for_writing(*target_, {}, 0);
        }
    }

    bool restore_all() {
        learn_spellings();
        for (const archive::Entry& entry : reader_.entries()) {
            if (interrupted()) break;
            of_a_file_ = !entry.is_directory();
            try {
                restore(entry);
            } catch (const Failure& failure) {
                // A directory on its way that cannot be made or listed fails
                // every entry going there: each is named.
                report("cannot restore " + tool::shown_name(entry.name) + ": " + failure.what());
            }
            print_finished(unprinted_limit_);
        }
        print_finished(0);
        for (std::string& failure : pool_.finish()) print_late_failure(std::move(failure));
        if (interrupted()) {
            progress_.clear();
            tool::print_failure("uncover", "interrupted: the files shown as restored are in place, and no other was restored");
            finish_directories(false);
            return false;
        }
        finish_directories(true);
        progress_.finish();
        return ok_;
    }

private:
    // Outcomes waiting to be printed may be this many ahead of the first,
    // and each may hold its directory open: they take at most a quarter of
    // the descriptors the process may hold, the rest left to the pool.
    static size_t unprinted_limit() { return std::clamp<size_t>(host::descriptor_limit() / 4, 4, 4096); }
    // Directories kept open for the entries to come: a sixteenth of the
    // descriptors.
    static size_t recent_limit() { return std::clamp<size_t>(host::descriptor_limit() / 16, 2, 64); }
    static constexpr std::chrono::milliseconds progress_interval{250};

    struct Outcome {
        std::string line;        // for standard output
        std::string failure;     // for standard error
        std::optional<size_t> job;
        std::string shown;
        uint64_t bytes_left = 0;   // of an entry not restored, for the progress line
        bool of_a_file = true;
    };

    // What a directory is given once the files are in: its entry's date and
    // permissions, or those it had before the restore opened it for writing.
    struct DirectoryLooks {
        std::optional<struct timespec> mtime;   // none for a directory of no entry's
        std::optional<mode_t> mode;             // none where the entry keeps no permissions
        std::vector<std::string> parts;         // below the target
    };

    static uint64_t file_count(const archive::ZipReader& reader) {
        return static_cast<uint64_t>(std::count_if(reader.entries().begin(), reader.entries().end(),
                                                   [](const archive::Entry& e) { return !e.is_directory(); }));
    }
    static uint64_t file_bytes(const archive::ZipReader& reader) {
        uint64_t total = 0;
        for (const archive::Entry& entry : reader.entries())
            if (!entry.is_directory()) total += entry.uncompressed_size;
        return total;
    }

    void report(const std::string& reason) { outcomes_.push_back({{}, reason, std::nullopt, {}, 0, of_a_file_}); }

    void refuse(const archive::Entry& entry, const std::string& why) {
        report("refused the entry " + tool::shown_name(entry.name) + ": " + why + "; nothing of it was written");
    }

    // Prints the outcomes at the front that are done, until no more than
    // `limit` are left waiting.
    void print_finished(size_t limit) {
        while (!outcomes_.empty()) {
            Outcome& front = outcomes_.front();
            bool must_wait = outcomes_.size() > limit;
            while (front.job && !pool_.finished(*front.job, must_wait ? progress_interval : std::chrono::milliseconds(0))) {
                show_progress(0, 0);
                if (!must_wait) return;
            }
            print(front);
            if (front.job) forget_printed(*front.job);
            outcomes_.pop_front();
        }
        show_progress(0, 0);
    }

    // Whether an ending signal has come; the files being written then stop.
    bool interrupted() {
        if (!interruption_.check()) return false;
        pool_.stop_writing();
        return true;
    }

    void print(Outcome& outcome) {
        // A file that an interruption stopped is not named: its place is as it was.
        if (outcome.job && pool_.interrupted(*outcome.job)) return;
        if (outcome.job) {
            const std::string& failure = pool_.failure(*outcome.job);
            if (!failure.empty())
                outcome.failure = failure;
            else if (pool_.found_in_place(*outcome.job))
                outcome.line = "  kept " + outcome.shown + ": it is read-only and the same as in the archive";
            else
                outcome.line = "  restored " + outcome.shown;
        }
        if (!outcome.line.empty()) {
            if (stdout_is_terminal_) progress_.clear();
            tool::print(outcome.line + "\n");
        }
        if (!outcome.failure.empty()) {
            progress_.clear();
            tool::print_failure("uncover", outcome.failure);
            ok_ = false;
        }
        show_progress(outcome.of_a_file ? 1 : 0, outcome.bytes_left);
    }

    void show_progress(uint64_t files_done, uint64_t bytes_skipped) {
        interrupted();
        uint64_t written = pool_.bytes_done();
        progress_.advance(files_done, written - bytes_written_ + bytes_skipped);
        bytes_written_ = written;
    }

    struct Restoring {
        size_t job;
        bool replaces;           // a file was there before
        std::string directory;   // host path
        std::string name;
    };

    // Waits for a file still being restored to `name` in `dir`; one that
    // failed leaves no name behind, unless it was to replace a file, which
    // then stays.
    void settle(const host::Directory& dir, const std::string& name) {
        auto pending = restoring_.find(dir.path_of(name));
        if (pending == restoring_.end()) return;
        Restoring restoring = std::move(pending->second);
        restoring_.erase(pending);
        while (!pool_.finished(restoring.job, progress_interval)) show_progress(0, 0);
        forget_name_of_failed(restoring);
    }

    void forget_name_of_failed(const Restoring& restoring) {
        if (!pool_.failure(restoring.job).empty() && !restoring.replaces) names_.remove(restoring.directory, restoring.name);
    }

    // A job whose outcome is printed is settled, and the pool forgets it
    // and every one before it: what a restore keeps of its files is
    // bounded by those not yet printed.
    void forget_printed(size_t job) {
        while (!restoring_order_.empty() && restoring_order_.front().first <= job) {
            auto pending = restoring_.find(restoring_order_.front().second);
            if (pending != restoring_.end() && pending->second.job == restoring_order_.front().first) {
                forget_name_of_failed(pending->second);
                restoring_.erase(pending);
            }
            restoring_order_.pop_front();
        }
        pool_.release_through(job);
    }

    // The host name in `dir` that the part `name` of the archive's
    // directory `key` lands on, and what is there once every file being
    // restored to it is in place.
    struct Place {
        std::string name;
        std::optional<uncover::HostNames::Found> existing;
    };
    Place place(const host::Directory& dir, const std::string& key, const std::string& name) {
        Place place;
        place.name = names_.place(dir, name, [&](const std::string& other) { return spelled_.contains(key + other + "/"); });
        settle(dir, place.name);
        place.existing = names_.find_exact(dir, place.name);
        return place;
    }

    // Every part of every entry that is restored, by parts_key: a name that
    // the archive spells exactly is never taken by another name that
    // differs from it only in letter case. What the entry before spells
    // the same way is added once for both.
    void learn_spellings() {
        std::vector<std::string> before;
        for (size_t i = 0; i < reader_.entry_count(); ++i) {
            archive::EntryPath path = destination(reader_.entry(i), options_);
            if (!path.refusal.empty()) continue;
            spelled_.add_parts(path.parts, before, static_cast<uint32_t>(i));
            before = std::move(path.parts);
        }
        spelled_.seal();
    }

    std::string spelling(uint32_t entry, uint16_t depth) const {
        return parts_key(destination(reader_.entry(entry), options_).parts, depth);
    }

    void restore(const archive::Entry& entry) {
        // Nothing of a damaged entry is made, not even a directory on its way.
        if (!entry.damage.empty()) return report(reader_.damage_text(entry));
        archive::EntryPath path = destination(entry, options_);
        if (!path.refusal.empty()) return refuse(entry, path.refusal);
        if (entry.is_directory()) {
            if (path.parts.empty()) return;
            if (uncover::Directory directory = directory_for(entry, path.parts, path.parts.size()))
                if (options_.overwrite || made_.contains(directory->host_path())) {
                    DirectoryLooks& looks = looks_of(*directory, path.parts);
                    looks.mtime = entry.modification_timespec();
                    if (std::optional<mode_t> mode = directory_mode(entry)) looks.mode = mode;
                }
            return;
        }

        uncover::Directory directory = directory_for(entry, path.parts, path.parts.size() - 1);
        if (!directory) return;
        open_for_writing(*directory, path.parts, path.parts.size() - 1);
        clear_leftovers(*directory);
        std::string shown = shown_path(path.parts);
        std::string key = parts_key(path.parts, path.parts.size() - 1);
        if (restored_by_another_spelling(*directory, key, path.parts.back())) return refuse_case_twin(entry, shown);
        // Of entries restored to one file (a second entry of one name, "./A"
        // beside "A"), the last is restored with -d -o, as a writer that
        // appends means it; the others are lost, and that is named. Without
        // -o, or without -d, the first keeps the file and the later is named.
        bool over_another = restored_here(*directory, path.parts.back());
        if (over_another && !(options_.directories && options_.overwrite))
            return report("cannot restore " + tool::shown_name(entry.name) + ": another entry of the archive is " +
                          "restored to " + shown + (options_.directories ? "" : " (-d keeps the entries' directories apart)"));
        if (over_another)
            report("an earlier entry of the archive is restored to " + shown + " too; the later " +
                   tool::shown_name(entry.name) + " is restored over it");
        Place found = place(*directory, key, path.parts.back());
        if (restored_by_another_spelling(*directory, key, found.name)) return refuse_case_twin(entry, shown);
        bool replaces = false;
        if (found.existing) {
            if (is_directory(*directory, *found.existing))
                return report("cannot restore " + tool::shown_name(entry.name) + ": " + shown + " is a directory");
            if (!options_.overwrite) {
                outcomes_.push_back({"  kept " + shown + ": it exists (-o overwrites)", {}, std::nullopt, {},
                                     entry.uncompressed_size, true});
                return;
            }
            // The job refuses a read-only file (examining each file here
            // would hold up every other).
            replaces = true;
        }
        size_t job = pool_.submit({entry, {directory, found.name}, shown, restored_mode(entry), entry.modification_timespec(), replaces});
        std::string restoring_key = directory->path_of(found.name);
        restoring_[restoring_key] = {job, replaces, directory->host_path(), found.name};
        restoring_order_.emplace_back(job, std::move(restoring_key));
        names_.add(*directory, found.name, uncover::NameKind::file);
        note_spelling_of_file(*directory, key, found.name);
        outcomes_.push_back({{}, {}, job, shown, 0, true});
    }

    void refuse_case_twin(const archive::Entry& entry, const std::string& shown) {
        report("cannot restore " + tool::shown_name(entry.name) + ": the target holds another entry under the name " + shown +
               " (a name that differs only in letter case, where the file system ignores case)");
    }

    // Whether a file restored in this run already lands on that name: the
    // entries of two directories, put into one, would land on one file.
    bool restored_here(const host::Directory& dir, const std::string& name) {
        std::optional<uncover::HostNames::Found> known = names_.find_exact(dir, name);
        return known && known->kind == uncover::NameKind::file && !known->taken_by.empty();
    }

    static bool is_directory(const host::Directory& dir, const uncover::HostNames::Found& found) {
        if (found.kind != uncover::NameKind::unknown) return found.kind == uncover::NameKind::directory;
        return is_directory_there(dir, found.name);
    }

    // A run killed while it wrote into `dir` left its temporary files (and
    // files it swapped out) there; they go before the first file is
    // written into it.
    void clear_leftovers(const host::Directory& dir) {
        if (!cleared_.insert(dir.host_path()).second) return;
        if (!names_.any_hidden(dir, uncover::is_hidden_name)) return;
        for (const std::string& name : uncover::remove_leftovers(dir)) names_.remove(dir.host_path(), name);
    }

    // The open directory of the first `depth` parts below the target, made
    // where missing; null when the entry cannot go there, which is named.
    uncover::Directory directory_for(const archive::Entry& entry, const std::vector<std::string>& parts, size_t depth) {
        Reached reached = reach(parts, depth, true);
        if (reached.directory) return reached.directory;
        if (reached.error == ELOOP)
            refuse(entry, reached.barrier + " in the target is a symbolic link");
        else if (reached.error == ENOTDIR)
            report("cannot restore " + tool::shown_name(entry.name) + ": " + reached.barrier + " is a file, not a directory");
        else if (reached.error == EEXIST)
            report("cannot restore " + tool::shown_name(entry.name) + ": the target holds another entry under the name " +
                   reached.barrier + " (a name that differs only in letter case, where the file system ignores case)");
        else
            report("cannot restore " + tool::shown_name(entry.name) + ": " + reached.barrier + ": " +
                   tool::errno_text(reached.error));
        return nullptr;
    }

    // The way to a directory below the target, or the step that bars it
    // (see uncover::open_below for `error`; EEXIST for a name the file
    // system takes for another entry's).
    struct Reached {
        uncover::Directory directory;
        std::string barrier;
        int error = 0;
    };

    // Opens the directory of the first `depth` parts, each step from the
    // one before and never through a link, so that a link put on the way
    // at any moment leads nowhere. A directory opened before is used again
    // while it is open, else opened afresh the same way; with `make`, a
    // directory not yet known is made where missing.
    Reached reach(const std::vector<std::string>& parts, size_t depth, bool make) {
        if (depth == 0) return {target_, {}, 0};
        std::string key = parts_key(parts, depth);
        auto known = directories_.find(key);
        if (known != directories_.end())
            if (uncover::Directory open = known->second.open.lock()) return {kept_open(std::move(open)), {}, 0};
        std::string name = known != directories_.end() ? known->second.name : std::string();
        Reached parent = reach(parts, depth - 1, make);
        if (!parent.directory) return parent;
        std::string shown = shown_path(parts, depth);
        bool made = false;
        if (name.empty()) {
            if (!make) return {nullptr, shown, ENOENT};
            Place found = place(*parent.directory, parts_key(parts, depth - 1), parts[depth - 1]);
            name = found.name;
            if (!found.existing) {
                open_for_writing(*parent.directory, parts, depth - 1);
                made = uncover::make_directory(*parent.directory, name, shown);
                // A file system that ignores letter case takes a directory
                // for every spelling of its name, as DOS does: the entries
                // of another spelling go into the one that is there, as long
                // as it is a directory.
                if (!made) {
                    std::optional<std::string> listed = uncover::listed_spelling(*parent.directory, name);
                    if (!listed) return {nullptr, shown, EEXIST};
                    if (*listed != name && !is_directory_there(*parent.directory, *listed)) return {nullptr, shown, EEXIST};
                    name = *listed;
                }
                names_.add(*parent.directory, name, made ? uncover::NameKind::directory : uncover::NameKind::unknown);
            }
        }
        uncover::Step step = uncover::open_below(*parent.directory, name);
        if (step.error == EACCES) step = open_locked(*parent.directory, name, parts, depth);
        if (!step.directory) return {nullptr, shown, step.error};
        if (!uncover::searchable(*step.directory)) open_for_writing(*step.directory, parts, depth);
        if (made) made_.insert(step.directory->host_path());
        note_spelling_of_directory(*step.directory, key);
        directories_[key] = {name, step.directory};
        return {kept_open(std::move(step.directory)), {}, 0};
    }

    static bool is_directory_there(const host::Directory& parent, const std::string& name) {
        auto there = host::examine({parent, name});
        return there && S_ISDIR(there->st_mode);
    }

    // A directory reached by the key of another spelling than the first,
    // at any depth (the "sub" below "Proj" is the "sub" below "proj"),
    // holds the files of more than one: a file never lands on one whose
    // name differs only in letter case, so each spelling is told apart from
    // the first by its key, and so are the files restored into it.
    void note_spelling_of_directory(const host::Directory& dir, const std::string& key) {
        auto [first, inserted] = first_spelling_.try_emplace(dir.host_path(), key);
        if (inserted || first->second == key) return;
        auto [shared, first_time] = shared_.try_emplace(dir.host_path());
        // The files restored into it so far are of the spelling that was there first.
        if (first_time)
            for (std::string& name : names_.taken_files(dir.host_path())) shared->second.spelling_of_file[std::move(name)] = {};
        shared->second.other_spellings.insert(key);
    }

    // The spelling of the directory `key` that a file restored into `dir`
    // counts as: empty for the first that went there.
    std::string spelling_in(const host::Directory& dir, const std::string& key) const {
        auto shared = shared_.find(dir.host_path());
        return shared != shared_.end() && shared->second.other_spellings.contains(key) ? key : std::string();
    }

    // Whether a file restored into `dir` under the host name `name` came
    // from an entry whose directory is another spelling of the directory
    // `key`: the two names differ in letter case alone, and the later must
    // not take the earlier's place.
    bool restored_by_another_spelling(const host::Directory& dir, const std::string& key, const std::string& name) const {
        auto shared = shared_.find(dir.host_path());
        if (shared == shared_.end()) return false;
        auto file = shared->second.spelling_of_file.find(name);
        return file != shared->second.spelling_of_file.end() && file->second != spelling_in(dir, key);
    }

    void note_spelling_of_file(const host::Directory& dir, const std::string& key, const std::string& name) {
        auto shared = shared_.find(dir.host_path());
        if (shared != shared_.end()) shared->second.spelling_of_file[name] = spelling_in(dir, key);
    }

    // Keeps the directories used last open, so that the next entries find
    // them so; the others are closed once no file being restored needs
    // them, as there may be more directories than a process may hold open.
    uncover::Directory kept_open(uncover::Directory directory) {
        if (recent_.empty() || recent_.back() != directory) {
            recent_.push_back(directory);
            if (recent_.size() > recent_limit_) recent_.pop_front();
        }
        return directory;
    }

    DirectoryLooks& looks_of(const host::Directory& directory, const std::vector<std::string>& parts) {
        DirectoryLooks& looks = directory_looks_[directory.host_path()];
        looks.parts = parts;
        return looks;
    }

    // To DOS a directory is never read-only: one of the user's without the
    // owner's write (or search) permission is given it while files and
    // directories go into it or through it, and its own permissions back at
    // the end (also of a restore that fails or is interrupted), unless its
    // entry gives others. One that is not the user's stays as it is, and
    // what goes into it fails.
    void open_for_writing(const host::Directory& directory, const std::vector<std::string>& parts, size_t depth) {
        if (!unlocked_.insert(directory.host_path()).second) return;
        struct stat st {};
        constexpr mode_t writable = S_IWUSR | S_IXUSR;
        if (::fstat(directory.fd(), &st) != 0 || (st.st_mode & writable) == writable) return;
        mode_t permissions = st.st_mode & 07777;
        if (::fchmod(directory.fd(), permissions | writable) != 0) return;
        give_back_at_the_end(directory, parts, depth, permissions);
    }

    // The same for a directory that cannot even be opened: one of the
    // user's without the owner's read or search permission, or one in a
    // directory of theirs without search permission (the first `depth` - 1
    // parts), which is given it first.
    uncover::Step open_locked(const host::Directory& parent, const std::string& name,
                              const std::vector<std::string>& parts, size_t depth) {
        open_for_writing(parent, parts, depth - 1);
        uncover::Step step = uncover::open_below(parent, name);
        if (step.error != EACCES) return step;
        step = uncover::open_own_locked(parent, name);
        if (!step.directory) return step;
        unlocked_.insert(step.directory->host_path());
        give_back_at_the_end(*step.directory, parts, depth, *step.permissions_before);
        return step;
    }

    // The permissions a directory had before the restore gave it the
    // owner's, which it has again at the end unless its entry gives others.
    void give_back_at_the_end(const host::Directory& directory, const std::vector<std::string>& parts, size_t depth,
                              mode_t permissions) {
        DirectoryLooks& looks = looks_of(directory, {parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(depth)});
        if (!looks.mode) looks.mode = permissions;
    }

    // The order in which directories get their looks: each after every
    // directory inside it, and the directories of one tree together, so
    // that the directories above them are still open for the next.
    static bool inside_first(const std::vector<std::string>& a, const std::vector<std::string>& b) {
        auto [in_a, in_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
        if (in_a == a.end() || in_b == b.end()) return a.size() > b.size();
        return *in_a < *in_b;
    }

    // Writing a file into a directory, or removing one, gives it the time
    // of that moment, and a directory without the owner's write permission
    // takes no file, so the dates and permissions of the directories are
    // given once every file is in place, each directory after those inside it.
    void finish_directories(bool with_dates) {
        std::vector<const DirectoryLooks*> looks;
        for (const auto& [host_path, look] : directory_looks_) looks.push_back(&look);
        std::sort(looks.begin(), looks.end(), [](const auto* a, const auto* b) { return inside_first(a->parts, b->parts); });
        for (const DirectoryLooks* look : looks) {
            std::string shown = shown_path(look->parts);
            Reached reached = reach(look->parts, look->parts.size(), false);
            if (!reached.directory) {
                print_late_failure("cannot set the date of " + shown + ": " +
                                   (reached.error == ELOOP     ? reached.barrier + " in the target is a symbolic link"
                                    : reached.error == ENOTDIR ? reached.barrier + " is not a directory"
                                                               : tool::errno_text(reached.error)));
                continue;
            }
            try {
                if (look->mode) reached.directory->set_mode(*look->mode, shown);
            } catch (const Failure& failure) {
                print_late_failure(failure.what());
            }
            if (!with_dates || !look->mtime) continue;
            // The access time is set too: FAT through FUSE takes a date
            // given alone for the time of that moment.
            struct timespec times[2] = {{0, UTIME_NOW}, *look->mtime};
            if (::futimens(reached.directory->fd(), times) != 0)
                print_late_failure("cannot set the date of " + shown + ": " + tool::errno_text(errno));
        }
    }

    // A failure of no entry's, once the entries' outcomes are printed.
    void print_late_failure(std::string failure) {
        Outcome outcome{{}, std::move(failure), std::nullopt, {}, 0, false};
        print(outcome);
    }

    const archive::ZipReader& reader_;
    uncover::Directory target_;
    const Options& options_;
    uncover::Interruption& interruption_;
    size_t unprinted_limit_;   // see unprinted_limit
    size_t recent_limit_;      // see recent_limit
    uncover::RestorePool pool_;
    tool::Progress progress_;
    bool stdout_is_terminal_;
    uncover::HostNames names_;
    uncover::SpelledNames spelled_{[this](uint32_t entry, uint16_t depth) { return spelling(entry, depth); }};   // see learn_spellings
    std::unordered_map<std::string, Restoring> restoring_;   // by host path, the files being restored
    std::deque<std::pair<size_t, std::string>> restoring_order_;   // of restoring_: each job and its key, in order
    std::unordered_set<std::string> cleared_;             // the directories cleared of leftovers
    // The directories made or found on the way of earlier entries, by the
    // parts that led there: the name each has in the one above, and the
    // directory while it is open.
    struct KnownDirectory {
        std::string name;
        std::weak_ptr<const host::Directory> open;
    };
    std::unordered_map<std::string, KnownDirectory> directories_;
    // The key by which each directory was first reached, by host path; the
    // directories that entries spell more than one way, by host path (see
    // note_spelling_of_directory): the keys of the spellings but the first,
    // and by host name the spelling of each file restored into it.
    struct SharedDirectory {
        std::unordered_set<std::string> other_spellings;
        std::unordered_map<std::string, std::string> spelling_of_file;
    };
    std::unordered_map<std::string, std::string> first_spelling_;
    std::unordered_map<std::string, SharedDirectory> shared_;
    std::deque<uncover::Directory> recent_;   // see kept_open
    std::unordered_set<std::string> made_;    // host paths of the directories this restore made
    std::unordered_map<std::string, DirectoryLooks> directory_looks_;   // by host path
    std::unordered_set<std::string> unlocked_;   // host paths of the directories open_for_writing looked at
    std::deque<Outcome> outcomes_;
    uint64_t bytes_written_ = 0;   // of the pool's, those the progress line was told of
    bool of_a_file_ = true;        // the entry being looked at is a file's
    bool ok_ = true;
};

int run_uncover(const std::vector<std::string>& words, uncover::Interruption& interruption) {
    Options options = parse_options(words);
    dos::HostName archive_name = find_archive(options.archive);
    // Of the archives of case twin directories, the one of the target's.
    if (options.mode != Mode::test)
        archive_name = dos_glue::store_archive_for_target(archive_name, without_closing_backslash(options.target));
    archive::ZipReader reader(archive_name.host_path, archive_name.dos_path);
    if (options.mode == Mode::test) return uncover::test_archive(reader, interruption);
    if (options.mode == Mode::compare)
        return uncover::compare_archive(reader, uncover::compare_target(without_closing_backslash(options.target)), interruption);
    dos::HostName target = dos_glue::ensure_dos_directory(without_closing_backslash(options.target));
    uncover::Step target_directory = uncover::open_target(target.host_path, target.dos_path);
    tool::print("uncover: restoring " + archive_name.dos_path + " into " + target.dos_path + "\n");
    allow_open_descriptors();
    return Restorer(reader, std::move(target_directory), options, interruption).restore_all() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (dos::answer_help_or_version(argc, argv,
                                    "usage: uncover [-d] [-o] ARCHIVE TARGET\n"
                                    "       uncover -t ARCHIVE\n"
                                    "       uncover -c ARCHIVE DIR\n"
                                    "Restores the files of the ZIP archive ARCHIVE (also found as ARCHIVE.zip)\n"
                                    "into the directory TARGET, which it creates.\n"
                                    "  -d   recreate the stored directories below TARGET\n"
                                    "  -o   overwrite existing files (without it they are kept)\n"
                                    "  -t   test every entry of ARCHIVE, writing nothing\n"
                                    "  -c   compare ARCHIVE with the directory DIR (or DIR\\*.EXT), writing nothing\n"
                                    "See uncover(1).\n"))
        return 0;
    dos::start_program(argc, argv, dos::StartKind::tool);
    std::vector<std::string> words(argv + 1, argv + argc);
    uncover::Interruption interruption;
    int code = dos_glue::run_tool("uncover", [&] { return run_uncover(words, interruption); },
                                  asks_for_check(words) ? uncover::check_failed : 1);
    if (interruption.requested()) interruption.end_by_signal();
    dos::terminate(static_cast<uint8_t>(code));
}
