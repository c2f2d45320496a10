// How DIR shows a name on a terminal: the columns it takes and the bytes
// that are shown in its place.
#include <string>

#include <gtest/gtest.h>

#include "tools/doscmd/directory_listing.h"

namespace doscmd {
namespace {

TEST(ShownName, CountsColumnsAndReplacesWhatNoTerminalShowsAsText) {
    struct Case {
        const char* name;
        const char* text;
        size_t columns;
    };
    const Case cases[] = {
        {"LETTER.DOC", "LETTER.DOC", 10},
        {"CAF\xC3\xA9.TXT", "CAF\xC3\xA9.TXT", 8},                    // e acute, two bytes
        {"CAFE\xCC\x81.TXT", "CAFE\xCC\x81.TXT", 8},                  // a combining acute accent
        {"\xE6\x97\xA5\xE6\x9C\xAC.TXT", "\xE6\x97\xA5\xE6\x9C\xAC.TXT", 8},   // two wide characters
        {"\xF0\x9F\x98\x80.TXT", "\xF0\x9F\x98\x80.TXT", 6},          // an emoji
        {"A\nB\tC", "A?B?C", 5},
        {"\x1B[2J", "?[2J", 4},
        {"\x7F", "?", 1},
        {"\xC2\x85X", "?X", 2},                                       // a C1 control
        {"\xFF\xFEX", "??X", 3},                                      // no UTF-8 at all
        {"\xC0\xAF", "??", 2},                                        // an overlong "/"
        {"\xED\xA0\x80", "???", 3},                                   // a surrogate
        {"\xE6\x97", "??", 2},                                        // a character cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShownName shown = shown_name(c.name);
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.columns, c.columns);
    }
}

TEST(ListingLine, SizeColumnStaysInPlaceWhateverTheNameHolds) {
    ListedEntry plain{"CAFE.TXT", false, 480, 0x5264, 0x28C4};
    std::string expected = listing_line(plain);
    ASSERT_EQ(expected, "CAFE.TXT            480  03-04-2021  05:06\r\n");

    ListedEntry accented = plain;
    accented.name = "CAF\xC3\xA9.TXT";
    EXPECT_EQ(listing_line(accented), "CAF\xC3\xA9" + expected.substr(4));

    ListedEntry wide = plain;
    wide.name = "\xE6\x97\xA5\xE6\x9C\xAC.TXT";
    EXPECT_EQ(listing_line(wide), "\xE6\x97\xA5\xE6\x9C\xAC" + expected.substr(4));

    ListedEntry control = plain;
    control.name = "CA\nE.TXT";
    EXPECT_EQ(listing_line(control), "CA?E" + expected.substr(4));
}

}  // namespace
}  // namespace doscmd
