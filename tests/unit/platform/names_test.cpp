// DOS names resolved on the host, and host paths named back through the
// drive map.
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "platform/core.h"
#include "platform/host.h"

namespace {

using core_test::MachineTest;
using dos::Error;

class Names : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        make({"c/Data/Sub/", "c/Data/file.TXT", "c/Store/c.zip/", "c/Store/C.Zip/", "d/Top/"});
    }
};

struct NameCase {
    const char* dos_name;
    Error error;
    const char* host;       // below the temporary directory
    const char* dos_path;
    bool exists;
};

TEST_F(Names, ResolvesOneComponentAtATimeWithoutRegardToCase) {
    const std::vector<NameCase> cases = {
        {"C:\\DATA\\FILE.TXT", Error::none, "c/Data/file.TXT", "C:\\DATA\\FILE.TXT", true},
        {"c:/data/sub", Error::none, "c/Data/Sub", "C:\\DATA\\SUB", true},
        {"C:\\Data\\.\\Sub\\..\\file.txt", Error::none, "c/Data/file.TXT", "C:\\DATA\\FILE.TXT", true},
        {"C:\\DATA\\", Error::none, "c/Data", "C:\\DATA", true},
        {"C:\\", Error::none, "c", "C:\\", true},
        {"DATA\\FILE.TXT", Error::none, "c/Data/file.TXT", "C:\\DATA\\FILE.TXT", true},
        // An entry to create keeps the case it was given.
        {"C:\\DATA\\New.Txt", Error::none, "c/Data/New.Txt", "C:\\DATA\\NEW.TXT", false},
        // Of two entries equal but for case, the smallest host name is taken.
        {"C:\\STORE\\C.ZIP", Error::none, "c/Store/C.Zip", "C:\\STORE\\C.ZIP", true},
        {"C:\\STORE\\c.zip", Error::none, "c/Store/c.zip", "C:\\STORE\\C.ZIP", true},
        {"D:TOP", Error::none, "d/Top", "D:\\TOP", true},
        {"C:\\..", Error::path_not_found, "", "", false},
        {"C:\\DATA\\..\\..\\d", Error::path_not_found, "", "", false},
        {"C:\\NOPE\\FILE.TXT", Error::path_not_found, "", "", false},
        {"C:\\DATA\\FILE.TXT\\X", Error::path_not_found, "", "", false},
        {"Q:\\FILE.TXT", Error::invalid_drive, "", "", false},
        {"", Error::path_not_found, "", "", false},
        {"C:\\DATA:X", Error::path_not_found, "", "", false},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.dos_name);
        dos::Result<dos::HostName> name = dos::resolve(c.dos_name);
        ASSERT_EQ(name.error, c.error);
        if (c.error != Error::none) continue;
        EXPECT_EQ(name.value.host_path, at(c.host));
        EXPECT_EQ(name.value.dos_path, c.dos_path);
        EXPECT_EQ(name.value.exists, c.exists);
    }
    // A machine call that has listed the directories already finds the same
    // entries in its listings: the exact name first, then the smallest.
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string("listed: ") + c.dos_name);
        dos::core::Listings listings;
        for (const char* folder : {"c", "c/Data", "c/Data/Sub", "c/Store", "d"}) {
            ASSERT_NE(listings.of(at(folder)), nullptr);
        }
        dos::Result<dos::core::ResolvedName> name = dos::core::resolve_name(c.dos_name, &listings);
        ASSERT_EQ(name.error, c.error);
        if (c.error != Error::none) continue;
        EXPECT_EQ(name.value.host_path, at(c.host));
        EXPECT_EQ(name.value.dos_path(), c.dos_path);
        EXPECT_EQ(name.value.exists, c.exists);
    }
}

// DOS cannot make a name without a base name, with a wildcard, a control
// byte or a character it forbids: such a name is neither created nor made,
// also as a directory on the way; an existing host entry of that name is
// found and read all the same.
TEST_F(Names, NamesDosCannotMakeAreNotMadeButExistingOnesAreFound) {
    const std::vector<std::string> unmakeable = {
        ".zip", "...", "   .TXT", "*", "?", "A*B", "CTL\x01", "DEL\x7f", "ESC\x1b[2J", "A\"B", "A+B", "A,B", "A;B",
        "A<B", "A=B", "A>B", "A[B", "A]B", "A|B"};
    for (const std::string& name : unmakeable) {
        SCOPED_TRACE(name);
        const std::string dos_name = "C:\\DATA\\" + name;
        EXPECT_EQ(dos::resolve(dos_name).error, Error::path_not_found);
        EXPECT_EQ(dos::resolve(dos_name + "\\FILE.TXT").error, Error::path_not_found);
        EXPECT_EQ(dos::create_file(dos_name, 0).error, Error::path_not_found);
        EXPECT_EQ(dos::make_directory(dos_name), Error::path_not_found);
        EXPECT_EQ(dos::rename_file("C:\\DATA\\FILE.TXT", dos_name), Error::path_not_found);
        EXPECT_FALSE(core_test::host_exists(at("c/Data/" + name)));
    }
    EXPECT_TRUE(core_test::host_exists(at("c/Data/file.TXT")));

    make({"c/Data/.zip/", "c/Data/a+b", "c/Data/ctl\x01"});
    for (const char* existing : {".ZIP", "A+B", "CTL\x01"}) {
        SCOPED_TRACE(existing);
        dos::Result<dos::HostName> found = dos::resolve(std::string("C:\\DATA\\") + existing);
        ASSERT_EQ(found.error, Error::none);
        EXPECT_TRUE(found.value.exists);
    }
    dos::Result<dos::Handle> read = dos::open_file("C:\\DATA\\A+B", dos::OpenMode::read);
    ASSERT_EQ(read.error, Error::none);
    char bytes[8] = {};
    EXPECT_EQ(dos::read_file(read.value, bytes, 4).value, 4);
    EXPECT_EQ(std::string(bytes, 4), "data");
    dos::close_file(read.value);
    EXPECT_EQ(dos::create_file("C:\\DATA\\.ZIP\\NEW.TXT", 0).error, Error::none);

    // Names DOS makes: blanks inside, a longer name, an extension alone empty.
    for (const char* makeable : {"TWO WORDS.TXT", "LONGER-NAME.TEXT", "NAME.", "^WEEKLY", "A~1.$$$"}) {
        SCOPED_TRACE(makeable);
        dos::Result<dos::Handle> made = dos::create_file(std::string("C:\\DATA\\") + makeable, 0);
        ASSERT_EQ(made.error, Error::none);
        dos::close_file(made.value);
        EXPECT_TRUE(core_test::host_exists(at("c/Data/") + makeable));
    }
}

TEST_F(Names, RelativeNamesStartAtTheDrivesCurrentDirectory) {
    ASSERT_EQ(dos::change_directory("c:\\data\\sub"), Error::none);
    EXPECT_EQ(dos::resolve("..\\FILE.TXT").value.host_path, at("c/Data/file.TXT"));
    EXPECT_EQ(dos::resolve("C:.").value.host_path, at("c/Data/Sub"));
    EXPECT_EQ(dos::resolve("\\DATA").value.host_path, at("c/Data"));
    EXPECT_EQ(dos::resolve("..\\..\\..").error, Error::path_not_found);
    dos::Result<std::string> here = dos::host::current_host_directory();
    EXPECT_EQ(here.value, at("c/Data/Sub"));
}

// The way to the current directory is walked once and then taken again;
// renaming a directory on that way, or a child's end, makes the machine
// walk it afresh, so no name leads into a directory that is gone.
TEST_F(Names, ANameAfterTheCurrentDirectoryWasRenamedIsLookedForAgain) {
    ASSERT_EQ(dos::change_directory("C:\\DATA\\SUB"), Error::none);
    ASSERT_EQ(dos::resolve("FILE.TXT").value.host_path, at("c/Data/Sub/FILE.TXT"));
    ASSERT_EQ(dos::resolve("C:\\DATA\\SUB\\FILE.TXT").value.host_path, at("c/Data/Sub/FILE.TXT"));

    ASSERT_EQ(dos::rename_file("C:\\DATA", "C:\\MOVED"), Error::none);
    EXPECT_EQ(dos::resolve("FILE.TXT").error, Error::path_not_found);
    EXPECT_EQ(dos::resolve("C:\\DATA\\SUB\\FILE.TXT").error, Error::path_not_found);
    EXPECT_EQ(dos::host::current_host_directory().error, Error::path_not_found);

    // moved back on the host, as a child would: found once a child has ended
    std::filesystem::rename(at("c/MOVED"), at("c/Data"));
    dos::core::forget_known_state();
    EXPECT_EQ(dos::resolve("FILE.TXT").value.host_path, at("c/Data/Sub/FILE.TXT"));
    EXPECT_EQ(dos::host::current_host_directory().value, at("c/Data/Sub"));
}

TEST_F(Names, RefusesNamesBeyondDosLimitsRatherThanCuttingThem) {
    std::string directory = "C:\\" + std::string(63, 'A');
    std::string too_deep = "C:\\" + std::string(64, 'A');
    EXPECT_EQ(dos::make_directory(directory), Error::none);
    EXPECT_EQ(dos::make_directory(too_deep), Error::path_not_found);
    EXPECT_EQ(dos::resolve(too_deep + "\\X").error, Error::path_not_found);
    EXPECT_EQ(dos::resolve(directory + "\\FILE.TXT").error, Error::none);
    EXPECT_EQ(dos::resolve("C:\\" + std::string(130, 'B')).error, Error::path_not_found);
}

// A tree deeper than DOS's calls reach, made on the host: a tool finds its
// files by DOS names as long as a text; the machine's own calls refuse them.
TEST_F(Names, ToolsResolveNamesAsLongAsATextCarries) {
    const std::string step(40, 'S');
    make({"c/" + step + "/" + step + "/" + step + "/file.txt"});
    const std::string deep = "C:\\" + step + "\\" + step + "\\" + step;   // 125 characters
    dos::Result<dos::HostName> name = dos::resolve(deep + "\\");
    ASSERT_EQ(name.error, Error::none);
    EXPECT_EQ(name.value.host_path, at("c/" + step + "/" + step + "/" + step));
    EXPECT_EQ(name.value.dos_path, deep);
    EXPECT_EQ(dos::resolve(deep + "\\FILE.TXT").error, Error::path_not_found);   // 134: more than a text
    EXPECT_EQ(dos::change_directory(deep), Error::path_not_found);
    EXPECT_EQ(dos::change_directory(deep.substr(0, 84)), Error::path_not_found);
}

TEST_F(Names, DrivesAreTheMappedExistingDirectoriesWithCAndZAtTheRootByDefault) {
    EXPECT_TRUE(dos::drive_exists(2));
    EXPECT_TRUE(dos::drive_exists(3));
    EXPECT_TRUE(dos::drive_exists(25));   // Z: the host root
    EXPECT_FALSE(dos::drive_exists(0));
    ::setenv("DRIVEPACK_A", at("missing").c_str(), 1);
    EXPECT_FALSE(dos::drive_exists(0));
    EXPECT_EQ(dos::resolve("A:\\X").error, Error::invalid_drive);
    EXPECT_EQ(dos::drive_variable(0), "DRIVEPACK_A");
    ::unsetenv("DRIVEPACK_C");
    EXPECT_EQ(dos::resolve("C:\\").value.host_path, "/");
    ::setenv("DRIVEPACK_C", c_.c_str(), 1);
}

// A root once found is taken again without looking; where it has gone, so
// has the drive, whatever was found on it before.
TEST_F(Names, ADriveWhoseRootIsGoneIsNoDrive) {
    make({"e/Inside/"});
    ::setenv("DRIVEPACK_E", at("e").c_str(), 1);
    ASSERT_EQ(dos::resolve("E:\\INSIDE").error, Error::none);
    std::filesystem::remove_all(at("e"));
    for (const char* name : {"E:\\INSIDE", "E:\\INSIDE\\NEW.TXT", "E:\\", "E:\\NEW.TXT", "E:\\.."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dos::resolve(name).error, Error::invalid_drive);
    }
    EXPECT_FALSE(dos::drive_exists(4));
}

// A root is the directory its variable leads to, through links and ".."
// alike: a host path below that directory is named on the drive.
TEST_F(Names, ARootNamedThroughALinkOrDotDotIsTheDirectoryItLeadsTo) {
    make({"c/Data/Sub/", "c/file.txt"});
    std::filesystem::create_directory_symlink(at("c/Data"), at("link"));
    std::filesystem::create_symlink(at("c/file.txt"), at("file-link"));
    for (const std::string& mapped : {at("link"), at("c/Sub/../Data"), at("c/./Data/")}) {
        SCOPED_TRACE(mapped);
        if (mapped == at("c/Sub/../Data")) make({"c/Sub/"});
        ::setenv("DRIVEPACK_E", mapped.c_str(), 1);
        EXPECT_EQ(dos::dos_name_of_host(at("c/Data/Sub")), "E:\\SUB");
        EXPECT_EQ(dos::resolve("E:\\SUB").value.host_path, at("c/Data/Sub"));
    }
    ::setenv("DRIVEPACK_E", at("file-link").c_str(), 1);
    EXPECT_EQ(dos::resolve("E:\\X").error, Error::invalid_drive);
    ::unsetenv("DRIVEPACK_E");
}

TEST_F(Names, HostPathsAreNamedByTheLongestRootThenTheEarlierLetter) {
    ::setenv("DRIVEPACK_E", at("c/Data").c_str(), 1);
    ::setenv("DRIVEPACK_B", c_.c_str(), 1);   // the same root as C
    EXPECT_EQ(dos::dos_name_of_host(at("c/Data/Sub")), "E:\\SUB");
    EXPECT_EQ(dos::dos_name_of_host(at("c/Data")), "E:\\");
    EXPECT_EQ(dos::dos_name_of_host(at("c/Store/c.zip")), "B:\\STORE\\C.ZIP");
    EXPECT_EQ(dos::dos_name_of_host(at("c/Store/./new.txt")), "B:\\STORE\\NEW.TXT");
    std::string on_z = "Z:";
    for (char ch : at("elsewhere")) on_z += ch == '/' ? '\\' : static_cast<char>(std::toupper(ch));
    EXPECT_EQ(dos::dos_name_of_host(at("elsewhere")), on_z);
    ::setenv("DRIVEPACK_Z", d_.c_str(), 1);
    EXPECT_EQ(dos::dos_name_of_host(at("elsewhere")), std::nullopt);
    EXPECT_EQ(dos::dos_name_of_host(at("d/Top")), "D:\\TOP");
    ::unsetenv("DRIVEPACK_E");
    ::unsetenv("DRIVEPACK_B");
    ::unsetenv("DRIVEPACK_Z");
}

}  // namespace
