// makej DIR
//
// Writes the file "Listj" into the machine's current directory: first DIR
// itself, as its full DOS name in upper case ("C:\DATA" for c:\data), then
// every directory below it, one a line, full DOS names in upper case,
// depth first and sorted by name. Each line ends with "\r\n". A DIR that
// does not exist gives an empty "Listj" (and exit code 1), so that no
// earlier listing is taken for it.
//
// A directory whose DOS name is longer than DOS's 63 characters, or holds
// a blank or a double quote (which a command tail cannot carry), is not
// listed, nor is anything below it; it is named on standard error and the
// exit code is 1. Links to directories are not followed and other file
// systems mounted below DIR are not entered (named on standard output);
// hidden directories (names beginning with ".") are left out.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine.h"
#include "tools/common/cli.h"
#include "tools/archive/dos_disk.h"
#include "tools/archive/dos_names.h"
#include "tools/archive/dos_pattern.h"
#include "tools/archive/failure.h"
#include "tools/archive/host_file.h"
#include "tools/archive/tool_output.h"

namespace {

using archive::Failure;

constexpr size_t longest_directory = dos::max_path - 1;

struct Listing {
    std::vector<std::string> lines;
    bool complete = true;   // every directory found is listed
};

void report(const std::string& line) {
    archive::print_failure("makej", line);
}

std::string unlisted_because(const std::string& dos_name) {
    if (dos_name.size() > longest_directory)
        return "its DOS name is longer than " + std::to_string(longest_directory) + " characters";
    if (dos_name.find_first_of(" \t\"") != std::string::npos) return "its name holds a blank or a double quote";
    return {};
}

void list_below(const std::string& host_dir, const std::string& dos_dir, dev_t device, Listing& listing) {
    archive::DirectoryListing found;
    try {
        found = archive::list_directory(host_dir, device, dos_dir, archive::Listed::directories);
    } catch (const Failure& failure) {
        report(std::string(failure.what()) + "; nothing below it is listed");
        listing.complete = false;
        return;
    }
    for (const auto& skipped : found.skipped) {
        if (skipped.reason == archive::SkipReason::directory_link ||
            skipped.reason == archive::SkipReason::other_file_system)
            archive::print("makej: skipped " + archive::dos_join(dos_dir, archive::upper_case(skipped.name)) + ": " +
                           archive::skip_reason_text(skipped.reason) + "\n");
    }
    for (const std::string& name : found.directories) {
        std::string dos_name = archive::dos_join(dos_dir, archive::upper_case(name));
        if (std::string why = unlisted_because(dos_name); !why.empty()) {
            report("not listed: " + dos_name + ": " + why);
            listing.complete = false;
            continue;
        }
        listing.lines.push_back(dos_name);
        list_below(archive::host_join(host_dir, name), dos_name, device, listing);
    }
}

bool is_directory(const dos::HostName& name) {
    struct stat st {};
    return name.exists && ::stat(name.host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Listing list_tree(const std::string& given) {
    Listing listing;
    auto resolved = dos::resolve(given);
    if (!resolved.ok() && resolved.error != dos::Error::path_not_found) {
        report(archive::resolve_failure_text(given, resolved.error));
        listing.complete = false;
        return listing;
    }
    if (!resolved.ok() || !is_directory(resolved.value)) {
        report(given + " does not exist; the listing is empty");
        listing.complete = false;
        return listing;
    }
    const dos::HostName& top = resolved.value;
    listing.lines.push_back(top.dos_path);
    list_below(top.host_path, top.dos_path, archive::device_of(top.host_path, top.dos_path), listing);
    return listing;
}

void write_listing(const Listing& listing) {
    dos::HostName list_file = archive::resolve_dos_name("Listj");
    std::string text;
    for (const std::string& line : listing.lines) text += line + "\r\n";
    mode_t mask = ::umask(0);
    ::umask(mask);
    archive::AtomicOutput output(list_file.host_path, list_file.dos_path, "makej", 0666 & ~mask);
    output.file().write_all({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    // A work file, removed after the batch: no need to wait for the disk.
    std::string displaced = output.commit_unflushed();
    if (!displaced.empty() && ::unlink(displaced.c_str()) != 0)
        report("cannot remove the earlier listing, left as " + displaced + ": " + std::strerror(errno));
    archive::print("makej: wrote " + list_file.dos_path + " with " + std::to_string(listing.lines.size()) +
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
    if (tool_cli::answer_help_or_version(argc, argv, usage)) return 0;
    dos::start_program(argc, argv, dos::StartKind::tool);
    std::vector<std::string> words(argv + 1, argv + argc);
    dos::terminate(static_cast<uint8_t>(archive::run_tool("makej", [&] { return run_makej(words); })));
}
