// The walk over a tree to back up: directories listed on several threads
// and handed over one at a time in the order of a depth-first walk.
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.h"
#include "tools/dos_glue/dos_disk.h"
#include "tools/reform/tree_listing.h"

namespace {

struct Walked {
    std::vector<std::string> order;   // each directory by its path below the start ("A/B"), as handed over
    std::map<std::string, std::vector<std::string>> listed_below;   // the directories each listing names, in its order
};

std::string path_of(const std::vector<std::string>& parts) {
    std::string path;
    for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
    return path;
}

Walked walked(const TempTree& tree, unsigned threads) {
    Walked walk;
    dev_t device = dos_glue::device_of(tree.path("top"), "C:\\TOP");
    reform::walk_tree(tree.path("top"), "C:\\TOP", device, true, dos_glue::Hidden::included, threads,
                      [&](reform::ListedDirectory& directory) {
                          std::string path = path_of(directory.below);
                          EXPECT_EQ(directory.listing.files.size(), 1u) << path;
                          walk.order.push_back(path);
                          for (const std::string& name : directory.listing.directories)
                              walk.listed_below[path].push_back(path.empty() ? name : path + "/" + name);
                      });
    return walk;
}

// A tree wide and deep enough that many directories are listed at once:
// twelve directories of five, one of them with a chain eight deep below it.
void make_tree(const TempTree& tree) {
    tree.write("top/f", "x");
    for (int a = 0; a < 12; ++a) {
        std::string upper = "top/D" + std::to_string(a);
        tree.write(upper + "/f", "x");
        for (int b = 0; b < 5; ++b) tree.write(upper + "/E" + std::to_string(b) + "/f", "x");
    }
    std::string chain = "top/D3/E2";
    for (int depth = 0; depth < 8; ++depth) tree.write((chain += "/C" + std::to_string(depth)) + "/f", "x");
}

TEST(TreeWalk, HandsEachDirectoryOverOnceInWalkOrderWhateverTheThreads) {
    TempTree tree;
    make_tree(tree);
    Walked alone = walked(tree, 1);
    const std::vector<std::string>& order = alone.order;
    ASSERT_EQ(order.size(), 1u + 12 + 12 * 5 + 8);
    // Depth first: each directory is followed by the directories below it,
    // in the order its listing names them, each with those below it.
    std::vector<std::string> expected{""};
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
        std::string path = stack.back();
        stack.pop_back();
        const std::vector<std::string>& below = alone.listed_below[path];
        stack.insert(stack.end(), below.rbegin(), below.rend());
        if (!path.empty()) expected.push_back(path);
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(order[1], "D0");
    EXPECT_EQ(order[2], "D0/E0");
    for (unsigned threads : {2u, 5u, 16u}) EXPECT_EQ(walked(tree, threads).order, order) << threads << " threads";
}

// A taker that fails ends the walk: the other threads stop listing, and
// the failure comes out.
TEST(TreeWalk, AFailureOfTheTakerEndsTheWalk) {
    TempTree tree;
    make_tree(tree);
    dev_t device = dos_glue::device_of(tree.path("top"), "C:\\TOP");
    size_t taken = 0;
    EXPECT_THROW(reform::walk_tree(tree.path("top"), "C:\\TOP", device, true, dos_glue::Hidden::included, 8,
                                   [&](reform::ListedDirectory&) {
                                       if (++taken == 3) throw std::runtime_error("full");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(taken, 3u);
}

}  // namespace
