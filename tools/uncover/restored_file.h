// One file being restored, from its first byte until it is in place.
//
// Its bytes go to a file that no name shows: a new one without a name
// (O_TMPFILE) where the file system makes those, else a hidden one beside
// its place (".NAME.uncover-XXXXXX", locked while it is written, so that a
// later run clears it only when a killed one left it).
//
// Once whole, the file is put in place in one step: linked (or renamed)
// under its name when that is to be free, and never over a file that is
// there all the same. A file that replaces another is first given a hidden
// name, and once it is written out to the disk (which its caller sees to,
// for many files at once) it is swapped with the file there (renameat2
// with RENAME_EXCHANGE), which is left under the hidden name for the
// caller to remove; what came there meanwhile and is never replaced (a
// directory, say) is swapped back at once. A name shows the earlier file
// or the new one, whole, at every moment, also after a crash; a file never
// put in place is removed.
// Every name is taken relative to its open directory (open_directory.h),
// through the host file engine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "tools/host_files/host_file.h"
#include "tools/uncover/open_directory.h"

namespace uncover {

// Whether `name` is a hidden name as restored files have them.
bool is_hidden_name(const std::string& name);

// Removes the hidden files that a killed restore left in `directory`
// (those that no living one holds locked); their names.
std::vector<std::string> remove_leftovers(const host::Directory& directory);

// Why what lies at a file's place is never replaced by a restored file: a
// directory; a FIFO, a device or a socket, which DOS never had; a read-only
// file, as DOS never deletes one. Empty when it may be replaced.
std::string never_replaced(const struct stat& there);

// The file a restored one is written into until it is in place.
struct Unplaced {
    host::File file;
    NameIn hidden;   // its hidden name; none while it has none
};

// A new, empty file for `final_place`; `shown` names it in messages.
Unplaced new_file_for(const NameIn& final_place, const std::string& shown);

class RestoredFile {
public:
    // The file `body`, to become `final_place`; `shown` names it in messages.
    RestoredFile(NameIn final_place, const std::string& shown, Unplaced body);
    ~RestoredFile();
    RestoredFile(const RestoredFile&) = delete;
    RestoredFile& operator=(const RestoredFile&) = delete;

    // Appends bytes. Blocks of zeros become holes: what is never written
    // reads as zeros, so the file reads the same, and a sparse file
    // restored stays sparse. Where the file system makes no holes, the
    // zeros are written.
    void write(std::span<const uint8_t> bytes);

    // Gives the file its permissions and modification time, once every
    // byte is written.
    void finish(mode_t mode, struct timespec mtime);

    // Puts the finished file under its name, which is to be free.
    void take_free_name();

    // Gives the finished file a hidden name beside its place, where it
    // waits to be written out before it replaces the file there.
    void wait_hidden();
    // Puts the file, written out, in place of the one there. Where the
    // file it displaced now lies under a hidden name; no name when none
    // was displaced.
    NameIn replace();

    // Why the file put in place could not be given its date again after
    // its renaming; empty when it was.
    const std::string& date_failure() const { return date_failure_; }

    // The directory the file is put in.
    const Directory& directory() const { return final_.directory; }

private:
    void write_at(uint64_t offset, std::span<const uint8_t> bytes);
    void finish_size();
    void extend_to(uint64_t length);
    void give_back_what_is_never_replaced();
    void date_again_after_renaming();
    NameIn placed(NameIn displaced);
    [[noreturn]] void fail_name_taken() const;

    NameIn final_;
    std::string shown_;
    host::File file_;
    NameIn hidden_;         // no name while the file has none
    uint64_t offset_ = 0;   // where the next bytes go
    uint64_t size_ = 0;     // the file's size as written so far
    bool holes_ = true;     // whether the file system grows a file by a hole
    struct timespec mtime_ {};   // the date finish gave it
    std::string date_failure_;
    bool placed_ = false;
};

}  // namespace uncover
