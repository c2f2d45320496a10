// File search, copying, showing, deleting, line input, directories and the
// DOS error line, on real files of a temporary machine.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files_machine.h"

namespace fs = std::filesystem;

namespace {

using FindTest = MachineTest;
using CopyTest = MachineTest;
using ReadLineTest = MachineTest;
using DirectoryTest = MachineTest;

// No match comes back as nullopt, which keeps it apart from a found name. The name is copied out
// of the context, so a later search cannot change the result.
std::optional<std::string> first_match(ScriptContext& ctx, Text pattern) {
    if (!find_first(ctx, pattern)) return std::nullopt;
    return std::string(found_name(ctx));
}

// The first search sets up the state in the context that find_next goes on from. A set is used
// because a folder gives its files in no promised order.
std::set<std::string> every_match(ScriptContext& ctx, Text pattern) {
    std::set<std::string> names;
    for (bool found = find_first(ctx, pattern); found; found = find_next(ctx)) names.insert(found_name(ctx));
    return names;
}

// DATA holds one ordinary file, a hidden one and a directory; EMPTY holds
// only a directory.
void make_data_tree() {
    write_bytes(host("C:\\DATA\\file.txt"), "data");
    write_bytes(host("C:\\DATA\\.hidden"), "hidden");
    fs::create_directories(host("C:\\DATA\\SUB"));
    fs::create_directories(host("C:\\EMPTY\\INNER"));
}

TEST_F(FindTest, PlainNameGivesTheStoredNameInUpperCase) {
    make_data_tree();
    // Only the found name is put in upper case; the directory part keeps the spelling of the
    // pattern, here the small letters of data.
    EXPECT_EQ(first_match(ctx, "C:\\data\\file.txt"), "C:\\data\\FILE.TXT");
    // Without drive or directory the full name is the found name alone.
    write_bytes(host("C:\\WORK\\rec1.tmp"), "r");
    ASSERT_EQ(dos::change_directory("C:\\WORK"), dos::Error::none);
    EXPECT_EQ(first_match(ctx, "Rec*.*"), "REC1.TMP");
}

TEST_F(FindTest, NamesThatAreNot83AreFoundWhole) {
    write_bytes(host("A:\\C.zip\\LETTERS2024.DOC"), "archive");
    // The stem has eleven letters, more than the eight of a DOS name, and must come back without
    // being shortened.
    EXPECT_EQ(first_match(ctx, "A:\\C.zip\\letters2024.doc"), "A:\\C.zip\\LETTERS2024.DOC");
    // A pattern that is only the beginning of the stored name, DO against DOC, must not match.
    EXPECT_EQ(first_match(ctx, "A:\\C.zip\\LETTERS2024.DO"), std::nullopt);
}
TEST_F(FindTest, DirectoryNameStandsForItsFiles) {
    make_data_tree();
    const struct {
        const char* pattern;
        std::optional<std::string> match;
    } cases[] = {
        {"C:\\DATA", "C:\\DATA\\FILE.TXT"},
        {"C:\\DATA\\", "C:\\DATA\\FILE.TXT"},
        {"C:\\EMPTY", std::nullopt},
        {"C:\\EMPTY\\", std::nullopt},
        {"C:\\NOWHERE", std::nullopt},
        // A wildcard that matches only the directory is not retried as one.
        {"C:\\DAT?", std::nullopt},
        {"C:\\DA*", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(first_match(ctx, c.pattern), c.match) << c.pattern;
}

TEST_F(FindTest, FindsEveryOrdinaryFileAndNothingHidden) {
    write_bytes(host("C:\\D\\a.txt"), "a");
    write_bytes(host("C:\\D\\b.txt"), "b");
    write_bytes(host("C:\\D\\r.txt"), "r");
    // A file that can only be read is still an ordinary file and has to be listed.
    fs::permissions(host("C:\\D\\r.txt"), fs::perms::owner_read);
    write_bytes(host("C:\\D\\.secret"), "s");
    // The directory has a name that fits the pattern, so it can be left out only by its kind.
    fs::create_directories(host("C:\\D\\SUB.TXT"));
    EXPECT_EQ(every_match(ctx, "C:\\D\\*.*"),
              (std::set<std::string>{"C:\\D\\A.TXT", "C:\\D\\B.TXT", "C:\\D\\R.TXT"}));
    // The loop in every_match ran until find_next said no; asking once more must not start the
    // search again.
    EXPECT_FALSE(find_next(ctx)) << "a search that ended stays ended";
}

// The machine takes "/" as "\": a found name lands after the last of
// either, never in the current directory of the pattern's drive.
TEST_F(FindTest, ForwardSlashesEndTheDirectoryPartAsBackslashesDo) {
    write_bytes(host("C:\\DATA\\file.txt"), "data");
    // A decoy with the same name in the current directory: if a slash were not taken as the end of
    // the directory part, the found name would point here.
    write_bytes(host("C:\\WORK\\file.txt"), "work");
    ASSERT_EQ(dos::change_directory("C:\\WORK"), dos::Error::none);
    EXPECT_EQ(first_match(ctx, "C:/DATA/*.*"), "C:/DATA/FILE.TXT");
    EXPECT_EQ(first_match(ctx, "/DATA/F*.TXT"), "/DATA/FILE.TXT");
    // The pattern names a directory, so a backslash is added to it, while the slash already in the
    // pattern stays.
    EXPECT_EQ(first_match(ctx, "C:/DATA"), "C:/DATA\\FILE.TXT");
    // Deleting acts on the found name, so a wrongly built one would remove the decoy in WORK
    // instead.
    delete_files(ctx, "C:/DATA/*.*");
    EXPECT_FALSE(fs::exists(host("C:\\DATA\\file.txt")));
    EXPECT_EQ(file_bytes(host("C:\\WORK\\file.txt")), "work") << "a file of the same name elsewhere stays";
}

TEST_F(FindTest, DriveAloneSearchesItsRootWhateverItsCurrentDirectory) {
    write_bytes(host("A:\\root.txt"), "root");
    write_bytes(host("A:\\SUB\\sub.txt"), "sub");
    // Moves drive A off its root, so that a search of the current directory would give SUB.TXT
    // instead of ROOT.TXT.
    ASSERT_EQ(dos::change_directory("A:\\SUB"), dos::Error::none);
    EXPECT_EQ(first_match(ctx, "A:"), "A:\\ROOT.TXT");
}

TEST_F(FindTest, BlankOrCutPatternFindsNothingAndEndsTheSearch) {
    write_bytes(host("C:\\D\\a.txt"), "a");
    write_bytes(host("C:\\D\\b.txt"), "b");
    // The cut text spells a file that exists, so only the cut flag can make its search fail.
    for (const StrVar& pattern : {join({""}), join({" "}), cut_text("C:\\D\\A.TXT")}) {
        // Starts a search with two matches and takes one, so a second is still waiting. If the
        // failed search did not end this one, find_next would deliver it.
        ASSERT_TRUE(find_first(ctx, "C:\\D\\*.*"));
        EXPECT_FALSE(find_first(ctx, pattern)) << "[" << pattern.c_str() << "]";
        EXPECT_FALSE(find_next(ctx)) << "the earlier search must not go on";
    }
}

// The pattern buffer holds 64 bytes: the directory part and a found name of
// up to 12 characters with its NUL. A 47-character directory below the root
// of C leaves exactly room; one more character does not.
TEST_F(FindTest, PatternWithoutRoomForItsFullNameFindsNothing) {
    const std::string fits(47, 'D');
    const std::string too_long(48, 'E');
    write_bytes(host("C:\\" + fits + "\\f.txt"), "f");
    // This file exists too, so the failure below comes from the missing room. The short F.TXT
    // would fit, but room is reckoned for a name of full length.
    write_bytes(host("C:\\" + too_long + "\\f.txt"), "f");
    EXPECT_EQ(first_match(ctx, join({"C:\\", fits.c_str(), "\\F.TXT"})), "C:\\" + fits + "\\F.TXT");
    // Without the file name the same reckoning applies after the backslash has been added.
    EXPECT_EQ(first_match(ctx, join({"C:\\", fits.c_str()})), "C:\\" + fits + "\\F.TXT");
    EXPECT_EQ(first_match(ctx, join({"C:\\", too_long.c_str(), "\\F.TXT"})), std::nullopt);
    EXPECT_EQ(first_match(ctx, join({"C:\\", too_long.c_str()})), std::nullopt);
    // Here the pattern alone is longer than the buffer.
    EXPECT_EQ(first_match(ctx, join({"C:\\", std::string(100, 'X').c_str()})), std::nullopt);
}

TEST_F(FindTest, DeleteFilesTakesOrdinaryFilesOnly) {
    make_data_tree();
    write_bytes(host("C:\\DATA\\keep.txt"), "read-only");
    // Taking away write permission makes the file read-only, and deleting must pass it by.
    fs::permissions(host("C:\\DATA\\keep.txt"), fs::perms::owner_read);
    write_bytes(host("C:\\DATA\\two.doc"), "2");
    ScreenWatch screen;
    // The directory name stands for the files in it, as it does in a search, so two.doc goes as
    // well as file.txt.
    delete_files(ctx, "C:\\DATA");
    EXPECT_FALSE(fs::exists(host("C:\\DATA\\file.txt")));
    EXPECT_FALSE(fs::exists(host("C:\\DATA\\two.doc")));
    EXPECT_TRUE(fs::exists(host("C:\\DATA\\keep.txt")));
    EXPECT_TRUE(fs::exists(host("C:\\DATA\\.hidden")));
    EXPECT_TRUE(fs::is_directory(host("C:\\DATA\\SUB")));
    delete_files(ctx, cut_text("C:\\DATA\\KEEP.TXT"));
    EXPECT_TRUE(fs::exists(host("C:\\DATA\\keep.txt")));
    // The files that were passed over bring no message.
    EXPECT_EQ(screen.visible(), "");
}

TEST_F(FindTest, ShowFileWritesTheBytesUnchanged) {
    // Holds an escape sequence, backslashes and a CR LF, which would change if the text were
    // interpreted on its way out.
    const std::string bytes = "A\\#[2J\x1b[1m\\\\65B\r\n";
    write_bytes(host("C:\\HELP\\paramerr.txt"), bytes);
    ScreenWatch screen;
    std::string shown;
    {
        // The block ends the capture before the expectations run, so their own messages are not
        // caught.
        StdoutCapture out;
        // HELP is a directory, so the file inside it is shown; the missing file after it adds
        // nothing to the output.
        show_file(ctx, "C:\\HELP");
        show_file(ctx, "C:\\HELP\\missing.txt");
        shown = out.text();
    }
    EXPECT_EQ(shown, bytes);
    EXPECT_EQ(screen.visible(), "");
}

// ------------------------------------------------------------------ copying

const std::time_t stamp_base = local_time(2021, 6, 15, 10, 20, 30);

// The offsets are two seconds because DOS file times count in steps of two; a difference of one
// second could vanish. With only_newer set, an equal time is not newer and the copy is skipped.
// With 0 the times do not matter.
TEST_F(CopyTest, OnlyNewerCopiesOverAnOlderDestinationOnly) {
    const struct {
        const char* name;
        std::optional<int> destination_offset;   // seconds against the source; none: no destination
        uint8_t only_newer;
        bool copied;
    } cases[] = {
        {"source one unit newer", -2, 1, true},
        {"equal date and time", 0, 1, false},
        {"source older", 2, 1, false},
        {"no destination", std::nullopt, 1, true},
        {"always, destination newer", 2, 0, true},
        {"always, equal", 0, 0, true},
    };
    const fs::path source = host("C:\\SRC\\new.txt");
    const fs::path destination = host("C:\\DST\\new.txt");
    for (const auto& c : cases) {
        write_bytes(source, "fresh contents");
        // The time is set after the contents, since writing moves it to the present.
        set_mtime(source, stamp_base);
        // Takes away the result of the case before, so the case without a destination really has
        // none.
        fs::remove(destination);
        fs::create_directories(destination.parent_path());
        if (c.destination_offset) {
            write_bytes(destination, "old");
            set_mtime(destination, stamp_base + *c.destination_offset);
        }
        ScreenWatch screen;
        copy_file(ctx, "C:\\SRC\\NEW.TXT", "C:\\DST\\new.txt", c.only_newer);
        EXPECT_EQ(screen.visible(), "") << c.name;
        if (c.copied) {
            EXPECT_EQ(file_bytes(destination), "fresh contents") << c.name;
            // The copy takes over the time of the source, so a second copy with only_newer would
            // find equal times and do nothing.
            EXPECT_EQ(mtime(destination), stamp_base) << c.name;
        } else {
            EXPECT_EQ(file_bytes(destination), "old") << c.name;
            EXPECT_EQ(mtime(destination), stamp_base + *c.destination_offset) << c.name;
        }
    }
}

TEST_F(CopyTest, ReadOnlyDestinationAndMissingSourceAreLeftInSilence) {
    write_bytes(host("C:\\src.txt"), "new");
    write_bytes(host("C:\\dst.txt"), "old");
    fs::permissions(host("C:\\dst.txt"), fs::perms::owner_read);
    ScreenWatch screen;
    // Three failures in a row that must stay silent: a read-only destination, a missing source and
    // a destination folder that does not exist. The folder must not be made on the way.
    copy_file(ctx, "C:\\SRC.TXT", "C:\\DST.TXT", 0);
    copy_file(ctx, "C:\\MISSING.TXT", "C:\\OUT.TXT", 0);
    copy_file(ctx, "C:\\SRC.TXT", "C:\\NODIR\\OUT.TXT", 0);
    EXPECT_EQ(file_bytes(host("C:\\dst.txt")), "old");
    EXPECT_FALSE(fs::exists(host("C:\\OUT.TXT")));
    EXPECT_FALSE(fs::exists(host("C:\\NODIR")));
    EXPECT_EQ(screen.visible(), "");
}

TEST_F(CopyTest, CopyOntoItselfOrWithCutNamesChangesNothing) {
    write_bytes(host("C:\\same.txt"), "keep me");
    // The two names differ only in case and mean one file. Opening it as a destination would empty
    // it before it was read, so the sameness has to be noticed first.
    copy_file(ctx, "C:\\SAME.TXT", "c:\\same.txt", 0);
    EXPECT_EQ(file_bytes(host("C:\\same.txt")), "keep me");
    // A cut name on either side stops the copy. The source exists both times, so the flag alone
    // decides.
    copy_file(ctx, cut_text("C:\\SAME.TXT"), "C:\\OUT.TXT", 0);
    copy_file(ctx, "C:\\SAME.TXT", cut_text("C:\\OUT.TXT"), 0);
    EXPECT_FALSE(fs::exists(host("C:\\OUT.TXT")));
}

TEST_F(CopyTest, ConIsStandardOutputAndNothingElseIs) {
    std::string bytes(70000, 'x');   // more than one buffer
    // The escape sequence and the backslash at the end must arrive as plain bytes, as in
    // show_file.
    bytes += "\x1b[2J\\#end";
    write_bytes(host("C:\\big.txt"), bytes);
    std::string shown;
    {
        StdoutCapture out;
        copy_file(ctx, "C:\\BIG.TXT", "CON", 0);
        shown = out.text();
    }
    EXPECT_EQ(shown, bytes);
    // Only the three upper-case letters name the console.
    copy_file(ctx, "C:\\BIG.TXT", "con", 0);
    // The small letters make an ordinary file. The name has no directory, and SetUp left the
    // current one at the root of drive C.
    EXPECT_EQ(file_bytes(host("C:\\con")), bytes);
}

// A copy that ends early must not leave a half file under the destination's
// name. The child process may write only 4096 bytes into any file.
TEST_F(CopyTest, FailedWriteRemovesTheDestinationAndSaysSo) {
    write_bytes(host("C:\\big.bin"), std::string(200000, 'b'));
    // The earlier copy shows that a failed copy costs the old contents too: the file is gone
    // afterwards, not put back.
    write_bytes(host("C:\\OUT\\big.bin"), "an earlier copy");
    ScreenWatch screen;
    // The limit on file size cannot be raised again by an ordinary process, so it is set in a
    // forked one and the test process keeps writing freely.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond 4096 bytes returns an error instead of ending the
        // process, so copy_file gets to clean up.
        const struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        copy_file(ctx, "C:\\BIG.BIN", "C:\\OUT\\BIG.BIN", 0);
        (void)dos::read_char_no_echo();   // draws what the screen holds back
        ::_exit(0);
    }
    int status = 0;
    // Waits until the child is done before looking at the folder and the screen. The exit code of
    // 0 shows that copy_file returned and the child did not crash.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(host("C:\\OUT\\big.bin")));
    // The screen is a file that both processes share, so the watch made before the fork sees what
    // the child drew.
    EXPECT_EQ(screen.visible(), "*** ERROR ***  Access denied\n\r");
}

// A small memory file system mounted over drive A for one test; it needs
// root and a system that allows the mount.
class SmallDisk {
public:
    // A failed mount does not throw; the caller asks mounted() and skips the test. The size is 64
    // KiB, well below the 200000 bytes that are copied to it.
    explicit SmallDisk(const fs::path& where) : where_(where) {
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallDisk() {
        // Unmounts only what the constructor mounted, so a skipped test leaves drive A alone.
        if (mounted_) ::umount(where_.c_str());
    }
    // A copy would unmount the same folder a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

// A disk that fills up part way: the half copy goes, and the other files of
// the disk stay.
TEST_F(CopyTest, FullDiskRemovesTheHalfCopyAndSaysSo) {
    // Made before the files are written, since a mount hides what the folder held. It is declared
    // first and so is destroyed last, after the screen watch.
    SmallDisk disk(files_machine().drive_a);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root and a system that allows it";
    write_bytes(host("C:\\big.bin"), std::string(200000, 'b'));
    // Written to the small disk itself, to show that cleaning up removes the half copy and nothing
    // else.
    write_bytes(host("A:\\kept.txt"), "on the disk before");

    ScreenWatch screen;
    copy_file(ctx, "C:\\BIG.BIN", "A:\\BIG.BIN", 0);

    EXPECT_EQ(screen.visible(), "*** ERROR ***  Access denied\n\r");
    std::vector<std::string> names;
    // Lists the whole disk, so a leftover under some other name would show up as well.
    for (const auto& entry : fs::directory_iterator(files_machine().drive_a)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(file_bytes(host("A:\\kept.txt")), "on the disk before");
}

TEST_F(CopyTest, CopyBufferFallsBackToTheLargestFreeBlock) {
    std::string bytes;
    // The letters run from a to z over and over, so a piece that is lost or repeated where two
    // buffers meet shows in the comparison.
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>('a' + i % 26);
    write_bytes(host("C:\\in.txt"), bytes);

    // No machine has this much free, so the request is made to fail: the answer tells the size of
    // the largest free block.
    const dos::Allocation probe = dos::allocate_memory(0xFFFF);
    ASSERT_EQ(probe.error, dos::Error::insufficient_memory);
    ASSERT_GT(probe.largest_free, 64);
    // Leaves about 64 paragraphs of 16 bytes, near 1024 bytes. The file has 5000, so the copy
    // needs several rounds with a small buffer.
    const dos::Allocation most = dos::allocate_memory(static_cast<uint16_t>(probe.largest_free - 64));
    ASSERT_EQ(most.error, dos::Error::none);

    ScreenWatch screen;
    copy_file(ctx, "C:\\IN.TXT", "C:\\OUT.TXT", 0);
    EXPECT_EQ(file_bytes(host("C:\\OUT.TXT")), bytes);
    EXPECT_EQ(screen.visible(), "");

    // The inner request fails on purpose to learn what is left, and the outer one takes it all.
    // After that the copy has no buffer to work with.
    const dos::Allocation rest = dos::allocate_memory(dos::allocate_memory(0xFFFF).largest_free);
    ASSERT_EQ(rest.error, dos::Error::none);
    ScreenWatch starved;
    copy_file(ctx, "C:\\IN.TXT", "C:\\NONE.TXT", 0);
    // The destination must not be created when there is no memory for the copy.
    EXPECT_FALSE(fs::exists(host("C:\\NONE.TXT")));
    EXPECT_EQ(starved.visible(), "*** ERROR ***  Insufficient memory\n\r");

    // The memory belongs to the process, not to the test, so it has to be given back for the tests
    // that follow.
    EXPECT_EQ(dos::free_memory(rest.segment), dos::Error::none);
    EXPECT_EQ(dos::free_memory(most.segment), dos::Error::none);
}

// --------------------------------------------------------------- line input

struct Line {
    std::string bytes;   // may hold NULs
    uint16_t end;
};

// The variable holds the expected bytes and its NUL after them.
void expect_line(const StrVar& var, const Line& line, const std::string& label) {
    // The length is given because the bytes may hold NULs, where a plain C string would stop.
    EXPECT_EQ(std::string(var.bytes, line.bytes.size()), line.bytes) << label;
    EXPECT_EQ(var.bytes[line.bytes.size()], '\0') << label;
}

TEST_F(ReadLineTest, LinesOfAFile) {
    const std::string x130(130, 'x');
    const std::string y127(127, 'y');
    const struct {
        const char* name;
        std::string contents;
        std::vector<Line> lines;
    } cases[] = {
        {"CR LF", "A\r\nB", {{"A", 0}, {"B", 1}}},
        {"final CR LF", "A\r\nB\r\n", {{"A", 0}, {"B", 0}, {"", 1}}},
        {"lone CR dropped", "A\rB\nC", {{"AB", 0}, {"C", 1}}},
        {"cut at 127", x130 + "\r\nz", {{x130.substr(0, 127), 0}, {"xxx", 0}, {"z", 1}}},
        {"exactly 127", y127 + "\r\nz\r\n", {{y127, 0}, {"", 0}, {"z", 0}, {"", 1}}},
        {"NUL and 1Ah stored", std::string("A\0B\x1a", 4) + "C\nD", {{std::string("A\0B\x1a" "C", 5), 0}, {"D", 1}}},
        {"empty file", "", {{"", 1}, {"", 1}}},
    };
    // A break after the last line leaves one more read, which gives an empty line and the end.
    // Without a break the last line itself brings the end. A line of 130 comes as 127 and then
    // xxx. With exactly 127 the text is full before the break is read, so the next read finds only
    // the break and gives an empty line.
    for (const auto& c : cases) {
        write_bytes(host("C:\\LIST.TXT"), c.contents);
        for (size_t i = 0; i < c.lines.size(); ++i) {
            // Old contents that must be gone after the read, also when the line is empty.
            StrVar line = join({"left over from before"});
            // The name opens the file for the first line; the empty name goes on with the open
            // one.
            read_line(ctx, line, i == 0 ? "C:\\LIST.TXT" : "");
            const std::string label = std::string(c.name) + ", line " + std::to_string(i + 1);
            expect_line(line, c.lines[i], label);
            // Puts the end flag into ctx.status, where it is compared: 1 at the end, otherwise 0.
            read_at_end(ctx);
            EXPECT_EQ(ctx.status, c.lines[i].end) << label;
        }
        read_close(ctx);
    }
}

// A list reader never takes a piece of a long line for a line: the line is
// named and passed over, and the next line comes in its place.
TEST_F(ReadLineTest, AListLineTooLongForTheTextIsNamedAndPassedOverWhole) {
    const std::string x127(127, 'x');
    const std::string x300(300, 'x');
    const struct {
        const char* name;
        std::string contents;
        std::vector<Line> lines;
        size_t named;
    } cases[] = {
        {"long line between two", "A\r\n" + x300 + "C:\\HIDDEN\r\nB\r\n", {{"A", 0}, {"B", 0}, {"", 1}}, 1},
        {"long first line", x300 + "\r\nB\r\n", {{"B", 0}, {"", 1}}, 1},
        {"long last line without a break", "A\r\n" + x300, {{"A", 0}, {"", 1}}, 1},
        {"two long lines in a row", x300 + "\r\n" + x300 + "\r\nB\r\n", {{"B", 0}, {"", 1}}, 2},
        {"exactly 127, whole", x127 + "\r\nB\r\n", {{x127, 0}, {"B", 0}, {"", 1}}, 0},
        {"exactly 127 at the end", "A\r\n" + x127, {{"A", 0}, {x127, 1}}, 0},
    };
    // Unlike read_line, a line of exactly 127 with a break behind it leaves no empty line. A
    // longer one is dropped together with its break, so two in a row bring the reader straight to
    // B. When the last line is too long, the read gives an empty text and the end.
    for (const auto& c : cases) {
        write_bytes(host("C:\\^LIST"), c.contents);
        // The naming of a dropped line goes to standard error, one line of output for each, so
        // counting line breaks counts the dropped lines.
        testing::internal::CaptureStderr();
        for (size_t i = 0; i < c.lines.size(); ++i) {
            StrVar line = join({"left over from before"});
            read_list_line(ctx, line, i == 0 ? "C:\\^LIST" : "", "^LIST");
            const std::string label = std::string(c.name) + ", line " + std::to_string(i + 1);
            expect_line(line, c.lines[i], label);
            read_at_end(ctx);
            EXPECT_EQ(ctx.status, c.lines[i].end) << label;
        }
        read_close(ctx);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), static_cast<std::ptrdiff_t>(c.named)) << c.name << said;
        if (c.named > 0) {
            EXPECT_NE(said.find(": a line of ^LIST, xxx"), std::string::npos) << c.name << said;
        }
        // The long line ends in a path. Read in pieces, its last piece could pass for an entry of
        // the list, so the path must not even show in the message.
        EXPECT_EQ(said.find("HIDDEN"), std::string::npos) << c.name << said;
    }
}

// The file position stays just after the line taken: what is there when
// the next line is read is what that line holds.
TEST_F(ReadLineTest, TheNextLineIsReadFromTheFileAsItIsThen) {
    write_bytes(host("C:\\LIST.TXT"), "A\r\nB\r\n");
    StrVar line;
    read_line(ctx, line, "C:\\LIST.TXT");
    EXPECT_STREQ(line.c_str(), "A");
    // The first line still takes three bytes, so the position after it is the start of the new
    // second line. A reader that had kept the rest of the file in memory would answer B.
    write_bytes(host("C:\\LIST.TXT"), "A\r\nchanged\r\n");   // the same file, written over
    read_line(ctx, line, "");
    EXPECT_STREQ(line.c_str(), "changed");
    read_close(ctx);
}

TEST_F(ReadLineTest, FileNamesOpenCloseAndRestart) {
    write_bytes(host("C:\\ONE.TXT"), "1a\r\n1b\r\n");
    write_bytes(host("C:\\TWO.TXT"), "2a\r\n");
    StrVar line;
    read_line(ctx, line, "  C:\\ONE.TXT");   // leading blanks are skipped
    EXPECT_STREQ(line.c_str(), "1a");
    read_line(ctx, line, "   ");              // all blanks: the open file goes on
    EXPECT_STREQ(line.c_str(), "1b");
    read_line(ctx, line, "C:\\TWO.TXT");
    EXPECT_STREQ(line.c_str(), "2a");
    read_line(ctx, line, "C:\\ONE.TXT");      // from its start again
    // Naming a file opens it anew, even though it was read up to its second line before.
    EXPECT_STREQ(line.c_str(), "1a");

    read_close(ctx);
    read_at_end(ctx);
    // The last line read was 1a with more behind it, so the flag was 0, and closing does not turn
    // it to 1.
    EXPECT_EQ(ctx.status, 0) << "closing leaves the end flag";
    // With no file open, a read gives an empty line and sets the flag.
    read_line(ctx, line, "");
    read_at_end(ctx);
    EXPECT_STREQ(line.c_str(), "");
    EXPECT_EQ(ctx.status, 1);

    // A file that does not open, or a cut name, closes the open one.
    for (const StrVar& name : {join({"C:\\MISSING.TXT"}), cut_text("C:\\ONE.TXT")}) {
        // Two lines are in the file and one is taken, so an open file would still have 1b to give.
        read_line(ctx, line, "C:\\ONE.TXT");
        line = join({"x"});
        read_line(ctx, line, name);
        read_at_end(ctx);
        EXPECT_STREQ(line.c_str(), "") << name.c_str();
        EXPECT_EQ(ctx.status, 1) << name.c_str();
        // An empty name would go on with ONE.TXT if it were still open; the empty line proves that
        // it was closed.
        read_line(ctx, line, "");
        EXPECT_STREQ(line.c_str(), "") << name.c_str();
    }
}

// -------------------------------------------------------------- directories

TEST_F(DirectoryTest, QueryFormsPrintACurrentDirectory) {
    fs::create_directories(host("C:\\WORK\\SUB"));
    {
        ScreenWatch screen;
        change_dir(ctx, "");
        // The line ends with LF and then CR, in that order, as the other screen texts here do.
        EXPECT_EQ(screen.visible(), "C:\\\n\r");
    }
    ASSERT_EQ(dos::change_directory("C:\\work\\sub"), dos::Error::none);
    // Drive 0 is A. Now the two queries differ: c: asks for a drive that is not the current one,
    // the empty text for the current one.
    dos::select_drive(0);
    ScreenWatch screen;
    change_dir(ctx, "c:");
    change_dir(ctx, "");
    // attach takes away the variable for drive Q, so there is no such drive to ask.
    change_dir(ctx, "Q:");
    EXPECT_EQ(screen.visible(), "C:\\WORK\\SUB\n\rA:\\\n\r*** ERROR ***  Invalid drive specified\n\r");
    EXPECT_EQ(dos::current_drive(), 0) << "the query leaves the current drive";
}

TEST_F(DirectoryTest, ChangeFormMovesOrPrintsTheErrorLine) {
    fs::create_directories(host("C:\\WORK"));
    fs::create_directories(host("A:\\SUB"));
    ScreenWatch quiet;
    // Without a drive letter the path counts for the current drive, which is C after SetUp.
    change_dir(ctx, "\\work");
    change_dir(ctx, "A:\\SUB");
    EXPECT_EQ(quiet.visible(), "");
    // Changing the directory of drive A does not select it; each drive keeps a directory of its
    // own.
    EXPECT_EQ(dos::current_drive(), 2);
    // current_directory counts drives from A as 1, while current_drive counts from A as 0, so C is
    // 3 here and 2 above. The value has neither drive nor leading backslash.
    EXPECT_EQ(dos::current_directory(3).value, "WORK");
    EXPECT_EQ(dos::current_directory(1).value, "SUB");

    ScreenWatch screen;
    change_dir(ctx, "\\MISSING");
    // WORK exists, but the cut flag makes the name count as not found.
    change_dir(ctx, cut_text("\\WORK"));
    EXPECT_EQ(screen.visible(), "*** ERROR ***  Path not found\n\r*** ERROR ***  Path not found\n\r");
    EXPECT_EQ(dos::current_directory(3).value, "WORK");
}

TEST_F(DirectoryTest, MakeDirIgnoresWhatFails) {
    ScreenWatch screen;
    make_dir(ctx, "C:\\NEW");
    // Making a directory that is already there is passed over like the other failures, without a
    // message.
    make_dir(ctx, "C:\\NEW");
    make_dir(ctx, "C:\\NO\\SUCH\\PARENT");
    make_dir(ctx, cut_text("C:\\CUT"));
    EXPECT_TRUE(fs::is_directory(host("C:\\NEW")));
    // Only the last part of a path is made; missing parents are not filled in.
    EXPECT_FALSE(fs::exists(host("C:\\NO")));
    EXPECT_FALSE(fs::exists(host("C:\\CUT")));
    EXPECT_EQ(screen.visible(), "");
}

TEST_F(DirectoryTest, ErrorLineNamesTheCode) {
    const struct {
        uint16_t code;
        const char* text;
    } cases[] = {
        {2, "File not found"},
        {3, "Path not found"},
        {7, "Memory control blocks destroyed"},
        {15, "Invalid drive specified"},
        {16, "Attempted to remove the current directory"},
        {18, "No more files"},
        {0, "Unknown error 0"},
        {14, "Unknown error 14"},
        {19, "Unknown error 19"},
        {65535, "Unknown error 65535"},
    };
    // Codes without a text, such as 0 and the gap at 14, print their number. 19 lies just behind
    // the last text listed here, and 65535 must come out without a sign.
    for (const auto& c : cases) {
        ScreenWatch screen;
        report_dos_error(ctx, static_cast<dos::Error>(c.code));
        EXPECT_EQ(screen.visible(), std::string("*** ERROR ***  ") + c.text + "\n\r") << c.code;
    }
}

}  // namespace
