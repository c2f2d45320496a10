// One pattern names the same files in a program's search and in the
// archiver: each row goes through the machine's find first and find next,
// and through reform on the same files, and both name the row's files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine_fixture.h"
#include "platform/dos_rules.h"
#include "tools/archive/zip_entry.h"
#include "tools/archive/zip_reader.h"

namespace {

using Names = std::vector<std::string>;

Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

class PatternAgreement : public core_test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        make({"c/W/a.txt", "c/W/ab.txt", "c/W/abc.txt", "c/W/B.TXT", "c/W/a.tar.gz", "c/W/noext", "c/W/README",
              "c/W/report.doc", "c/W/Report.docx", "c/W/x.t", "c/W/.hidden.txt", "c/W/Sub/", "c/W/Sub/inner.txt"});
        dos::set_transfer_area(&record_);
    }

    // The files a program's search finds, as it shows them.
    Names searched(const std::string& pattern) {
        Names names;
        dos::Error error = dos::find_first(pattern, 0);
        for (; error == dos::Error::none; error = dos::find_next()) names.emplace_back(record_.name);
        EXPECT_EQ(error, dos::Error::no_more_files) << pattern;
        return sorted(names);
    }

    // The files reform archives for the pattern, upper-cased as the search
    // shows them; none when it makes no archive.
    Names archived(const std::string& pattern, const std::string& archive) {
        core_test::ChildRun run = core_test::run_in_child([&] {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDOUT_FILENO);
            ::execl(REFORM_PATH, "reform", ("D:\\" + archive).c_str(), pattern.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
        EXPECT_EQ(run.exit_code, 0) << pattern << ": " << run.stderr_text;
        Names names;
        if (!core_test::host_exists(d_ + "/" + archive)) return names;
        archive::ZipReader reader(d_ + "/" + archive, archive);
        for (const archive::Entry& entry : reader.entries()) names.push_back(dos::upper_case(entry.name));
        return sorted(names);
    }

    dos::FindRecord record_{};
};

TEST_F(PatternAgreement, TheSearchAndTheArchiverNameTheSameFiles) {
    struct Case {
        const char* pattern;
        Names names;
    };
    const Names texts = {"A.TXT", "AB.TXT", "ABC.TXT", "B.TXT"};
    const std::vector<Case> cases = {
        {"*.*", {"A.TXT", "AB.TXT", "ABC.TXT", "B.TXT", "A.TAR.GZ", "NOEXT", "README", "REPORT.DOC", "REPORT.DOCX", "X.T"}},
        {"*", {"NOEXT", "README"}},
        {"*.", {"NOEXT", "README"}},
        {"*.TXT", texts},   // not the hidden .hidden.txt
        {"?.TXT", {"A.TXT", "B.TXT"}},
        {"A?.TXT", {"A.TXT", "AB.TXT"}},   // "?" matches the padding after a name
        {"A??.TXT", {"A.TXT", "AB.TXT", "ABC.TXT"}},
        {"*.T?T", texts},
        {"*.T??", {"A.TXT", "AB.TXT", "ABC.TXT", "B.TXT", "X.T"}},
        {"*.TX", {}},
        {"*.?", {"NOEXT", "README", "X.T"}},
        {"NOEXT???", {"NOEXT"}},
        {"NOE?", {}},
        {"*.GZ", {"A.TAR.GZ"}},
        {"A.TAR.*", {"A.TAR.GZ"}},   // split at the last "."
        {"*.TAR", {}},
        {"REPORT.*", {"REPORT.DOC", "REPORT.DOCX"}},
        {"R?P*.D?C", {"REPORT.DOC"}},
        {"*.DOC", {"REPORT.DOC"}},
        {"*.DOC?", {"REPORT.DOC", "REPORT.DOCX"}},
        {"b.TxT", {"B.TXT"}},
        {"?EADME.", {"README"}},
    };
    int row = 0;
    for (const Case& c : cases) {
        const std::string pattern = std::string("C:\\W\\") + c.pattern;
        SCOPED_TRACE(pattern);
        const Names expected = sorted(c.names);
        EXPECT_EQ(searched(pattern), expected);
        EXPECT_EQ(archived(pattern, "ROW" + std::to_string(++row) + ".ZIP"), expected);
    }
}

// A stamp the machine gives a file and the same stamp in an archive's entry
// stand for one moment, also where a field is out of its range.
TEST_F(PatternAgreement, TheMachineAndTheArchiveReadAStampAlike) {
    const dos::FileStamp stamps[] = {
        {10 << 11 | 20 << 5 | 15, 41 << 9 | 6 << 5 | 15},   // 2021-06-15 10:20:30
        {0, 0},                                            // month 0, day 0
        {31 << 11 | 63 << 5 | 31, 41 << 9 | 15 << 5 | 31},  // every field past its end
        {0, 41 << 9 | 2 << 5 | 30},                        // the 30th of February
    };
    for (const dos::FileStamp& stamp : stamps) {
        SCOPED_TRACE(std::to_string(stamp.date) + " " + std::to_string(stamp.time));
        dos::Result<dos::Handle> file = dos::create_file("C:\\W\\STAMPED.TXT", 0);
        ASSERT_EQ(file.error, dos::Error::none);
        ASSERT_EQ(dos::set_file_stamp(file.value, stamp), dos::Error::none);
        ASSERT_EQ(dos::close_file(file.value), dos::Error::none);
        struct stat status {};
        ASSERT_EQ(::stat(at("c/W/STAMPED.TXT").c_str(), &status), 0);
        archive::Entry entry;
        entry.stamp = stamp;
        EXPECT_EQ(status.st_mtime, entry.modification_time());
    }
}

}  // namespace
