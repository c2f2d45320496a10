// The listings of a directory and of the directories below it that a walk
// may enter, made on several threads at once: most of the time of a walk
// over a large tree goes to the system's examination of each entry, and
// directories can be listed side by side.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tools/dos_glue/dos_disk.h"

namespace reform {

struct ListedDirectory {
    std::string host_dir;
    std::string dos_dir;
    std::vector<std::string> below;   // the host names from the start directory down to this one
    dos_glue::DirectoryListing listing;
    std::string failure;              // why it could not be listed; empty when it was
    bool gone = false;                // removed before it could be listed
};

// The start directory and, with `recurse`, every directory below it, in
// the order a depth-first walk visits them (each directory before those
// below it, these in the order of its listing), handed to `take` one at a
// time on the calling thread, each as soon as it and those before it are
// listed. A directory that cannot be read has its failure set (or, when it
// is gone, `gone`) and nothing below it listed. `take` may move a listing
// away; it is let go once `take` returns.
void walk_tree(const std::string& host_dir, const std::string& dos_dir, dev_t walk_device, bool recurse,
               dos_glue::Hidden hidden, unsigned threads, const std::function<void(ListedDirectory&)>& take);

}  // namespace reform
