// DOS's rules for names and dates, on their own: the case of letters, the
// parts of a name, wildcards, and packed dates and times.
#include <algorithm>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos_rules.h"

namespace {

// Goes through all 256 byte values, so bytes above 127, which are negative where char is signed,
// are held to the same rule as the rest: they come back unchanged.
TEST(Letters, OnlyAToZHaveACase) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const bool small = c >= 'a' && c <= 'z';
        const bool capital = c >= 'A' && c <= 'Z';
        // In ASCII the two cases lie 32 apart: 'a' is 97 and 'A' is 65. The byte is streamed as an
        // int, so a failure prints its number even where the character cannot be shown.
        EXPECT_EQ(dos::upper(c), small ? static_cast<char>(c - 32) : c) << byte;
        EXPECT_EQ(dos::lower(c), capital ? static_cast<char>(c + 32) : c) << byte;
    }
    // The four signs at the end sit just outside the letter ranges: "`" and "{" around a to z, "@"
    // and "[" around A to Z. A range one too wide would turn "`" (96) into "@" (64).
    EXPECT_EQ(dos::upper_case("Letter.doc caf\xc3\xa9 `{@["), "LETTER.DOC CAF\xc3\xa9 `{@[");
}

TEST(Letters, NamesEqualIgnoringAsciiCaseOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // "`" and "@", like "{" and "[", differ by 32 just as a letter's two cases do, so a comparison
    // that merely ignored that bit would wrongly call them equal. The last bytes of the two "caf"
    // names differ by 32 as well.
    const Case cases[] = {
        {"Letter.Doc", "LETTER.DOC", true}, {"a", "A", true},           {"", "", true},
        {"ab", "abc", false},               {"`", "@", false},          {"{", "[", false},
        {"caf\xc3\xa9", "CAF\xc3\x89", false},   // beyond ASCII, bytes are bytes
    };
    for (const Case& c : cases) EXPECT_EQ(dos::equal_ignoring_case(c.a, c.b), c.equal) << c.a << " and " << c.b;
}

TEST(Letters, DriveLettersInEitherCase) {
    EXPECT_EQ(dos::drive_of_letter('a'), 0);
    EXPECT_EQ(dos::drive_of_letter('A'), 0);
    EXPECT_EQ(dos::drive_of_letter('z'), 25);
    EXPECT_EQ(dos::drive_of_letter('Z'), 25);
    // The characters next to the letter ranges come first, then a digit, a colon, a backslash, a
    // blank and a byte beyond ASCII. Each must give no drive at all rather than a number outside 0
    // to 25.
    for (char c : std::string("@[`{1:\\ \xc3"))
        EXPECT_EQ(dos::drive_of_letter(c), std::nullopt) << static_cast<int>(c);
}

TEST(Names, SortAsDosShowsThemThenByTheirExactBytes) {
    std::vector<std::string> names = {"b.txt", "B.TXT", "a", "A", "ab", "_x", "Z", "a.b", "\xe9t\xe9", "z1"};
    // std::sort may reorder equal elements, so the order is fixed here only because names that
    // differ in case alone are still told apart by their bytes.
    std::sort(names.begin(), names.end(), dos::dos_name_less);
    // "_x" comes after "z1" because letters compare as capitals: "_" is 0x5F, above "Z" (0x5A) but
    // below "z" (0x7A). The name starting with 0xE9 comes last only if bytes compare as unsigned.
    // "a.b" precedes "ab" because "." is below "B".
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "a.b", "ab", "B.TXT", "b.txt", "Z", "z1", "_x", "\xe9t\xe9"}));
}

TEST(Names, DosMakesOnlyNamesWithABaseAndNoForbiddenCharacter) {
    struct Case {
        const char* name;
        bool made;
    };
    // Blanks inside a name and several dots pass, as do bytes beyond ASCII. A base that is empty
    // or all blanks fails even with an extension, and so do control characters, 0x7F included.
    const Case cases[] = {
        {"LETTER.DOC", true}, {"a b.txt", true},   {"caf\xc3\xa9", true}, {"A.TAR.GZ", true},
        {".ZIP", false},      {"   .ZIP", false},  {"", false},           {"A*", false},
        {"A?B", false},       {"A\x01", false},    {"A\x7f", false},      {"A+B", false},
        {"A;B", false},       {"A\"B", false},     {"A|B", false},        {"A:B", false},
    };
    for (const Case& c : cases) EXPECT_EQ(dos::can_make_name(c.name), c.made) << c.name;
}

TEST(Names, SplitIntoNameAndExtensionAtTheLastDot) {
    struct Case {
        const char* name;
        const char* base;
        const char* extension;
    };
    // The dot itself goes into neither part, so "README." and "README" split alike and the parts
    // cannot tell them apart.
    const Case cases[] = {
        {"A.TAR.GZ", "A.TAR", "GZ"}, {"NOEXT", "NOEXT", ""}, {"README.", "README", ""}, {".hidden", "", "hidden"},
    };
    for (const Case& c : cases) {
        dos::NameAndExtension split = dos::split_extension(c.name);
        EXPECT_EQ(split.name, c.base) << c.name;
        EXPECT_EQ(split.extension, c.extension) << c.name;
    }
}

TEST(DosPattern, MatchesNameAndExtensionApart) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // Pattern and name are each split at their last dot and the halves compared separately. "*"
    // therefore has an empty extension and refuses "notes.txt", while "*.*" accepts "Makefile",
    // which has no dot. Within a half, whatever follows "*" is ignored: "A*B.TXT" accepts
    // "axyz.txt" although it holds no B. "NOE?" covers four characters and so refuses the five of
    // "noext".
    const Case cases[] = {
        {"*.DOC", "letter.doc", true},     {"*.DOC", "LETTER.DOC", true},  {"*.DOC", "letter.docx", false},
        {"*.DOC", "doc", false},           {"*.*", "Makefile", true},      {"*.*", "a.tar.gz", true},
        {"*.GZ", "a.tar.gz", true},        {"*.TAR", "a.tar.gz", false},   {"*", "Makefile", true},
        {"*", "notes.txt", false},         {"?.TXT", "a.txt", true},       {"?.TXT", "ab.txt", false},
        {"A*B.TXT", "axyz.txt", true},     {"REPORT.*", "report", true},   {"R?P*.D?C", "rEport.dOc", true},
        {"*.", "README", true},            {"*.", "README.md", false},
        // "?" matches the padding after a name or an extension too.
        {"A?.TXT", "a.txt", true},         {"A?.TXT", "abc.txt", false},   {"NOEXT???", "noext", true},
        {"NOE?", "noext", false},          {"*.?", "README", true},        {"*.T?T", "a.txt", true},
        {"*.TX", "a.txt", false},          {"*.TX?", "a.tx", true},
        // Only ASCII letters have a case.
        {"CAF\xc3\x89.TXT", "caf\xc3\xa9.txt", false}, {"caf\xc3\xa9.*", "CAF\xc3\xa9.TXT", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dos::matches_pattern(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
}

TEST(DosPattern, SplitsIntoDirectoryAndNamePattern) {
    struct Case {
        const char* pattern;
        const char* directory;
        const char* name;
    };
    // The separator before the name is dropped, except after a root, where "C:\" without it would
    // mean the drive's current directory. Runs of backslashes shrink to one and "/" becomes "\",
    // but the case of letters stays as typed. A pattern ending in a separator has an empty name.
    const Case cases[] = {
        {"C:\\DATA\\*.DOC", "C:\\DATA", "*.DOC"},       {"C:\\\\*.*", "C:\\", "*.*"},
        {"C:\\DATA\\\\LETTERS\\*.DOC", "C:\\DATA\\LETTERS", "*.DOC"},
        {"\\*.DOC", "\\", "*.DOC"},                    {"*.DOC", "", "*.DOC"},
        {"C:*.DOC", "C:", "*.DOC"},                     {"c:/data/x.txt", "c:\\data", "x.txt"},
        {"C:\\DATA\\", "C:\\DATA", ""},                {"C:\\", "C:\\", ""},
        {"AB:C*.X", "AB:", "C*.X"},   // a colon ends a directory part, as the search reads it
    };
    for (const Case& c : cases) {
        dos::DosPattern split = dos::split_pattern(c.pattern);
        EXPECT_EQ(split.directory, c.directory) << c.pattern;
        EXPECT_EQ(split.name, c.name) << c.pattern;
    }
}

TEST(DosPattern, NamesSplitIntoParentAndLast) {
    std::string parent, last;
    // ASSERT stops the test on failure, since the two strings checked next are filled in by this
    // call.
    ASSERT_TRUE(dos::split_dos_name("A:\\C.zip\\DATA\\OLD.DOC", parent, last));
    EXPECT_EQ(parent, "A:\\C.zip\\DATA");
    EXPECT_EQ(last, "OLD.DOC");
    // A trailing backslash is ignored, so the last part is "C.zip" and not empty. The parent is a
    // root and keeps its own backslash.
    ASSERT_TRUE(dos::split_dos_name("A:\\C.zip\\", parent, last));
    EXPECT_EQ(parent, "A:\\");
    EXPECT_EQ(last, "C.zip");
    // A root or a bare drive has no last component to split off, which is reported as false.
    EXPECT_FALSE(dos::split_dos_name("A:\\", parent, last));
    EXPECT_FALSE(dos::split_dos_name("A:", parent, last));
    // A backslash is added only where one is needed. After a root it would be doubled, after "C:"
    // it would turn a name relative to the drive's current directory into one at the root, and
    // after an empty directory it would do the same.
    EXPECT_EQ(dos::dos_join("C:\\", "X"), "C:\\X");
    EXPECT_EQ(dos::dos_join("C:\\DATA", "X"), "C:\\DATA\\X");
    EXPECT_EQ(dos::dos_join("C:", "X"), "C:X");
    EXPECT_EQ(dos::dos_join("", "X"), "X");
}

// ------------------------------------------------------------------ dates

using Fields = std::tuple<int, int, int, int, int, int>;

// As a tuple, all six fields are compared by one EXPECT_EQ and can be written as a plain list in a
// table row.
Fields fields_of(const dos::CalendarTime& moment) {
    return {moment.year, moment.month, moment.day, moment.hour, moment.minute, moment.second};
}

// The year since 1980 takes the top 7 bits, the month 4 and the day 5: 2021-06-15 is 41 << 9 | 6
// << 5 | 15 = 21199. Nothing is masked, so a month above 15 or a day above 31 would spill into its
// neighbour, while month 13 still fits and can be used as bad input.
constexpr uint16_t date_of(int year, int month, int day) {
    return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}

// The last argument counts units of two seconds, not seconds: 10:20:30 is time_of(10, 20, 15), and
// the last valid unit of a minute is 29.
constexpr uint16_t time_of(int hour, int minute, int two_seconds) {
    return static_cast<uint16_t>(hour << 11 | minute << 5 | two_seconds);
}

TEST(DosStamps, PackMomentsWithinDosYearsInTwoSecondUnits) {
    struct Case {
        dos::CalendarTime moment;
        uint16_t date;
        uint16_t time;
    };
    // A year out of range replaces the whole moment, not the year alone: the last second of 1979
    // becomes the first of 1980, not its December. Second 60 must be held to 59 before halving, as
    // 30 is no valid unit. A day past its month's end falls back to the last day and does not run
    // into the next month.
    const Case cases[] = {
        {{2021, 6, 15, 10, 20, 31}, date_of(2021, 6, 15), time_of(10, 20, 15)},   // seconds rounded down
        {{1980, 1, 1, 0, 0, 0}, date_of(1980, 1, 1), 0},
        {{2107, 12, 31, 23, 59, 59}, date_of(2107, 12, 31), time_of(23, 59, 29)},
        {{1979, 12, 31, 23, 59, 59}, date_of(1980, 1, 1), 0},                      // before DOS: its first moment
        {{2108, 1, 1, 0, 0, 0}, date_of(2107, 12, 31), time_of(23, 59, 29)},       // after: its last
        {{2021, 6, 30, 23, 59, 60}, date_of(2021, 6, 30), time_of(23, 59, 29)},    // a leap second
        {{2000, 2, 30, 0, 0, 0}, date_of(2000, 2, 29), 0},                         // 2000 is a leap year
        {{2100, 2, 29, 0, 0, 0}, date_of(2100, 2, 28), 0},                         // 2100 is not
    };
    for (const Case& c : cases) {
        const dos::FileStamp stamp = dos::pack_stamp(c.moment);
        EXPECT_EQ(stamp.date, c.date) << c.moment.year << "-" << c.moment.month << "-" << c.moment.day;
        EXPECT_EQ(stamp.time, c.time) << c.moment.hour << ":" << c.moment.minute << ":" << c.moment.second;
    }
    // Two stamps one unit apart must order correctly, and so must two around midnight, where the
    // time falls back to 0 while the date rises. The date therefore has to outweigh the time in
    // packed().
    EXPECT_LT(dos::pack_stamp({2021, 6, 15, 10, 20, 30}).packed(), dos::pack_stamp({2021, 6, 15, 10, 20, 32}).packed());
    EXPECT_LT(dos::pack_stamp({2021, 6, 15, 23, 59, 58}).packed(), dos::pack_stamp({2021, 6, 16, 0, 0, 0}).packed());
}

// Other writers' archives hold dates of 0 and days past a month's end.
TEST(DosStamps, FieldsOutOfRangeReadAsTheNearestValueInTheirYear) {
    struct Case {
        uint16_t date;
        uint16_t time;
        Fields moment;
    };
    // Each field is clamped on its own and nothing carries over as it would in mktime: month 0 of
    // 2021 is January 2021, not December 2020. The day is held to the length of the month after
    // clamping. Unit 31 would be 62 seconds and reads as 58, the last even second.
    const Case cases[] = {
        {date_of(2021, 6, 15), time_of(10, 20, 15), {2021, 6, 15, 10, 20, 30}},
        {0, 0, {1980, 1, 1, 0, 0, 0}},                                      // month 0, day 0
        {date_of(2021, 0, 10), 0, {2021, 1, 10, 0, 0, 0}},
        {date_of(2021, 13, 10), 0, {2021, 12, 10, 0, 0, 0}},
        {date_of(2021, 15, 31), 0, {2021, 12, 31, 0, 0, 0}},
        {date_of(2021, 4, 31), 0, {2021, 4, 30, 0, 0, 0}},
        {date_of(2021, 2, 29), 0, {2021, 2, 28, 0, 0, 0}},
        {date_of(2024, 2, 29), 0, {2024, 2, 29, 0, 0, 0}},
        {date_of(2021, 6, 15), time_of(31, 63, 31), {2021, 6, 15, 23, 59, 58}},
    };
    // A FileStamp takes its time first and its date second, the reverse of the rows. Both are 16
    // bits wide, so swapping them would compile.
    for (const Case& c : cases)
        EXPECT_EQ(fields_of(dos::unpack_stamp({c.time, c.date})), c.moment) << c.date << " " << c.time;
}

// A stamp read and packed again is a stamp that reads as the same moment,
// and packs to itself: every date with one time, every time with one date.
TEST(DosStamps, EveryStampReadsAsAMomentThatPacksBackToIt) {
    // ASSERT leaves only this lambda, so the loop below goes on to the next value after a failure.
    auto check = [](dos::FileStamp stamp) {
        const dos::CalendarTime moment = dos::unpack_stamp(stamp);
        const dos::FileStamp again = dos::pack_stamp(moment);
        // Moments are compared, not stamps, because a stamp with a field out of range does not
        // pack back to its own bits: date 0 reads as 1980-01-01, which packs to 1 << 5 | 1 = 33.
        ASSERT_EQ(fields_of(dos::unpack_stamp(again)), fields_of(moment)) << stamp.date << " " << stamp.time;
        ASSERT_EQ(dos::pack_stamp(dos::unpack_stamp(again)).packed(), again.packed());
    };
    // The counter is wider than the stamps' 16 bits, since a uint16_t could never exceed 0xFFFF
    // and the loop would not end.
    for (uint32_t value = 0; value <= 0xFFFF; ++value) {
        check({time_of(12, 30, 0), static_cast<uint16_t>(value)});
        check({static_cast<uint16_t>(value), date_of(2021, 6, 15)});
    }
}

TEST(DosStamps, LocalTimeFieldsAsTheHostGivesAndTakesThem) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, a stamp from 1980 and 1, so 121 and 5 here
    // must become 41 and 6 in the packed date.
    local.tm_year = 121;   // 2021
    local.tm_mon = 5;      // June
    local.tm_mday = 15;
    local.tm_hour = 10;
    local.tm_min = 20;
    local.tm_sec = 30;
    const dos::FileStamp stamp = dos::stamp_of_local_time(local);
    EXPECT_EQ(stamp.date, date_of(2021, 6, 15));
    EXPECT_EQ(stamp.time, time_of(10, 20, 15));
    const std::tm back = dos::local_time_of_stamp(stamp);
    EXPECT_EQ(std::tuple(back.tm_year, back.tm_mon, back.tm_mday, back.tm_hour, back.tm_min, back.tm_sec),
              std::tuple(121, 5, 15, 10, 20, 30));
    // The input's flag was 0 from the braces, so -1 has to be set by the conversion itself. With
    // 0, mktime would take a summer time as standard time.
    EXPECT_EQ(back.tm_isdst, -1);   // left for mktime to find
}

}  // namespace
