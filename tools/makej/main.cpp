// makej DIR
//
// Writes the file "Listj" into the machine's current directory: first DIR
// itself, as its full DOS name in upper case ("C:\DATA" for c:\data), then
// every directory below it, one a line, full DOS names in upper case,
// depth first and sorted by name. Each line ends with "\r\n". A DIR that
// does not exist gives an empty "Listj" (and exit code 1), so that no
// earlier listing is taken for it.
//
// A name that differs from another in its directory only in letter case
// (Docs and docs, or a file DOCS beside a directory Docs) keeps its host
// spelling in every line, where upper case would name the other entry: the
// machine takes an exact match first, so each line names one directory.
//
// packdir runs reform once a line with the line in its command tail, so a
// line is only as long as that tail leaves room for (see longest_line). A
// longer directory, or one whose name a tail or a DOS name cannot carry (a
// blank, TAB, double quote, colon, backslash, CR or LF), is not listed, nor
// is anything below it; it is named on standard error and the exit code is
// 1. Links to directories are not followed and other file systems mounted
// below DIR are not entered (named on standard output); hidden directories
// (names beginning with ".") are left out.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_rules.h"
#include "platform/help_version.h"
#include "platform/machine.h"
#include "tools/archive/entry_path.h"
#include "tools/common/failure.h"
#include "tools/common/tool_output.h"
#include "tools/dos_glue/dos_disk.h"
#include "tools/dos_glue/dos_names.h"
#include "tools/host_files/host_file.h"

namespace {

using tool::Failure;

struct Listing {
    std::vector<std::string> lines;
    bool complete = true;   // every directory found is listed
};

void report(const std::string& line) {
    tool::print_failure("makej", line);
}

// packdir hands reform the tail " -u -es ARCHIVE LINE\*.EXT " (trailing blank
// included; a tail holds at most 126 characters), where ARCHIVE is
// TARGET\D.zip\NAME.EXT and NAME is DIR as given from its fourth character
// ("drive" when that is empty). A target is a drive name ("A:") and an
// extension has at most three letters: the longest line is what is left.
size_t longest_line(std::string_view given) {
    constexpr size_t target = 2;
    constexpr size_t extension = 3;
    const size_t archive_name = given.size() > 3 ? given.size() - 3 : std::string_view("drive").size();
    const size_t archive = target + std::string_view("\\D.zip\\").size() + archive_name + 1 + extension;
    const size_t fixed = std::string_view(" -u -es ").size() + archive + 1 + std::string_view("\\*.").size() +
                         extension + 1;
    return dos::max_tail > fixed ? dos::max_tail - fixed : 0;
}

std::string unlisted_because(const std::string& dos_name, size_t longest) {
    if (dos_name.size() > longest)
        return "its DOS name is longer than the " + std::to_string(longest) +
               " characters that packdir's command line leaves room for";
    if (dos_name.find_first_of(" \t\"") != std::string::npos) return "its name holds a blank or a double quote";
    if (dos_name.find_first_of("\r\n") != std::string::npos) return "its name holds a line break";
    // Only the drive's colon and the separators between names.
    if (dos_name.find(':', 2) != std::string::npos) return "its name holds a colon";
    return {};
}

// How many entries of one host directory share each upper-case spelling.
// A name in upper case already is its own spelling, twins or not, so the
// directory is only listed for the first name that is not.
class CaseTwins {
public:
    explicit CaseTwins(std::string host_dir) : host_dir_(std::move(host_dir)) {}

    // Upper case, unless another entry has that spelling too.
    std::string spelling(const std::string& name) {
        std::string upper = dos::upper_case(name);
        if (upper == name) return upper;
        if (!counted_) count_entries();
        auto found = count_.find(upper);
        return found != count_.end() && found->second > 1 ? name : upper;
    }

private:
    void count_entries() {
        counted_ = true;
        DIR* dir = ::opendir(host_dir_.c_str());
        if (dir == nullptr) return;
        while (const dirent* entry = ::readdir(dir)) ++count_[dos::upper_case(entry->d_name)];
        ::closedir(dir);
    }

    std::string host_dir_;
    bool counted_ = false;
    std::unordered_map<std::string, int> count_;
};

// A host name holding a backslash would read as two DOS names.
bool holds_backslash(const std::string& host_name) { return host_name.find('\\') != std::string::npos; }

void list_below(const std::string& host_dir, const std::string& dos_dir, dev_t device, size_t longest,
                Listing& listing) {
    dos_glue::DirectoryListing found;
    try {
        found = dos_glue::list_directory(host_dir, device, dos_dir, dos_glue::Listed::directories);
    } catch (const Failure& failure) {
        report(std::string(failure.what()) + "; nothing below it is listed");
        listing.complete = false;
        return;
    }
    for (const auto& skipped : found.skipped) {
        if (skipped.reason == dos_glue::SkipReason::directory_link ||
            skipped.reason == dos_glue::SkipReason::other_file_system)
            tool::print("makej: skipped " + dos::dos_join(dos_dir, dos::upper_case(skipped.name)) + ": " +
                           dos_glue::skip_reason_text(skipped.reason) + "\n");
    }
    CaseTwins twins(host_dir);
    for (const std::string& name : found.directories) {
        std::string dos_name = dos::dos_join(dos_dir, twins.spelling(name));
        std::string why = holds_backslash(name) ? "its name holds a backslash" : unlisted_because(dos_name, longest);
        if (!why.empty()) {
            report("not listed: " + tool::shown_name(dos_name) + ": " + why + "; nothing below it is listed");
            listing.complete = false;
            continue;
        }
        listing.lines.push_back(dos_name);
        list_below(host::host_join(host_dir, name), dos_name, device, longest, listing);
    }
}

// The full DOS name of a directory the machine found, each name spelled as
// in a line below it: the resolved host path ends in one host name for
// each DOS name after the drive.
std::string spelled_name(const dos::HostName& found) {
    const std::string& dos_path = found.dos_path;   // "C:\P\DOCS", or "C:\"
    if (dos_path.size() <= 3) return dos_path;
    const size_t depth = static_cast<size_t>(std::count(dos_path.begin(), dos_path.end(), '\\'));
    std::vector<std::string> host_names;
    std::string parent = found.host_path;
    for (size_t i = 0; i < depth; ++i) {
        const size_t slash = parent.rfind('/');
        host_names.insert(host_names.begin(), parent.substr(slash + 1));
        parent.erase(slash == 0 ? 1 : slash);
    }
    std::string spelled = dos_path.substr(0, 2);
    std::string host_dir = parent;
    for (const std::string& name : host_names) {
        spelled += "\\" + CaseTwins(host_dir).spelling(name);
        host_dir = host::host_join(host_dir, name);
    }
    return spelled;
}

// The device of a directory the machine found, for the walk to stay on;
// nothing when the name is no directory.
std::optional<dev_t> directory_device(const dos::HostName& name) {
    struct stat st {};
    if (!name.exists || ::stat(name.host_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st.st_dev;
}

Listing list_tree(const std::string& given) {
    Listing listing;
    auto resolved = dos::resolve(given);
    if (!resolved.ok() && resolved.error != dos::Error::path_not_found) {
        report(dos_glue::resolve_failure_text(given, resolved.error));
        listing.complete = false;
        return listing;
    }
    const std::optional<dev_t> device = resolved.ok() ? directory_device(resolved.value) : std::nullopt;
    if (!device) {
        report(given + " does not exist; the listing is empty");
        listing.complete = false;
        return listing;
    }
    // The first line is there even when it is too long itself: packdir
    // then cannot build reform's command line and says so.
    const dos::HostName& top = resolved.value;
    const std::string top_name = spelled_name(top);
    const size_t longest = longest_line(given);
    listing.lines.push_back(top_name);
    if (std::string why = unlisted_because(top_name, longest); !why.empty()) {
        report("cannot be archived by packdir: " + tool::shown_name(top_name) + ": " + why +
               "; nothing below it is listed");
        listing.complete = false;
        return listing;
    }
    list_below(top.host_path, top_name, *device, longest, listing);
    return listing;
}

void write_listing(const Listing& listing) {
    dos::HostName list_file = dos_glue::resolve_dos_name("Listj");
    std::string text;
    for (const std::string& line : listing.lines) text += line + "\r\n";
    host::AtomicOutput output(list_file.host_path, list_file.dos_path, "makej", host::new_file_mode());
    output.file().write_all({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    // A work file, removed after the batch: no need to wait for the disk.
    std::string displaced = output.commit_unflushed();
    if (!displaced.empty() && ::unlink(displaced.c_str()) != 0)
        report("cannot remove the earlier listing, left as " + displaced + ": " + std::strerror(errno));
    tool::print("makej: wrote " + list_file.dos_path + " with " + std::to_string(listing.lines.size()) +
                   " directories\n");
}

int run_makej(const std::vector<std::string>& words) {
    Listing listing;
    if (words.size() == 1) {
        listing = list_tree(words[0]);
    } else {
        report("usage: makej DIR; the listing is empty");
        listing.complete = false;
    }
    write_listing(listing);
    return listing.complete ? 0 : 1;
}

constexpr const char* usage =
    "usage: makej DIR\n"
    "Writes the file Listj into the current directory: DIR itself, then every\n"
    "directory below it, one full DOS name a line, each ended by CR LF.\n"
    "See makej(1).\n";

}  // namespace

int main(int argc, char** argv) {
    if (dos::answer_help_or_version(argc, argv, usage)) return 0;
    dos::start_program(argc, argv, dos::StartKind::tool);
    std::vector<std::string> words(argv + 1, argv + argc);
    dos::terminate(static_cast<uint8_t>(dos_glue::run_tool("makej", [&] { return run_makej(words); })));
}
