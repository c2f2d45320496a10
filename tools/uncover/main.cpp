// uncover [-d] [-o] ARCHIVE TARGET
//
// Restores the files of the ZIP archive ARCHIVE into the DOS directory
// TARGET, which it creates (with the directories above it) when missing.
//   -d   recreate the stored directories below TARGET; without it every file
//        lands directly in TARGET
//   -o   overwrite existing files; without it they are kept and named
// ARCHIVE is also found as ARCHIVE + ".zip" when ARCHIVE itself is missing
// or is a directory. Restored files keep their date and time: the
// extended timestamp when the entry has one, else its DOS date and time as
// local time.
//
// Nothing is written outside TARGET: an entry whose name is absolute, holds
// a drive, or climbs out with "..", a symbolic link, and one whose way
// passes a link in the target, is refused and named, and the others are
// restored. Each file is written under a
// temporary name beside its place and renamed into place once its CRC
// checks out, so a damaged entry is named and leaves no half file behind,
// and the files restored before it stay. Existing names are matched as DOS
// matches them, without regard to letter case; a read-only file is never
// replaced. Prints each file restored or kept on standard output; exit code
// 0, or 1 when anything was refused or failed, each reason on standard error.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/machine.h"
#include "tools/archive/dos_disk.h"
#include "tools/archive/dos_names.h"
#include "tools/archive/entry_path.h"
#include "tools/archive/failure.h"
#include "tools/archive/host_file.h"
#include "tools/archive/zip_reader.h"

namespace {

using archive::Failure;

struct Options {
    bool directories = false;
    bool overwrite = false;
    std::string archive;
    std::string target;
};

Options parse_options(const std::vector<std::string>& words) {
    Options options;
    std::vector<std::string> names;
    for (const std::string& word : words) {
        if (!names.empty() || word.empty() || word[0] != '-') {
            names.push_back(word);
            continue;
        }
        std::string option = archive::upper_case(word);
        if (option == "-D") options.directories = true;
        else if (option == "-O") options.overwrite = true;
        else throw Failure("unknown option " + word + " (usage: uncover [-d] [-o] ARCHIVE TARGET)");
    }
    if (names.size() != 2) throw Failure("usage: uncover [-d] [-o] ARCHIVE TARGET");
    options.archive = names[0];
    options.target = names[1];
    return options;
}

bool is_file(const dos::HostName& name) {
    struct stat st {};
    return name.exists && ::stat(name.host_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

dos::HostName find_archive(const std::string& given) {
    auto resolved = dos::resolve(given);
    if (resolved.ok() && is_file(resolved.value)) return resolved.value;
    if (resolved.error == dos::Error::invalid_drive) throw Failure(archive::resolve_failure_text(given, resolved.error));
    bool has_zip = given.size() >= 4 && archive::upper_case(given.substr(given.size() - 4)) == ".ZIP";
    if (!has_zip) {
        auto with_zip = dos::resolve(given + ".zip");
        if (with_zip.ok() && is_file(with_zip.value)) return with_zip.value;
    }
    throw Failure("cannot find the archive " + given + (has_zip ? "" : " (nor " + given + ".zip)"));
}

mode_t restored_mode(const archive::Entry& entry) {
    uint32_t unix_permissions = entry.unix_mode() & 0777;
    if (unix_permissions != 0) return static_cast<mode_t>(unix_permissions);
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode_t mode = 0666 & ~mask;
    if (entry.external_attributes & archive::dos_attr_read_only) mode &= static_cast<mode_t>(~0222);
    return mode;
}

std::string shown_path(const std::vector<std::string>& parts) {
    std::string shown;
    for (const std::string& part : parts) shown += (shown.empty() ? "" : "\\") + part;
    return shown;
}

class Restorer {
public:
    Restorer(const archive::ZipReader& reader, const dos::HostName& target, const Options& options)
        : reader_(reader), target_(target), options_(options) {}

    bool restore_all() {
        for (const archive::Entry& entry : reader_.entries()) {
            try {
                restore(entry);
            } catch (const Failure& failure) {
                report(failure.what());
            }
        }
        return ok_;
    }

private:
    void report(const std::string& reason) {
        std::cout.flush();
        std::cerr << "uncover: " << reason << '\n';
        ok_ = false;
    }

    void refuse(const archive::Entry& entry, const std::string& why) {
        report("refused the entry " + entry.name + ": " + why + "; nothing of it was written");
    }

    void restore(const archive::Entry& entry) {
        archive::EntryPath path = archive::entry_path(entry.name);
        if (!path.refusal.empty()) return refuse(entry, path.refusal);
        uint32_t type = entry.unix_mode() & S_IFMT;
        if (type == S_IFLNK) return refuse(entry, "it is a symbolic link");
        if (entry.is_directory()) {
            if (options_.directories) directory_for(entry, path.parts, path.parts.size());
            return;
        }
        if (type != 0 && type != S_IFREG) return refuse(entry, "it is not a regular file");
        if (!options_.directories) path.parts.erase(path.parts.begin(), path.parts.end() - 1);

        auto directory = directory_for(entry, path.parts, path.parts.size() - 1);
        if (!directory) return;
        std::string name = path.parts.back();
        std::string shown = shown_path(path.parts);
        if (auto existing = archive::find_entry(*directory, name)) {
            struct stat st {};
            std::string existing_path = archive::host_join(*directory, *existing);
            if (::lstat(existing_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                return report("cannot restore " + entry.name + ": " + shown + " is a directory");
            if (!options_.overwrite) {
                std::cout << "  kept " << shown << ": it exists (-o overwrites)\n";
                return;
            }
            // A read-only file is never replaced, as DOS never deletes one.
            if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
                return report("cannot restore " + entry.name + ": " + shown + " exists and is read-only");
            name = *existing;
        }
        write_file(entry, archive::host_join(*directory, name), shown);
        std::cout << "  restored " << shown << '\n';
    }

    // The host directory of the first `depth` parts below the target, made
    // where missing. A link on the way could lead outside the target, so
    // it is never passed through.
    std::optional<std::string> directory_for(const archive::Entry& entry, const std::vector<std::string>& parts,
                                             size_t depth) {
        std::string host = target_.host_path;
        for (size_t i = 0; i < depth; ++i) {
            std::vector<std::string> shown_parts(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(i) + 1);
            std::string shown = shown_path(shown_parts);
            auto existing = archive::find_entry(host, parts[i]);
            std::string next = archive::host_join(host, existing ? *existing : parts[i]);
            if (!existing) {
                archive::make_host_directory(next, shown);
            } else {
                struct stat st {};
                if (::lstat(next.c_str(), &st) != 0) archive::fail_with_errno("cannot restore " + entry.name, errno);
                if (S_ISLNK(st.st_mode)) {
                    refuse(entry, shown + " in the target is a symbolic link");
                    return std::nullopt;
                }
                if (!S_ISDIR(st.st_mode)) {
                    report("cannot restore " + entry.name + ": " + shown + " is a file, not a directory");
                    return std::nullopt;
                }
            }
            host = next;
        }
        return host;
    }

    void write_file(const archive::Entry& entry, const std::string& host_path, const std::string& shown) {
        archive::AtomicOutput output(host_path, shown, "uncover", restored_mode(entry));
        const archive::File& file = output.file();
        reader_.extract(entry, [&](std::span<const uint8_t> bytes) { file.write_all(bytes); });
        output.set_mtime(entry.modification_time());
        output.commit();
    }

    const archive::ZipReader& reader_;
    const dos::HostName& target_;
    const Options& options_;
    bool ok_ = true;
};

int run_uncover(const std::vector<std::string>& words) {
    Options options = parse_options(words);
    dos::HostName archive_name = find_archive(options.archive);
    archive::ZipReader reader(archive_name.host_path, archive_name.dos_path);
    dos::HostName target = archive::ensure_dos_directory(options.target);
    std::cout << "uncover: restoring " << archive_name.dos_path << " into " << target.dos_path << '\n';
    return Restorer(reader, target, options).restore_all() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    dos::start_program(argc, argv, dos::StartKind::tool);
    std::vector<std::string> words(argv + 1, argv + argc);
    dos::terminate(static_cast<uint8_t>(archive::run_tool("uncover", [&] { return run_uncover(words); })));
}
