// The directories a restore writes into, each held open and reached from
// the one before it by a single name, never through a symbolic link. Every
// file, temporary name and directory below the target is then made,
// examined, renamed and removed relative to an open directory, so that a
// directory renamed, or swapped for a link, while the restore runs cannot
// lead anything outside the target: what was opened stays the directory it
// was, wherever it is moved to. The target itself is opened once, by its
// path: links on the way to it are the user's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "tools/host_files/host_file.h"

namespace uncover {

class OpenDirectory {
public:
    OpenDirectory(host::File file, std::string host_path) : file_(std::move(file)), host_path_(std::move(host_path)) {}

    int fd() const { return file_.fd(); }
    // The path it was reached by when it was opened: what tells it from the
    // other directories of the restore, never a way to reach it again.
    const std::string& host_path() const { return host_path_; }
    std::string path_of(const std::string& name) const { return host::host_join(host_path_, name); }

private:
    host::File file_;
    std::string host_path_;
};

// Shared by everything that still has a name in it to work on: the
// directory stays open until the last of them is done.
using Directory = std::shared_ptr<const OpenDirectory>;

// A name in an open directory.
struct NameIn {
    Directory directory;   // null for no name at all
    std::string name;
};

// Opens the target directory; a Failure names it as `shown`.
Directory open_target(const std::string& host_path, const std::string& shown);

// The directory `name` in `parent`, opened without following a link. On
// failure `directory` is null and `error` is why: ELOOP for a symbolic
// link, ENOTDIR for anything else that is no directory, else the errno.
struct Step {
    Directory directory;
    int error = 0;
};
Step open_below(const OpenDirectory& parent, const std::string& name);

// Makes the directory `name` in `parent`; one that exists is no failure
// (opening it tells what it is). A Failure names it as `shown`.
void make_directory(const OpenDirectory& parent, const std::string& name, const std::string& shown);

// What `name` in `directory` is, a link not followed; nothing when it
// cannot be examined.
std::optional<struct stat> examine(const OpenDirectory& directory, const std::string& name);

// Calls `each` with every name in `directory` but "." and "..", and its
// type as the listing gives it (a dirent's d_type); nothing when it cannot
// be read.
void for_each_name(const OpenDirectory& directory, const std::function<void(const std::string&, unsigned char)>& each);

}  // namespace uncover
