// The spares of a restore: the files it displaced, kept open and locked
// until another file is written into one (see restored_file.h), or given
// up for removal.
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

#include "tools/uncover/restored_file.h"

namespace uncover {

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

    // Whether the looks of a new file of `directory` are known.
    bool knows(size_t directory);
    void learn(size_t directory, const NewFileLooks& looks);

    // A spare for a file of `size` and permissions `mode` about to be
    // written into `directory`, if there is one that fits; that file is no
    // longer expected. Spares found unfit, or that no file wants any more,
    // go to `leftovers`.
    std::optional<Spare> take(size_t directory, uint64_t size, mode_t mode, std::vector<Leftover>& leftovers);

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

}  // namespace uncover
