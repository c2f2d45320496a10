// The host file engine's operations on places (an open directory and a name
// in it): they act in the directory that was opened, wherever it has moved
// since; a free name is never taken from a file that came there meanwhile;
// leftovers of killed writers go, the files of living ones stay; and a copy
// replaces its target whole with the source's bytes, permissions and times.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.h"
#include "tools/common/failure.h"
#include "tools/host_files/host_file.h"

namespace {

namespace fs = std::filesystem;

// Sorted because the iterator promises no order. Names with a leading dot are included, so a
// temporary file left behind shows up in the comparisons.
std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write_text(const host::File& file, const std::string& text) {
    file.write_all({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Whether another open file could take the lock of the file at `path` now.
bool lockable(const std::string& path) {
    // A flock lock belongs to the open file, not to the process, so this separate open conflicts
    // with a lock the test itself holds through another descriptor. A file that cannot be opened
    // counts as not lockable.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes a held lock an immediate failure instead of a wait. A lock gained here goes
    // again with the close below, so the probe leaves no trace.
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The directory is opened, then moved, and an empty one is put at its old path. Work that went by
// path would land in the new directory; work through the open handle lands in "moved".
TEST(HostPlaces, AnOpenDirectoryKeepsItsNamesWhereverItIsMoved) {
    TempTree tree;
    tree.write("d/kept.txt", "kept");
    host::Directory directory = host::Directory::open(tree.path("d"), "cannot open d");
    fs::rename(tree.path("d"), tree.path("moved"));
    fs::create_directories(tree.path("d"));   // what now has the old path

    host::LockedTemporary temporary = host::create_locked_temporary({directory, "new.txt"}, "test", "NEW.TXT");
    write_text(temporary.file, "new");
    // The flag is false where no file has the final name yet; the swap test below passes true for
    // a name already in use.
    host::swap_or_rename({directory, temporary.name}, {directory, "new.txt"}, false, "NEW.TXT");

    // Exactly two names, so the temporary one must be gone after the rename.
    EXPECT_EQ(names_in(tree.path("moved")), (std::vector<std::string>{"kept.txt", "new.txt"}));
    EXPECT_EQ(tree.read("moved/new.txt"), "new");
    EXPECT_TRUE(names_in(tree.path("d")).empty());
    ASSERT_TRUE(host::examine({directory, "kept.txt"}));
    EXPECT_EQ(host::examine({directory, "kept.txt"})->st_size, 4);
}

TEST(HostPlaces, ATemporaryFileIsHiddenBesideItsNameAndLockedWhileItsWriterLives) {
    TempTree tree;
    fs::create_directories(tree.path("d"));
    host::Directory directory = host::Directory::open(tree.path("d"), "cannot open d");
    {
        // The inner block sets the writer's lifetime: at its closing brace the descriptor is
        // closed and the lock released, but the file stays on disk for the clearing below to find.
        host::LockedTemporary temporary = host::create_locked_temporary({directory, "DATA.DOC"}, "test", "DATA.DOC");
        EXPECT_EQ(temporary.name.rfind(".DATA.DOC.test-", 0), 0u) << temporary.name;
        // The prefix is a dot, the final name, a dot, the tag and a hyphen; six more characters
        // make the name unique.
        EXPECT_EQ(temporary.name.size(), std::string(".DATA.DOC.test-").size() + 6);
        EXPECT_TRUE(host::is_temporary_name(temporary.name, "test"));
        EXPECT_FALSE(host::is_temporary_name(temporary.name, "other"));
        EXPECT_FALSE(lockable(directory.path_of(temporary.name)));
        // Clearing while the writer still holds its lock must remove nothing.
        EXPECT_TRUE(host::remove_stale_temporaries(directory, "test").empty());
        EXPECT_EQ(names_in(tree.path("d")).size(), 1u);
    }
    // Its writer gone (the descriptor closed, as by a kill), it is a leftover.
    std::vector<std::string> removed = host::remove_stale_temporaries(directory, "test");
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_TRUE(names_in(tree.path("d")).empty());
}

// Only ".A.DOC.test-abcdef" meets every condition for removal. Each other entry fails one of them:
// the tag, the form of the name, the file type or the free lock.
TEST(HostPlaces, ClearingLeftoversTouchesNothingButUnheldTemporaryFilesOfItsTag) {
    TempTree tree;
    tree.write("d/.A.DOC.test-abcdef", "left by a killed writer");
    tree.write("d/.A.DOC.other-abcdef", "another tool's");
    tree.write("d/A.DOC", "the file itself");
    // "toolong" has seven characters where a temporary name has six.
    tree.write("d/.A.DOC.test-toolong", "not a temporary name");
    tree.write("outside.txt", "outside");
    // "linked" has the right six characters, so here the name fits and only the file type protects
    // the link.
    fs::create_symlink(tree.path("outside.txt"), tree.path("d/.B.DOC.test-linked"));
    // Opening a FIFO for reading normally waits for a writer, so a clearing that did so would hang
    // here.
    ASSERT_EQ(::mkfifo(tree.path("d/.C.DOC.test-fifo01").c_str(), 0600), 0);
    tree.write("d/.D.DOC.test-held01", "a living writer's");
    // Stands for the living writer: the lock is held through this descriptor until after the
    // clearing has run.
    int held = ::open(tree.path("d/.D.DOC.test-held01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    host::Directory directory = host::Directory::open(tree.path("d"), "cannot open d");

    EXPECT_EQ(host::remove_stale_temporaries(directory, "test"), std::vector<std::string>{".A.DOC.test-abcdef"});
    ::close(held);

    EXPECT_EQ(names_in(tree.path("d")),
              (std::vector<std::string>{".A.DOC.other-abcdef", ".A.DOC.test-toolong", ".B.DOC.test-linked",
                                        ".C.DOC.test-fifo01", ".D.DOC.test-held01", "A.DOC"}));
    EXPECT_EQ(tree.read("outside.txt"), "outside");
}

// The final name is part of the prefix, so ".A.DOC.test-" does not match the leftover of "AB.DOC".
TEST(HostPlaces, TheLeftoversOfOneFinalNameAreThoseOfItsOwnPrefix) {
    TempTree tree;
    tree.write("d/.A.DOC.test-abcdef", "left over");
    tree.write("d/.AB.DOC.test-abcdef", "another name's");
    host::remove_stale_temporaries_of(tree.path("d/A.DOC"), "test");
    EXPECT_EQ(names_in(tree.path("d")), std::vector<std::string>{".AB.DOC.test-abcdef"});
}

TEST(HostPlaces, ANameThatWasFreeIsNeverTakenFromAFileThatCameThereSince) {
    TempTree tree;
    fs::create_directories(tree.path("d"));
    host::Directory directory = host::Directory::open(tree.path("d"), "cannot open d");
    host::LockedTemporary temporary = host::create_locked_temporary({directory, "A.DOC"}, "test", "A.DOC");
    write_text(temporary.file, "restored");
    tree.write("d/A.DOC", "came meanwhile");

    // A refused rename leaves both files whole: the newcomer keeps the name, and the restored data
    // stays under the temporary one.
    EXPECT_FALSE(host::rename_unless_taken({directory, temporary.name}, {directory, "A.DOC"}, "A.DOC"));
    EXPECT_EQ(tree.read("d/A.DOC"), "came meanwhile");
    EXPECT_EQ(tree.read("d/" + temporary.name), "restored");

    std::optional<host::File> unnamed = host::create_unnamed(directory, "B.DOC");
    // The skip ends the test here, after the checks on named temporaries have already run.
    if (!unnamed) GTEST_SKIP() << "this file system makes no unnamed files";
    tree.write("d/B.DOC", "came meanwhile");
    EXPECT_FALSE(host::link_as(*unnamed, {directory, "B.DOC"}, "B.DOC"));
    EXPECT_EQ(tree.read("d/B.DOC"), "came meanwhile");
    // A refused link does not use up the unnamed file; the same handle can still be given a free
    // name.
    EXPECT_TRUE(host::link_as(*unnamed, {directory, "C.DOC"}, "C.DOC"));
    EXPECT_TRUE(fs::exists(tree.path("d/C.DOC")));
}

TEST(HostPlaces, ASwapLeavesTheEarlierFileUnderTheTemporaryName) {
    TempTree tree;
    tree.write("d/A.DOC", "earlier");
    host::Directory directory = host::Directory::open(tree.path("d"), "cannot open d");
    host::LockedTemporary temporary = host::create_locked_temporary({directory, "A.DOC"}, "test", "A.DOC");
    write_text(temporary.file, "new");

    bool swapped = host::swap_or_rename({directory, temporary.name}, {directory, "A.DOC"}, true, "A.DOC");

    EXPECT_EQ(tree.read("d/A.DOC"), "new");
    // If the two names were exchanged, the earlier data survives under the temporary name. If not,
    // a rename replaced it and only the final name is left.
    if (swapped)
        EXPECT_EQ(tree.read("d/" + temporary.name), "earlier");
    else
        EXPECT_EQ(names_in(tree.path("d")), std::vector<std::string>{"A.DOC"});
}

TEST(HostPlaces, AnUnnamedFileGetsALockedTemporaryNameBesideItsFinalOne) {
    TempTree tree;
    fs::create_directories(tree.path("d"));
    host::Directory directory = host::Directory::open(tree.path("d"), "cannot open d");
    std::optional<host::File> unnamed = host::create_unnamed(directory, "A.DOC");
    if (!unnamed) GTEST_SKIP() << "this file system makes no unnamed files";
    // Until it is linked the file has no directory entry, so a listing finds nothing.
    EXPECT_TRUE(names_in(tree.path("d")).empty());

    std::string name = host::link_temporary_name(*unnamed, {directory, "A.DOC"}, "test", "A.DOC");

    EXPECT_EQ(names_in(tree.path("d")), std::vector<std::string>{name});
    EXPECT_TRUE(host::is_temporary_name(name, "test"));
    // The new name must appear with its lock held, or a clearing by another process could take the
    // file for a leftover.
    EXPECT_FALSE(lockable(directory.path_of(name)));
    EXPECT_TRUE(host::remove_stale_temporaries(directory, "test").empty());
}

TEST(HostFiles, ReadWholeReadsEveryByteAndRefusesWhatIsNoRegularFile) {
    TempTree tree;
    // 307207 bytes, seven past a multiple of 1024, so reading in blocks of such a size ends with a
    // short one.
    std::string big(300 * 1024 + 7, '\0');
    // The values repeat every 251 bytes, a prime, so a block of 4096 bytes lost or read twice
    // would shift the pattern and show in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    tree.write("big.bin", big);
    tree.write("empty", "");
    EXPECT_EQ(host::read_whole(tree.path("big.bin"), "BIG.BIN"), big);
    EXPECT_EQ(host::read_whole(tree.path("empty"), "EMPTY"), "");
    ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
    EXPECT_THROW(host::read_whole(tree.path("fifo"), "FIFO"), tool::Failure);   // and never waits for a writer
    EXPECT_THROW(host::read_whole(tree.path("missing"), "MISSING"), tool::Failure);
}

TEST(HostFiles, ACopyReplacesItsTargetWholeWithTheSourcesBytesPermissionsAndTimes) {
    TempTree tree;
    std::string data(200 * 1024, 'x');
    // Differs from the helper's default mtime of 1600000000, which the target gets, so the check
    // below can tell whose time was kept.
    tree.write("from/A.DOC", data, 1500000000);
    ::chmod(tree.path("from/A.DOC").c_str(), 0640);
    tree.write("to/A.DOC", "earlier");
    // Has the form of a temporary name with the tag "moving", so the copy is expected to clear it
    // on its way.
    tree.write("to/.A.DOC.moving-killed", "left by a killed copy");

    host::File source = host::File::open_read(tree.path("from/A.DOC"), "FROM\\A.DOC");
    host::replace_with_copy(source, tree.path("to/A.DOC"), "TO\\A.DOC", "moving");

    EXPECT_EQ(tree.read("to/A.DOC"), data);
    EXPECT_EQ(names_in(tree.path("to")), std::vector<std::string>{"A.DOC"});
    struct stat st {};
    ASSERT_EQ(::stat(tree.path("to/A.DOC").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions with the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1500000000);
    EXPECT_EQ(tree.read("from/A.DOC"), data);   // removing the source is the caller's
}

TEST(HostFiles, AFailureKeepsTheErrnoOfTheHostCall) {
    TempTree tree;
    try {
        host::Directory::open(tree.path("missing"), "cannot open MISSING");
        FAIL() << "a missing directory opened";
    } catch (const tool::Failure& failure) {
        EXPECT_EQ(failure.host_errno, ENOENT);
        // rfind with position 0 tests for a prefix; the host's own wording after it is left open.
        EXPECT_EQ(std::string(failure.what()).rfind("cannot open MISSING: ", 0), 0u) << failure.what();
    }
}

}  // namespace
