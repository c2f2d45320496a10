// Find first and find next: DOS wildcards, what a search attribute takes,
// the order of matches, and deleting during a search.
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace {

using core_test::MachineTest;
using dos::Error;

class Find : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        make({"c/W/b.txt", "c/W/a.TXT", "c/W/c.doc", "c/W/noext", "c/W/.hidden", "c/W/Sub/",
              "c/W/a.tar.gz", "c/W/verylongname.txt", "c/W/Sub/inner.txt"});
        dos::set_transfer_area(&record_);
    }

    // Every name a search finds, in order; an error ends the list with "!" and
    // its code.
    std::vector<std::string> found(const std::string& pattern, uint8_t attributes = 0) {
        std::vector<std::string> names;
        Error error = dos::find_first(pattern, attributes);
        for (; error == Error::none; error = dos::find_next()) names.emplace_back(record_.name);
        if (error != Error::no_more_files) names.push_back("!" + std::to_string(static_cast<int>(error)));
        return names;
    }

    dos::FindRecord record_{};
};

using Names = std::vector<std::string>;

TEST_F(Find, MatchesNameAndExtensionApartAsDosDoes) {
    struct Case {
        const char* pattern;
        uint8_t attributes;
        Names names;
    };
    const std::vector<Case> cases = {
        {"C:\\W\\*.*", 0, {"A.TXT", "A.TAR.GZ", "B.TXT", "C.DOC", "NOEXT", "VERYLONGNAME.TXT"}},
        {"c:/w/*.txt", 0, {"A.TXT", "B.TXT", "VERYLONGNAME.TXT"}},
        {"C:\\W\\verylongname.txt", 0, {"VERYLONGNAME.TXT"}},   // names that are not 8.3 are found
        {"C:\\W\\?.TXT", 0, {"A.TXT", "B.TXT"}},
        {"C:\\W\\*", 0, {"NOEXT"}},
        {"C:\\W\\NOE??", 0, {"NOEXT"}},
        {"C:\\W\\NOEXT???", 0, {"NOEXT"}},          // "?" also matches nothing at the end
        {"C:\\W\\NOE?", 0, {}},
        {"C:\\W\\*.G?", 0, {"A.TAR.GZ"}},      // split at the last "."
        {"C:\\W\\B.TXT", 0, {"B.TXT"}},
        {"C:\\W\\.HIDDEN", 0, {}},
        {"C:\\W\\SUB", 0, {}},
        {"C:\\W\\SUB", dos::attr_directory, {"SUB"}},
        // Bytewise order of the host names: "Sub" before "a.TXT".
        {"C:\\W\\*.*", dos::attr_directory, {"SUB", "A.TXT", "A.TAR.GZ", "B.TXT", "C.DOC", "NOEXT", "VERYLONGNAME.TXT"}},
        {"C:\\W\\", 0, {}},
        {"C:\\NONE\\*.*", 0, {"!3"}},
        {"Q:\\*.*", 0, {"!15"}},
        {"W\\SUB\\*.*", 0, {"INNER.TXT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(found(c.pattern, c.attributes), c.names);
    }
}

// Written into a DOS name, "a:b.txt" would name nothing and "x\y.txt" the
// file y.txt in the directory x.
TEST_F(Find, HostNamesThatNoDosNameCanHoldNeverMatch) {
    make({"c/V/a:b.txt", "c/V/x\\y.txt", "c/V/x/y.txt", "c/V/ok.txt"});
    EXPECT_EQ(found("C:\\V\\*.TXT"), Names{"OK.TXT"});
    EXPECT_EQ(found("C:\\V\\*.*", dos::attr_directory), (Names{"OK.TXT", "X"}));
}

TEST_F(Find, ADriveAloneSearchesItsCurrentDirectory) {
    ASSERT_EQ(dos::change_directory("C:\\W\\SUB"), Error::none);
    EXPECT_EQ(found("C:*.*"), Names{"INNER.TXT"});
    EXPECT_EQ(found("C:\\*.*"), Names{});
    EXPECT_EQ(found("*.DOC"), Names{});
    EXPECT_EQ(found("..\\*.DOC"), Names{"C.DOC"});
}

TEST_F(Find, TheRecordTellsAttributeSizeAndStamp) {
    ASSERT_EQ(dos::find_first("C:\\W\\B.TXT", 0), Error::none);
    // Fields of the packed record are copied before they are compared.
    uint32_t size = record_.size;
    uint16_t date = record_.date;
    EXPECT_EQ(size, std::string("data of c/W/b.txt").size());
    EXPECT_EQ(record_.attribute, 0);
    EXPECT_NE(date, 0);
    ASSERT_EQ(dos::find_first("C:\\W\\SUB", dos::attr_directory), Error::none);
    EXPECT_EQ(record_.attribute, dos::attr_directory);
}

TEST_F(Find, DeletingDuringASearchDisturbsNothing) {
    std::vector<std::string> deleted;
    for (Error e = dos::find_first("C:\\W\\*.*", 0); e == Error::none; e = dos::find_next()) {
        std::string name = std::string("C:\\W\\") + record_.name;
        ASSERT_EQ(dos::delete_file(name), Error::none) << name;
        deleted.push_back(record_.name);
    }
    EXPECT_EQ(deleted, (Names{"A.TXT", "A.TAR.GZ", "B.TXT", "C.DOC", "NOEXT", "VERYLONGNAME.TXT"}));
    EXPECT_EQ(found("C:\\W\\*.*"), Names{});
    EXPECT_TRUE(core_test::host_exists(at("c/W/.hidden")));
}

TEST_F(Find, AnEntryDeletedBeforeItsTurnIsPassedOver) {
    ASSERT_EQ(dos::find_first("C:\\W\\*.TXT", 0), Error::none);
    EXPECT_STREQ(record_.name, "A.TXT");
    ASSERT_EQ(dos::delete_file("C:\\W\\B.TXT"), Error::none);
    ASSERT_EQ(dos::find_next(), Error::none);
    EXPECT_STREQ(record_.name, "VERYLONGNAME.TXT");
    EXPECT_EQ(dos::find_next(), Error::no_more_files);
}

TEST_F(Find, SearchesInTwoRecordsGoOnApart) {
    dos::FindRecord other{};
    ASSERT_EQ(dos::find_first("C:\\W\\*.TXT", 0), Error::none);
    dos::set_transfer_area(&other);
    ASSERT_EQ(dos::find_first("C:\\W\\*.DOC", 0), Error::none);
    EXPECT_EQ(dos::find_next(), Error::no_more_files);
    dos::set_transfer_area(&record_);
    ASSERT_EQ(dos::find_next(), Error::none);
    EXPECT_STREQ(record_.name, "B.TXT");
}

}  // namespace
