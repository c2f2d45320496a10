// DOS handles on host files, the read-only rule, stamps, and the directory
// services.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "machine_fixture.h"

namespace {

using core_test::MachineTest;
using dos::Error;

using Files = MachineTest;

TEST_F(Files, CreateWriteSeekAndReadBack) {
    dos::Result<dos::Handle> created = dos::create_file("C:\\OUT.TXT", 0);
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(dos::write_file(created.value, "hello world", 11).value, 11);
    // Eleven bytes less five leaves position 6, so the 16-byte read below meets the end of the
    // file and comes back short with 5, without an error.
    EXPECT_EQ(dos::seek_file(created.value, -5, dos::Origin::end).value, 6u);
    // Zeroed beforehand, because the read puts in just the five bytes of "world" and the string
    // comparison needs a terminator after them.
    char buffer[16] = {};
    EXPECT_EQ(dos::read_file(created.value, buffer, sizeof buffer).value, 5);
    EXPECT_STREQ(buffer, "world");
    // Writing nothing cuts the file at the current position, as on DOS.
    ASSERT_EQ(dos::seek_file(created.value, 5, dos::Origin::start).value, 5u);
    EXPECT_TRUE(dos::write_file(created.value, "", 0).ok());
    EXPECT_EQ(dos::close_file(created.value), Error::none);
    EXPECT_EQ(core_test::read_text(at("c/OUT.TXT")), "hello");
    // The handle was closed two lines above and nothing has been opened since, so its number must
    // be refused.
    EXPECT_EQ(dos::close_file(created.value), Error::invalid_handle);
}

// Two programs that add to one file at once (two logs stamped together)
// each seek to its end; neither's bytes may land on the other's.
TEST_F(Files, AHandleSeekedToTheEndWritesAtTheEndAsItStandsUntilSeekedElsewhere) {
    make({"c/log.txt"});
    dos::Result<dos::Handle> first = dos::open_file("C:\\LOG.TXT", dos::OpenMode::write);
    dos::Result<dos::Handle> second = dos::open_file("C:\\LOG.TXT", dos::OpenMode::write);
    ASSERT_TRUE(first.ok() && second.ok());
    // make() fills a file with "data of " and its relative path, so the end is at 17 here.
    const uint32_t end = static_cast<uint32_t>(std::strlen("data of c/log.txt"));
    EXPECT_EQ(dos::seek_file(first.value, 0, dos::Origin::end).value, end);
    EXPECT_EQ(dos::seek_file(second.value, 0, dos::Origin::end).value, end);
    EXPECT_EQ(dos::write_file(first.value, " first", 6).value, 6);
    // This handle's seek answered 17, but the first handle has since grown the file to 23. The
    // write must go to 23, not 17, which leaves the position at 17 + 6 + 7 = 30.
    EXPECT_EQ(dos::write_file(second.value, " second", 7).value, 7);
    EXPECT_EQ(dos::seek_file(second.value, 0, dos::Origin::current).value, end + 13);
    EXPECT_EQ(core_test::read_text(at("c/log.txt")), "data of c/log.txt first second");
    // Seeked elsewhere, a handle writes where it stands again, and cuts there.
    ASSERT_EQ(dos::seek_file(first.value, 0, dos::Origin::start).value, 0u);
    EXPECT_EQ(dos::write_file(first.value, "DATA", 4).value, 4);
    // An absolute seek ends the sticking to the end of the file. The empty write below therefore
    // cuts at 17 and drops " first second", although the file was 30 bytes long.
    ASSERT_EQ(dos::seek_file(first.value, static_cast<int32_t>(end), dos::Origin::start).value, end);
    EXPECT_TRUE(dos::write_file(first.value, "", 0).ok());
    for (dos::Handle h : {first.value, second.value}) dos::close_file(h);
    EXPECT_EQ(core_test::read_text(at("c/log.txt")), "DATA of c/log.txt");
}

TEST_F(Files, OpenOrCreateNeverEmptiesAFileThatIsThere) {
    make({"c/there.txt", "c/Dir/"});
    dos::Result<dos::Handle> there = dos::open_or_create_file("C:\\THERE.TXT", dos::OpenMode::write);
    ASSERT_TRUE(there.ok());
    // An existing file opens at its start with its bytes kept; position 0 alone would not show
    // that, so the content is read back after the close.
    EXPECT_EQ(dos::seek_file(there.value, 0, dos::Origin::current).value, 0u);
    dos::close_file(there.value);
    EXPECT_EQ(core_test::read_text(at("c/there.txt")), "data of c/there.txt");

    dos::Result<dos::Handle> made = dos::open_or_create_file("C:\\NEW.TXT", dos::OpenMode::write);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(dos::write_file(made.value, "new", 3).value, 3);
    dos::close_file(made.value);
    // A new file takes the spelling of the DOS name, whereas an existing one is found whatever the
    // case of its host name.
    EXPECT_EQ(core_test::read_text(at("c/NEW.TXT")), "new");

    ASSERT_EQ(::chmod(at("c/there.txt").c_str(), 0444), 0);
    // The file exists but may not be written, so the call has to report that and not go on to
    // create one.
    EXPECT_EQ(dos::open_or_create_file("C:\\THERE.TXT", dos::OpenMode::write).error, Error::access_denied);
    EXPECT_EQ(dos::open_or_create_file("C:\\DIR", dos::OpenMode::write).error, Error::access_denied);
    EXPECT_EQ(dos::open_or_create_file("C:\\NODIR\\X.TXT", dos::OpenMode::write).error, Error::path_not_found);
    // A drive's root has no last component that could be created; it is refused like any other
    // directory.
    EXPECT_EQ(dos::open_or_create_file("C:\\", dos::OpenMode::write).error, Error::access_denied);
}

TEST_F(Files, OpenOrCreateGoesThroughALinkToNowhereAndNeverWaitsForAFifo) {
    // The link's target is relative and does not exist yet, so it means made.txt beside the link.
    // The call must create that file; an exclusive create on the host would fail on the link
    // itself.
    ASSERT_EQ(::symlink("made.txt", at("c/link.txt").c_str()), 0);
    dos::Result<dos::Handle> through = dos::open_or_create_file("C:\\LINK.TXT", dos::OpenMode::write);
    ASSERT_TRUE(through.ok());
    EXPECT_EQ(dos::write_file(through.value, "made", 4).value, 4);
    dos::close_file(through.value);
    EXPECT_EQ(core_test::read_text(at("c/made.txt")), "made");

    // On the host, opening a FIFO for writing blocks until someone reads from it. Nobody does
    // here, so a call that waited would hang the test. Only the refusal is checked, not its code.
    ASSERT_EQ(::mkfifo(at("c/fifo.txt").c_str(), 0644), 0);
    EXPECT_FALSE(dos::open_or_create_file("C:\\FIFO.TXT", dos::OpenMode::write).ok());
}

TEST_F(Files, AReadOnlyFileIsRefusedForWritingTruncatingAndDeletingAlsoForRoot) {
    make({"c/locked.txt"});
    // The host lets root write whatever the mode bits say, and deleting a file depends on its
    // directory's mode, not its own. The refusals below must therefore come from looking at the
    // file's mode, not from a failing host call.
    ASSERT_EQ(::chmod(at("c/locked.txt").c_str(), 0444), 0);
    EXPECT_EQ(dos::open_file("C:\\LOCKED.TXT", dos::OpenMode::write).error, Error::access_denied);
    EXPECT_EQ(dos::open_file("C:\\LOCKED.TXT", dos::OpenMode::read_write).error, Error::access_denied);
    EXPECT_EQ(dos::create_file("C:\\LOCKED.TXT", 0).error, Error::access_denied);
    EXPECT_EQ(dos::delete_file("C:\\LOCKED.TXT"), Error::access_denied);
    EXPECT_EQ(core_test::read_text(at("c/locked.txt")), "data of c/locked.txt");
    dos::Result<dos::Handle> reading = dos::open_file("c:\\locked.txt", dos::OpenMode::read);
    ASSERT_TRUE(reading.ok());
    EXPECT_EQ(dos::close_file(reading.value), Error::none);
}

TEST_F(Files, CreatingReadOnlyStillGivesAWritableHandle) {
    // The attribute binds later opens, not the handle this call returns: the write below succeeds,
    // and opening the file again for writing is denied.
    dos::Result<dos::Handle> created = dos::create_file("C:\\RO.TXT", dos::attr_read_only);
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(dos::write_file(created.value, "x", 1).value, 1);
    dos::close_file(created.value);
    EXPECT_EQ(dos::open_file("C:\\RO.TXT", dos::OpenMode::write).error, Error::access_denied);
}

TEST_F(Files, DirectoriesAreNeverOrdinaryFiles) {
    make({"c/Dir/"});
    EXPECT_EQ(dos::open_file("C:\\DIR", dos::OpenMode::read).error, Error::access_denied);
    EXPECT_EQ(dos::create_file("C:\\DIR", 0).error, Error::access_denied);
    EXPECT_EQ(dos::delete_file("C:\\DIR"), Error::access_denied);
    // A missing last component gives file_not_found; a missing directory before it gives
    // path_not_found, for opening and for creating alike.
    EXPECT_EQ(dos::open_file("C:\\MISSING.TXT", dos::OpenMode::read).error, Error::file_not_found);
    EXPECT_EQ(dos::open_file("C:\\NODIR\\X.TXT", dos::OpenMode::read).error, Error::path_not_found);
    EXPECT_EQ(dos::create_file("C:\\NODIR\\X.TXT", 0).error, Error::path_not_found);
}

TEST_F(Files, StampsAreHostTimesInTwoSecondUnits) {
    make({"c/stamped.txt"});
    struct tm local {};
    // tm_year counts from 1900 and tm_mon from 0, so this is 4 March 2021, 05:06:07 local time.
    // The -1 in tm_isdst leaves it to mktime to work out summer time.
    local.tm_year = 2021 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    struct timeval times[2] = {{::mktime(&local), 0}, {::mktime(&local), 0}};
    ASSERT_EQ(::utimes(at("c/stamped.txt").c_str(), times), 0);
    dos::Result<dos::Handle> file = dos::open_file("C:\\STAMPED.TXT", dos::OpenMode::read_write);
    ASSERT_TRUE(file.ok());
    dos::FileStamp stamp = dos::get_file_stamp(file.value).value;
    // The year is counted from 1980, so 2021 gives 41, above four bits of month and five of day.
    EXPECT_EQ(stamp.date, (41 << 9) | (3 << 5) | 4);
    // Seconds are kept in units of two: 7 / 2 gives 3, and the odd second is lost.
    EXPECT_EQ(stamp.time, (5 << 11) | (6 << 5) | 3);

    // This is 31 December 2024, 23:59:58: 44 years after 1980, and 29 units of two seconds.
    dos::FileStamp later{static_cast<uint16_t>((23 << 11) | (59 << 5) | 29),
                         static_cast<uint16_t>((44 << 9) | (12 << 5) | 31)};
    ASSERT_EQ(dos::set_file_stamp(file.value, later), Error::none);
    EXPECT_EQ(dos::get_file_stamp(file.value).value.time, later.time);
    EXPECT_EQ(dos::get_file_stamp(file.value).value.date, later.date);
    dos::close_file(file.value);
    // Looked up by path after the close, so the stamp must have reached the host file and must
    // survive the closing of a handle opened for writing.
    struct stat status {};
    ASSERT_EQ(::stat(at("c/stamped.txt").c_str(), &status), 0);
    ASSERT_NE(::localtime_r(&status.st_mtime, &local), nullptr);
    EXPECT_EQ(local.tm_year + 1900, 2024);
    EXPECT_EQ(local.tm_sec, 58);
}

TEST_F(Files, HandlesDuplicateAndForceDuplicate) {
    dos::Result<dos::Handle> file = dos::create_file("C:\\DUP.TXT", 0);
    ASSERT_TRUE(file.ok());
    dos::Result<dos::Handle> copy = dos::duplicate_handle(file.value);
    ASSERT_TRUE(copy.ok());
    EXPECT_NE(copy.value, file.value);
    dos::Result<dos::Handle> target = dos::create_file("C:\\OTHER.TXT", 0);
    ASSERT_TRUE(target.ok());
    // From here the target handle leads to DUP.TXT, so OTHER.TXT stays empty.
    ASSERT_EQ(dos::force_duplicate_handle(file.value, target.value), Error::none);
    ASSERT_EQ(dos::write_file(target.value, "ab", 2).value, 2);
    // The handles share one file position. "ab" moved it to 2, so "cd" follows; with positions of
    // their own, "cd" would overwrite "ab".
    ASSERT_EQ(dos::write_file(copy.value, "cd", 2).value, 2);
    for (dos::Handle h : {file.value, copy.value, target.value}) dos::close_file(h);
    EXPECT_EQ(core_test::read_text(at("c/DUP.TXT")), "abcd");
    EXPECT_EQ(core_test::read_text(at("c/OTHER.TXT")), "");
    EXPECT_EQ(dos::force_duplicate_handle(file.value, target.value), Error::invalid_handle);
}

TEST_F(Files, DirectoryServicesAnswerAsDos) {
    make({"c/Full/file.txt", "c/a.txt", "d/x.txt"});
    EXPECT_EQ(dos::make_directory("C:\\NEW"), Error::none);
    EXPECT_TRUE(core_test::host_exists(at("c/NEW")));
    EXPECT_EQ(dos::make_directory("c:\\new"), Error::access_denied);
    EXPECT_EQ(dos::make_directory("C:\\NONE\\NEW"), Error::path_not_found);
    // Full still contains file.txt, and a directory that is not empty is denied, unlike a missing
    // one, which is path_not_found.
    EXPECT_EQ(dos::remove_directory("C:\\FULL"), Error::access_denied);
    EXPECT_EQ(dos::remove_directory("C:\\NONE"), Error::path_not_found);
    ASSERT_EQ(dos::change_directory("C:\\NEW"), Error::none);
    EXPECT_EQ(dos::remove_directory("C:\\NEW"), Error::remove_current_directory);
    // The current directory cannot be removed, so the test steps back to the root before the same
    // removal succeeds.
    ASSERT_EQ(dos::change_directory("\\"), Error::none);
    EXPECT_EQ(dos::remove_directory("C:\\NEW"), Error::none);
    EXPECT_FALSE(core_test::host_exists(at("c/NEW")));

    // A rename may move a file between directories of one drive, and the host file takes the new
    // DOS spelling.
    EXPECT_EQ(dos::rename_file("C:\\A.TXT", "C:\\FULL\\B.TXT"), Error::none);
    EXPECT_TRUE(core_test::host_exists(at("c/Full/B.TXT")));
    // An existing target is never replaced, though the host's own rename would do so.
    EXPECT_EQ(dos::rename_file("C:\\FULL\\B.TXT", "C:\\FULL\\FILE.TXT"), Error::access_denied);
    // Both drives are folders of one temporary directory, so the host could make this move; the
    // refusal has to come from comparing the drives.
    EXPECT_EQ(dos::rename_file("C:\\FULL\\B.TXT", "D:\\B.TXT"), Error::not_same_device);
    EXPECT_EQ(dos::rename_file("C:\\GONE.TXT", "C:\\B.TXT"), Error::file_not_found);
    EXPECT_EQ(dos::delete_file("C:\\FULL\\B.TXT"), Error::none);
    EXPECT_EQ(dos::delete_file("C:\\FULL\\B.TXT"), Error::file_not_found);
}

}  // namespace
