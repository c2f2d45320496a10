// The spares of a restore: the files it displaced, kept open and locked
// until another file is written into one where it lies, or given up for
// removal. Restoring over a tree restored before, this saves freeing each
// displaced file's blocks and finding new ones for the next file; a file
// system that discards freed blocks on the device does that one file at a
// time, and waits for the device.
//
// A file written into a spare takes over its blocks. Where it needs fewer,
// the rest is freed (one discard more on a file system that discards);
// where it needs more, the new ones lie elsewhere, and the file is in one
// more piece each time it is restored. So a spare goes to a file that
// takes the same room on the disk: one of its own directory if there is
// one, else one of any other. A large file may also take the smallest
// larger spare: what is freed then is far less than the whole spare, which
// would be freed otherwise. The sizes of all files yet to be written are
// known from the start, so a spare that no file will want is removed at
// once rather than held to the end.
//
// A spare is rewritten only when nothing else holds it open or mapped
// (which a write lease finds), it has no other link, it looks as a new file
// of its directory would (owner, group, attribute flags, no extended
// attributes), the same may read it as may read the new file, and none may
// change it who may not change the new one: the new bytes are written under
// the spare's permissions, and its earlier bytes reach no one who could not
// read them already. The new bytes reach the disk in the system's own
// time, as those of every restored file do, so a crash before can show the
// earlier ones under the new name; the archive restored from is never at
// risk.
//
// What they save, measured with release builds on ext4 mounted with
// discard, restoring 32,570 files (644 MB, a 257 MB archive), median of 5
// runs alternated: over the same tree restored before (-o), 1.46 s with
// spares against 3.50 s when each file is written anew and renamed over
// the old one, and 3.12 s when the old one is swapped out and removed by
// threads of their own; on 2 CPUs 2.27 s against 6.27 s and 3.28 s. A
// fresh restore, which finds no file to displace, takes 0.83 s and 0.79 s
// (1.75 s and 1.52 s on 2 CPUs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "tools/host_files/host_file.h"
#include "tools/uncover/open_directory.h"
#include "tools/uncover/restored_file.h"

namespace uncover {

// What a new file made in a directory is like, as far as it matters for
// giving a spare the looks of a new one: its owner, group and attribute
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

// A file to remove: where it lies under its hidden name, and the file that
// displaced it.
struct Leftover {
    NameIn file;
    std::string shown;
};

class SpareFiles {
public:
    // At most `limit` spares are held open at once; files take room on the
    // disk in blocks of `block_size` bytes; files of `large` bytes or more
    // are large.
    SpareFiles(size_t limit, uint64_t block_size, uint64_t large)
        : limit_(limit), block_size_(block_size), large_(room_for(large)) {}

    // A file of `size` bytes is yet to be written; or no longer is, as it
    // will not be written after all.
    void expect(uint64_t size);
    std::vector<Leftover> forgo(uint64_t size);

    // Learns from `new_file`, just made in `directory`, what a new file
    // there looks like, unless that is known already.
    void learn_from(size_t directory, const host::File& new_file);

    // A spare to write a file of `size` and permissions `mode` into, about
    // to be written into `directory`, if there is one that fits; `shown`
    // names that file. The file is no longer expected. Spares found unfit,
    // or that no file wants any more, go to `leftovers`.
    std::optional<Unplaced> take(size_t directory, uint64_t size, mode_t mode, const std::string& shown,
                                 std::vector<Leftover>& leftovers);

    // Keeps the file that `shown` displaced to `hidden` in `directory` as
    // a spare; false when it is not kept, and the caller removes it.
    bool keep(size_t directory, const NameIn& hidden, const std::string& shown);

    // Gives up every spare.
    std::vector<Leftover> give_up();

private:
    struct Held {
        size_t directory;
        Spare spare;
    };
    using Spares = std::multimap<uint64_t, Held>;   // by the room they take

    uint64_t room_for(uint64_t size) const { return (size + block_size_ - 1) / block_size_ * block_size_; }
    // Whether a file yet to be written would take a spare of `room`; the
    // rest under the lock.
    bool wanted(uint64_t room) const;
    void unexpect(uint64_t room);
    // Gives up the spares of `room` once no file wants it.
    void drop_unwanted(uint64_t room, std::vector<Leftover>& leftovers);
    Spares::iterator best_for(size_t directory, uint64_t room);
    static Leftover given_up(Spare& spare);

    std::mutex mutex_;
    std::unordered_map<size_t, NewFileLooks> looks_;   // by directory
    std::unordered_map<uint64_t, size_t> expected_;    // room: the files yet to be written that take it
    size_t large_expected_ = 0;                         // of those, the large ones
    Spares spares_;
    size_t limit_;
    uint64_t block_size_;
    uint64_t large_;   // the room of the smallest large file
};

// How many spares a restore may hold open at once: each holds a descriptor,
// and they stay well within the process's limit.
size_t spare_limit();

// Clears `length` bytes at `offset` of a spare being written into, where
// the new file has a hole over its earlier bytes.
void clear_earlier_bytes(const host::File& file, uint64_t offset, uint64_t length);

}  // namespace uncover
