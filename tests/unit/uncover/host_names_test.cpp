// Where restored names land among the names a target directory holds.
#include "tools/uncover/host_names.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

using uncover::HostNames;
using uncover::NameKind;

// A directory holding `names` as empty files, open for the names' table.
class Target {
public:
    explicit Target(const std::vector<std::string>& names) {
        std::string pattern = (std::filesystem::temp_directory_path() / "host-names-test-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        root_ = mkdtemp(name.data());
        for (const std::string& file : names) std::ofstream(root_ / file) << "";
        directory_.emplace(host::Directory::open(root_.string(), "cannot open the test directory"));
    }
    ~Target() { std::filesystem::remove_all(root_); }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    const host::Directory& dir() const { return *directory_; }

private:
    std::filesystem::path root_;
    std::optional<host::Directory> directory_;
};

auto spelled(std::set<std::string> names) {
    return [names = std::move(names)](const std::string& name) { return names.contains(name); };
}

TEST(HostNames, ARestoredNameTakesItsOwnSpellingElseOneNameOfAnotherCaseThatNoOtherTook) {
    Target target({"readme.TXT", "Readme.txt", "Notes", "other"});
    HostNames names;
    const auto none = spelled({});
    // The first of the free spellings as DOS sorts them.
    EXPECT_EQ(names.place(target.dir(), "README.TXT", none), "Readme.txt");
    EXPECT_EQ(names.place(target.dir(), "README.TXT", none), "Readme.txt");   // the same name again
    EXPECT_EQ(names.place(target.dir(), "readme.txt", none), "readme.TXT");
    // Every spelling taken: a third name of another case is a file of its own.
    EXPECT_EQ(names.place(target.dir(), "ReadMe.Txt", none), "ReadMe.Txt");
    EXPECT_EQ(names.place(target.dir(), "notes", none), "Notes");
    EXPECT_EQ(names.place(target.dir(), "other", none), "other");
    EXPECT_EQ(names.place(target.dir(), "missing", none), "missing");
}

TEST(HostNames, ANameTheArchiveSpellsExactlyIsNeverTakenByAnother) {
    Target target({"Data", "DATA"});
    HostNames names;
    EXPECT_EQ(names.place(target.dir(), "data", spelled({"Data", "DATA"})), "data");
    names.add(target.dir(), "data", NameKind::file);   // as a restore does with the name it placed
    EXPECT_EQ(names.place(target.dir(), "data", spelled({"DATA"})), "data");
    HostNames fresh;
    EXPECT_EQ(fresh.place(target.dir(), "data", spelled({"DATA"})), "Data");
}

TEST(HostNames, NamesAddedAndRemovedAreFoundExactlyAsTheyStand) {
    Target target({"kept", "Gone"});
    HostNames names;
    ASSERT_TRUE(names.find_exact(target.dir(), "kept"));
    EXPECT_EQ(names.find_exact(target.dir(), "kept")->kind, NameKind::file);
    EXPECT_FALSE(names.find_exact(target.dir(), "KEPT"));
    names.remove(target.dir().host_path(), "Gone");
    EXPECT_FALSE(names.find_exact(target.dir(), "Gone"));
    // A removed name is no spelling to take.
    EXPECT_EQ(names.place(target.dir(), "GONE", spelled({})), "GONE");
    names.add(target.dir(), "new", NameKind::directory);
    auto added = names.find_exact(target.dir(), "new");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->kind, NameKind::directory);
    EXPECT_EQ(added->taken_by, "new");
    // Taken by itself: another case finds nothing free there.
    EXPECT_EQ(names.place(target.dir(), "NEW", spelled({})), "NEW");
    names.add(target.dir(), "Gone", NameKind::file);
    EXPECT_TRUE(names.find_exact(target.dir(), "Gone"));
    EXPECT_FALSE(names.any_hidden(target.dir(), [](const std::string&) { return true; }));
}

TEST(HostNames, EveryNameOfALargeDirectoryIsFoundAndEachCaseTwinOnce) {
    std::vector<std::string> listed;
    for (int i = 0; i < 3000; ++i) listed.push_back("f" + std::to_string(i) + (i % 10 == 0 ? ".txt" : ".TXT"));
    listed.push_back(".hidden");
    Target target(listed);
    HostNames names;
    for (const std::string& name : listed) ASSERT_TRUE(names.find_exact(target.dir(), name)) << name;
    EXPECT_TRUE(names.any_hidden(target.dir(), [](const std::string& name) { return name == ".hidden"; }));
    std::set<std::string> landed;
    for (int i = 0; i < 3000; ++i) {
        std::string upper = "F" + std::to_string(i) + ".TXT";
        EXPECT_TRUE(landed.insert(names.place(target.dir(), upper, spelled({}))).second) << upper;
        // A second spelling of the same name lands on a file of its own.
        std::string lower = "f" + std::to_string(i) + ".txT";
        EXPECT_EQ(names.place(target.dir(), lower, spelled({})), lower);
    }
    EXPECT_EQ(landed.size(), 3000u);
    EXPECT_TRUE(landed.contains("f0.txt") && landed.contains("f1.TXT"));
}

}  // namespace
