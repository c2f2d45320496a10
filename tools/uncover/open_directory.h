// The directories a restore writes into, each held open and reached from
// the one before it by a single name, never through a symbolic link. Every
// file, temporary name and directory below the target is then made,
// examined, renamed and removed relative to an open directory (the host
// file engine's places), so that a directory renamed, or swapped for a
// link, while the restore runs cannot lead anything outside the target:
// what was opened stays the directory it was, wherever it is moved to. The
// target itself is opened once, by its path: links on the way to it are the
// user's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "tools/host_files/host_file.h"

namespace uncover {

// Shared by everything that still has a name in it to work on: the
// directory stays open until the last of them is done.
using Directory = std::shared_ptr<const host::Directory>;

// A name in an open directory, which it keeps open.
struct NameIn {
    Directory directory;   // null for no name at all
    std::string name;

    host::Place place() const { return {*directory, name}; }
};

// The directory `name` in `parent`, opened without following a link. On
// failure `directory` is null and `error` is why: ELOOP for a symbolic
// link, ENOTDIR for anything else that is no directory, else the errno.
struct Step {
    Directory directory;
    int error = 0;
    // The permissions it had, when open_own_locked gave it the owner's.
    std::optional<mode_t> permissions_before;
};
Step open_below(const host::Directory& parent, const std::string& name);

// A directory of the user's without the owner's read or search permission
// cannot be opened to be read. It is held by its name alone (which asks
// nothing of the directory itself), given the owner's read, write and
// search permissions, and then opened: `permissions_before` is what it had,
// for the restore to give back. The directory `name` in `parent` is never
// reached through a link; the target, by its path, is. Another's directory
// is left as it is: EACCES.
Step open_own_locked(const host::Directory& parent, const std::string& name);

// Opens the target directory, as open_own_locked does one of the user's
// that lacks the owner's read or search permission; a Failure names it as
// `shown`.
Step open_target(const std::string& host_path, const std::string& shown);

// Whether the user may search `dir`, and so list it (which opens it afresh).
bool searchable(const host::Directory& dir);

// Makes the directory `name` in `parent`; whether it did. One that exists
// is no failure (opening it tells what it is). A Failure names it as `shown`.
bool make_directory(const host::Directory& parent, const std::string& name, const std::string& shown);

// How the listing of `dir` spells `name`: `name` itself when it holds it,
// else the one name it holds that equals `name` ignoring letter case; none
// when it holds neither, or several such names. A file system that ignores
// letter case finds an entry by any spelling of its name, and lists only
// the one it holds. A Failure when the listing cannot be read.
std::optional<std::string> listed_spelling(const host::Directory& dir, const std::string& name);

}  // namespace uncover
