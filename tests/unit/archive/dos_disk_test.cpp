// What the archive tools do with host names: entry names that must stay
// inside a target, and what a walk of a directory shows.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "temp_tree.h"
#include "tools/archive/entry_path.h"
#include "tools/common/tool_output.h"
#include "tools/dos_glue/dos_disk.h"

namespace {

// Each row gives a raw name and the parts expected from it. A ".." takes away the part before it:
// "a/../b" leaves "b", while in "a/../../b" the second ".." has nothing left to take and the name
// is refused. "a/.." is refused as well, since no part remains to name an entry.
TEST(EntryPath, StaysBelowTheTargetOrIsRefused) {
    struct Case {
        const char* name;
        const char* parts;   // joined by "/"; empty when refused
    };
    // "/" alone separates; ":" and "\" are bytes of a name.
    const Case cases[] = {
        {"x.doc", "x.doc"},         {"LETTERS/x.doc", "LETTERS/x.doc"}, {"a\\b.txt", "a\\b.txt"},
        {"a/../b", "b"},            {"./a//b", "a/b"},                  {"\\abs", "\\abs"},
        {"C:/x", "C:/x"},           {"C:x", "C:x"},                     {"..\\..\\evil", "..\\..\\evil"},
        {"a/../C:x", "C:x"},        {"a/b:c", "a/b:c"},                 {"..x/y..", "..x/y.."},
        {"../evil", ""},            {"/abs", ""},                       {"a/../../b", ""},
        {"a/..", ""},               {"", ""},                           {"..", ""},
        {"./../x", ""},             {"../up/", ""},                     {"//server/share", ""},
    };
    for (const Case& c : cases) {
        archive::EntryPath path = archive::entry_path(c.name);
        std::string joined;
        for (const std::string& part : path.parts) joined += (joined.empty() ? "" : "/") + part;
        // For a refused name only the presence of a reason is checked; its wording and any parts
        // are left open.
        if (std::string(c.parts).empty()) {
            EXPECT_FALSE(path.refusal.empty()) << c.name;
        } else {
            EXPECT_TRUE(path.refusal.empty()) << c.name << ": " << path.refusal;
            EXPECT_EQ(joined, c.parts) << c.name;
        }
    }
    // A trailing "/" marks a directory. A backslash is an ordinary byte, so "SUB\" is the name of
    // a file.
    EXPECT_TRUE(archive::entry_path("SUB/").directory);
    EXPECT_FALSE(archive::entry_path("SUB\\").directory);
    // The length is given because a view made from the literal alone would end at the NUL and hold
    // just "a", which is a good name.
    EXPECT_FALSE(archive::entry_path(std::string_view("a\0b", 3)).refusal.empty());
}

TEST(EntryPath, AShownNameHasNoControlBytes) {
    // Each control byte becomes "\x" and two upper-case digits, DEL (0x7F) among them; "~" (0x7E),
    // just below it, stays as it is.
    EXPECT_EQ(tool::shown_name("a\nb\x1b[2J\x7f\x1f~"), "a\\x0Ab\\x1B[2J\\x7F\\x1F~");
    // Bytes above 0x7F pass unchanged, so UTF-8 names stay readable: C3 A9 is one accented letter.
    EXPECT_EQ(tool::shown_name("caf\xc3\xa9.txt"), "caf\xc3\xa9.txt");
}

TEST(DosDisk, AListingShowsWhatADosDiskHad) {
    TempTree tree;
    tree.write("top/b.txt", "b");
    tree.write("top/A.txt", "a");
    tree.write("top/.hidden", "h");
    tree.write("elsewhere/target.txt", "t");
    std::filesystem::create_directories(tree.path("top/sub"));
    std::filesystem::create_directories(tree.path("top/.git"));
    // Three links with different ends: a directory, a file and nothing. Only the one to a file may
    // appear among the files.
    std::filesystem::create_symlink(tree.path("elsewhere"), tree.path("top/dirlink"));
    std::filesystem::create_symlink(tree.path("elsewhere/target.txt"), tree.path("top/filelink"));
    std::filesystem::create_symlink(tree.path("nowhere"), tree.path("top/dangling"));
    ASSERT_EQ(mkfifo(tree.path("top/pipe").c_str(), 0644), 0);

    std::string top = tree.path("top");
    auto listing = dos_glue::list_directory(top, dos_glue::device_of(top, "TOP"), "TOP");
    std::vector<std::string> files;
    for (const auto& file : listing.files) files.push_back(file.name);
    // The order counts too, as the vectors are compared element by element. ".hidden" is absent
    // here, and neither it nor ".git" turns up among the directories or the skipped entries below.
    EXPECT_EQ(files, (std::vector<std::string>{"A.txt", "b.txt", "filelink"}));
    // The target holds the single byte "t"; the size of the link itself would be the length of the
    // path it stores.
    EXPECT_EQ(listing.files[2].size, 1u);   // the file the link points to
    EXPECT_EQ(listing.directories, std::vector<std::string>{"sub"});
    std::vector<std::pair<std::string, dos_glue::SkipReason>> skipped;
    for (const auto& entry : listing.skipped) skipped.emplace_back(entry.name, entry.reason);
    EXPECT_EQ(skipped, (std::vector<std::pair<std::string, dos_glue::SkipReason>>{
                           {"dangling", dos_glue::SkipReason::link_to_nowhere},
                           {"dirlink", dos_glue::SkipReason::directory_link},
                           {"pipe", dos_glue::SkipReason::special_file}}));

    // A walk for directories looks at nothing the host lists as a file or a
    // FIFO; a link may lead to a directory, and is looked at.
    auto directories = dos_glue::list_directory(top, dos_glue::device_of(top, "TOP"), "TOP", dos_glue::Listed::directories);
    EXPECT_EQ(directories.directories, std::vector<std::string>{"sub"});
    std::vector<std::string> looked_at;
    for (const auto& file : directories.files) looked_at.push_back(file.name);
    for (const auto& entry : directories.skipped) looked_at.push_back(entry.name);
    // Files are gathered before skipped entries, which puts "filelink" first. "A.txt", "b.txt" and
    // "pipe" are in neither list, because this kind of walk passes them by.
    EXPECT_EQ(looked_at, (std::vector<std::string>{"filelink", "dangling", "dirlink"}));

    // A directory of another device is not entered.
    auto foreign = dos_glue::list_directory(top, dos_glue::device_of(top, "TOP") + 1, "TOP");
    // A device number one higher than that of "top" makes "sub" look like part of another file
    // system, with no mount needed.
    EXPECT_TRUE(foreign.directories.empty());
    ASSERT_FALSE(foreign.skipped.empty());
}

// The archiver of a whole tree asks for hidden entries too, and for the
// directory's own date; what the process may not read is named apart.
TEST(DosDisk, AListingForATreeTakesHiddenEntriesAndNamesWhatCannotBeRead) {
    TempTree tree;
    tree.write("top/.hidden", "h");
    tree.write("top/plain", "p");
    tree.write("top/locked", "l");
    std::filesystem::create_directories(tree.path("top/.git"));
    // The link leads to itself, so following it fails with ELOOP rather than ENOENT; both are
    // expected to be reported as a link to nowhere.
    std::filesystem::create_symlink(tree.path("top/loop"), tree.path("top/loop"));
    ::chmod(tree.path("top/locked").c_str(), 0);
    std::string top = tree.path("top");
    struct stat own {};
    // Read after the last entry is made, since creating an entry changes the directory's mtime,
    // which is compared with the listing's own record below.
    ASSERT_EQ(::stat(top.c_str(), &own), 0);

    auto listing = dos_glue::list_directory(top, own.st_dev, "TOP", dos_glue::Listed::everything, dos_glue::Hidden::included);

    std::vector<std::string> files;
    for (const auto& file : listing.files) files.push_back(file.name);
    std::vector<std::string> unreadable;
    for (const auto& entry : listing.unreadable) unreadable.push_back(entry.name);
    // Mode 0 does not stop root, so the same tree has two right answers: for root "locked" is a
    // file like the others, for anyone else it moves from the files to the unreadable entries.
    if (geteuid() == 0) {
        EXPECT_EQ(files, (std::vector<std::string>{".hidden", "locked", "plain"}));   // root reads it all
        EXPECT_TRUE(unreadable.empty());
    } else {
        EXPECT_EQ(files, (std::vector<std::string>{".hidden", "plain"}));
        EXPECT_EQ(unreadable, std::vector<std::string>{"locked"});
    }
    EXPECT_EQ(listing.directories, std::vector<std::string>{".git"});
    // An assertion that ends the test, because the next line indexes the first element.
    ASSERT_EQ(listing.skipped.size(), 1u);
    EXPECT_EQ(listing.skipped[0].reason, dos_glue::SkipReason::link_to_nowhere);   // a link to itself
    EXPECT_EQ(listing.self.mtime, own.st_mtime);
    EXPECT_TRUE(S_ISDIR(listing.self.mode));

    // Caught by hand rather than with EXPECT_THROW, so that the errno carried by the exception can
    // be checked.
    try {
        dos_glue::list_directory(tree.path("top/none"), own.st_dev, "NONE");
        ADD_FAILURE() << "a missing directory was listed";
    } catch (const dos_glue::UnreadableDirectory& failure) {
        EXPECT_EQ(failure.host_errno, ENOENT);
    }
}

// Two names here differ only in case, which needs a host file system that tells them apart.
// "letter.doc" must find its exact match even though "Letter.DOC" fits too. "LETTER.DOC" matches
// neither exactly, and the expected answer is the one that sorts first by bytes ("L" is 0x4C, "l"
// is 0x6C).
TEST(DosDisk, FindsEntriesWithoutRegardToCaseExactFirst) {
    TempTree tree;
    tree.write("d/Letter.DOC", "1");
    tree.write("d/letter.doc", "2");
    tree.write("d/Other.txt", "3");
    EXPECT_EQ(dos_glue::find_entry(tree.path("d"), "letter.doc"), "letter.doc");
    EXPECT_EQ(dos_glue::find_entry(tree.path("d"), "LETTER.DOC"), "Letter.DOC");
    EXPECT_EQ(dos_glue::find_entry(tree.path("d"), "OTHER.TXT"), "Other.txt");
    EXPECT_EQ(dos_glue::find_entry(tree.path("d"), "missing"), std::nullopt);
}

}  // namespace
