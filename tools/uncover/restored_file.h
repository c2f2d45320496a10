// One file being restored, from its first byte until it is in place.
//
// Its bytes go to a file that no name shows: a new one without a name
// (O_TMPFILE) where the file system makes those, else a hidden one beside
// its place (".NAME.uncover-XXXXXX", locked while it is written, so that a
// later run clears it only when a killed one left it). Or they go to a
// spare: a file this restore displaced from another name, which nothing
// holds open, rewritten where it lies. Rewriting a spare saves freeing its
// blocks and finding new ones; a file system that discards freed blocks on
// the device does that one file at a time, and waits for the device.
//
// Once whole, the file is put in place in one step: linked (or renamed)
// under its name when that is to be free, and never over a file that is
// there all the same; else swapped with the file there (renameat2 with
// RENAME_EXCHANGE), which is left under the hidden name for the caller to
// reuse or remove. A name shows the earlier file or the new one, whole, at
// every moment; a file never put in place is removed. Every name is taken
// relative to its open directory (open_directory.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tools/host_files/host_file.h"
#include "tools/uncover/open_directory.h"

namespace uncover {

// What a new file made in a directory is like, as far as it matters for
// giving a file the looks of a new one: its owner, group and attribute
// flags; `plain` when it carries no extended attributes (access lists,
// security labels), which a spare could not be given.
struct NewFileLooks {
    uid_t owner = 0;
    gid_t group = 0;
    long flags = 0;   // FS_IOC_GETFLAGS; -1 where the file system has none
    bool plain = false;
    bool operator==(const NewFileLooks&) const = default;
};

// A displaced file kept for rewriting: open for writing and locked.
struct Spare {
    host::File file;
    NameIn hidden;           // where it lies
    std::string shown;       // the name of the file that displaced it, for messages
    uint64_t size = 0;
};

// Whether `name` is a hidden name as restored files have them.
bool is_hidden_name(const std::string& name);

// Removes the hidden files that a killed restore left in `directory`
// (those that no living one holds locked); their names.
std::vector<std::string> remove_leftovers(const OpenDirectory& directory);

// The looks of the open file `fd`; nothing when it cannot be examined.
std::optional<NewFileLooks> looks_of(int fd);

// Whether `spare` can be rewritten now into a file of permissions `mode`:
// nothing else holds it open or mapped (which a write lease finds), it has
// no other link, it looks as a new file of its directory would, and whoever
// may read the new file could read the spare's earlier bytes already. The
// new bytes reach the disk in the system's own time, so a crash before can
// show the earlier ones under the new name.
bool may_rewrite(const Spare& spare, const NewFileLooks& new_file, mode_t mode);

class RestoredFile {
public:
    // A file to become `final_place`; `shown` names it in messages. It
    // rewrites `spare` when given one, else it is a new file.
    RestoredFile(NameIn final_place, const std::string& shown, std::optional<Spare> spare);
    ~RestoredFile();
    RestoredFile(const RestoredFile&) = delete;
    RestoredFile& operator=(const RestoredFile&) = delete;

    // Appends bytes. Blocks of zeros become holes: what is never written
    // reads as zeros, so the file reads the same, and a sparse file
    // restored stays sparse.
    void write(std::span<const uint8_t> bytes);

    // The looks of this new file; nothing for a spare.
    std::optional<NewFileLooks> new_file_looks() const;

    // Gives the file its permissions and modification time and puts it in
    // place; `replaces` tells whether a file is expected under the name.
    // Where the file it displaced now lies under a hidden name; no name
    // when none was displaced.
    NameIn put_in_place(bool replaces, mode_t mode, int64_t mtime);

private:
    void write_at(uint64_t offset, std::span<const uint8_t> bytes);
    void make_hole(uint64_t offset, uint64_t length);
    void finish_size();
    void create_hidden();
    void give_hidden_name();
    bool link_as(const std::string& name);
    NameIn swap_into_place();
    void rename_to_free_name();
    [[noreturn]] void fail_name_taken() const;
    [[noreturn]] void fail(int host_errno) const;

    NameIn final_;
    std::string shown_;
    host::File file_;
    NameIn hidden_;               // no name while the file has none
    uint64_t earlier_size_ = 0;   // of the spare's earlier bytes, which holes must clear
    uint64_t offset_ = 0;         // where the next bytes go
    uint64_t size_ = 0;           // the file's size as written so far
    bool rewrites_spare_ = false;
    bool placed_ = false;
};

}  // namespace uncover
