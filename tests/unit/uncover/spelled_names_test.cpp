// The names a restore's entries spell, held as hashes.
#include "tools/uncover/spelled_names.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using uncover::SpelledNames;

TEST(SpelledNames, ANameIsFoundOnlyWhenItsEntrySpellsItAgain) {
    // The entries' names as the restore would spell them again.
    std::map<std::pair<uint32_t, uint16_t>, std::string> spellings = {
        {{0, 1}, "DOCS/"}, {{0, 2}, "DOCS/A.TXT/"}, {{1, 2}, "DOCS/b.txt/"}, {{2, 1}, "Other/"}};
    SpelledNames names([&](uint32_t entry, uint16_t depth) { return spellings.at({entry, depth}); });
    for (const auto& [at, name] : spellings) names.add(name, at.first, at.second);
    // An entry whose name now spells otherwise: its hash alone finds nothing.
    names.add("STALE/", 2, 1);
    names.seal();
    for (const auto& [at, name] : spellings) EXPECT_TRUE(names.contains(name)) << name;
    for (const char* name : {"docs/", "DOCS/a.txt/", "DOCS", "STALE/", "", "Other/x/"}) EXPECT_FALSE(names.contains(name)) << name;
}

TEST(SpelledNames, ManyNamesAreEachFound) {
    SpelledNames names([](uint32_t entry, uint16_t depth) { return "D" + std::to_string(entry) + "/" + std::to_string(depth) + "/"; });
    for (uint32_t entry = 0; entry < 50000; ++entry) names.add("D" + std::to_string(entry) + "/1/", entry, 1);
    names.seal();
    for (uint32_t entry = 0; entry < 50000; ++entry) ASSERT_TRUE(names.contains("D" + std::to_string(entry) + "/1/")) << entry;
    EXPECT_FALSE(names.contains("D50000/1/"));
    EXPECT_FALSE(names.contains("D1/2/"));
}

TEST(SpelledNames, EachPartOfEachEntryIsFoundAndNothingElse) {
    // Entries in archive order: what an entry shares with the one before
    // is added with that one, and still found.
    std::vector<std::vector<std::string>> entries = {
        {"DOCS", "A.TXT"}, {"DOCS", "B.TXT"}, {"DOCS", "SUB", "C"}, {"docs", "A.TXT"}, {"DOCS", "SUB", "D"}, {"E"}};
    SpelledNames names([&](uint32_t entry, uint16_t depth) { return uncover::parts_key(entries.at(entry), depth); });
    std::vector<std::string> before;
    for (uint32_t entry = 0; entry < entries.size(); ++entry) {
        names.add_parts(entries[entry], before, entry);
        before = entries[entry];
    }
    names.seal();
    for (const char* name : {"DOCS/", "DOCS/A.TXT/", "DOCS/B.TXT/", "DOCS/SUB/", "DOCS/SUB/C/", "DOCS/SUB/D/", "docs/", "docs/A.TXT/", "E/"})
        EXPECT_TRUE(names.contains(name)) << name;
    for (const char* name : {"DOCS/C/", "docs/B.TXT/", "DOCS/SUB/A.TXT/", "E/A.TXT/", "A.TXT/", "DOCS", "docs/a.txt/"})
        EXPECT_FALSE(names.contains(name)) << name;
}

}  // namespace
