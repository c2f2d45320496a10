// Host directories seen as a DOS disk would show them, for the tools that
// walk a tree (reform -r, makej).
//
// A DOS disk had no symbolic links, no mounts and no special files, so a
// walk here:
// - never follows a symbolic link to a directory, and never descends into
//   another file system mounted below the directory it started in (the
//   device of each directory is compared with the start's);
// - takes a link to a file as the file it points to;
// - skips sockets, devices and FIFOs, and reports them;
// - leaves out hidden entries (names beginning with "."), as a DOS search
//   without the hidden attribute does, unless the caller asks for them
//   (the archiver of a whole tree takes every file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/dos_rules.h"
#include "tools/common/failure.h"

namespace dos_glue {

// A file found in a directory, as stat shows it (links followed).
struct FoundFile {
    std::string name;
    uint64_t size = 0;
    int64_t mtime = 0;
    mode_t mode = 0;
    uint32_t mtime_nanoseconds = 0;   // within the second of mtime
    int64_t status_changed = 0;       // the inode's change time, in nanoseconds since 1970
    dev_t device = 0;
    ino_t inode = 0;
};

enum class SkipReason {
    special_file,        // a socket, a device or a FIFO
    directory_link,      // a symbolic link to a directory
    other_file_system,   // a directory on which another file system is mounted
    vanished,            // gone between the listing and its examination
    link_to_nowhere,     // a symbolic link whose target does not exist
};

struct SkippedEntry {
    std::string name;
    SkipReason reason;
};

// Why an entry was skipped, in words: "a link to a directory, not followed".
std::string skip_reason_text(SkipReason reason);

// An entry that exists but that this process may not examine or read.
struct UnreadableEntry {
    std::string name;
    int host_errno = 0;
};

struct DirectoryListing {
    FoundFile self;                         // the listed directory itself (its name left empty)
    std::vector<FoundFile> files;
    std::vector<std::string> directories;   // the ones a walk may descend into
    std::vector<SkippedEntry> skipped;
    std::vector<UnreadableEntry> unreadable;   // files and directories; with Listed::everything only
};

// A directory that could not be listed, with the host's reason.
struct UnreadableDirectory : tool::Failure {
    UnreadableDirectory(const std::string& what, int errno_value) : tool::Failure(what), host_errno(errno_value) {}
    int host_errno;
};

// What a listing looks at: every entry, or only what may be a directory,
// so that a walk for directories needs no stat for each file.
enum class Listed { everything, directories };

// Whether hidden entries (names beginning with ".") are listed.
enum class Hidden { left_out, included };

// The entries of a host directory, each list sorted by name as DOS would
// sort it (upper case first, then the exact name). `walk_device` is the
// device of the directory the walk started in. With Listed::directories,
// entries the host lists as files or special files are left out unnamed.
// With Listed::everything, a file that this process may not read, and a
// directory it may not list, is named in `unreadable`. A directory that
// cannot be listed is an UnreadableDirectory naming `shown`.
DirectoryListing list_directory(const std::string& host_dir, dev_t walk_device, const std::string& shown,
                                Listed listed = Listed::everything, Hidden hidden = Hidden::left_out);

// The device of a host directory, for list_directory.
dev_t device_of(const std::string& host_dir, const std::string& shown);

// The entry of `host_dir` that DOS would take for `name`: the one of that
// exact name, else the first (as sorted) that equals it ignoring ASCII
// case. Nothing when none does or the directory cannot be read.
std::optional<std::string> find_entry(const std::string& host_dir, const std::string& name);

}  // namespace dos_glue
