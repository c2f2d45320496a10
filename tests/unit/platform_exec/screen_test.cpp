// BIOS video drawn onto the screen file: what a terminal would receive, and
// the cursor the machine keeps.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/machine.h"
#include "test_machine.h"

namespace {

class Screen : public testing::Test {
protected:
    // Every test starts on a cleared screen in mode 3 and sees only what it
    // draws itself.
    void SetUp() override {
        bios::set_video_mode(3);
        drawn();
    }

    std::string drawn() {
        dos::host::flush_screen();
        std::string all = test_machine::read_file(test_machine::screen_file());
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

    // What the runtime does for a byte of 32 or more: 09h, then 0Eh.
    static void print(const std::string& text, uint8_t attribute) {
        for (char c : text) {
            bios::write_char_attr(static_cast<uint8_t>(c), attribute, 0, 1);
            bios::teletype(static_cast<uint8_t>(c), 0);
        }
    }

    static void expect_cursor(int row, int column) {
        bios::Cursor at = bios::get_cursor(0);
        EXPECT_EQ(at.row, row);
        EXPECT_EQ(at.column, column);
    }

    size_t seen_ = 0;
};

TEST_F(Screen, CellAndTeletypeOfOneCharacterDrawItOnce) {
    print("Hi", 7);
    EXPECT_EQ(drawn(), "Hi");
    expect_cursor(0, 2);
}

TEST_F(Screen, ColoursFollowTheAttributeAndChangeOnlyWhenItDoes) {
    print("ab", 0x1E);
    print("c", 0x04);
    print("d", 7);
    print("e", 0x21);
    print("f", 0x8F);
    EXPECT_EQ(drawn(),
              "\x1b[0;93;44mab"
              "\x1b[0;31mc"
              "\x1b[0md"
              "\x1b[0;34;42me"
              "\x1b[0;97;5mf"
              "\x1b[0m");   // handed back in the terminal's own colours
    expect_cursor(0, 6);
}

TEST_F(Screen, CellWrittenInPlaceWithoutTeletypeKeepsTheCursor) {
    bios::set_cursor(0, 2, 3);
    bios::write_char_attr('X', 0x1E, 0, 1);
    bios::teletype('Y', 0);
    expect_cursor(2, 4);
    bios::write_char_attr('-', 7, 0, 3);
    EXPECT_EQ(drawn(), "\x1b[3;4H" "\x1b[0;93;44mX\x1b[3;4H" "Y" "\x1b[0m---\x1b[3;5H");
    expect_cursor(2, 4);
}

TEST_F(Screen, TeletypeControlCodes) {
    print("abc", 7);
    bios::teletype(8, 0);
    expect_cursor(0, 2);
    bios::teletype(7, 0);
    bios::teletype(10, 0);
    expect_cursor(1, 2);
    bios::teletype(13, 0);
    expect_cursor(1, 0);
    bios::teletype(8, 0);   // nothing to the left of column 0
    expect_cursor(1, 0);
    EXPECT_EQ(drawn(), "abc\b\a\n\r");
}

TEST_F(Screen, LinesWrapAtColumn80AndTheLastRowScrolls) {
    print(std::string(80, 'x'), 7);
    expect_cursor(1, 0);
    EXPECT_EQ(drawn(), std::string(80, 'x') + "\r\n");

    bios::set_cursor(0, 24, 79);
    print("z", 7);
    expect_cursor(24, 0);
    bios::teletype(10, 0);
    expect_cursor(24, 0);
    EXPECT_EQ(drawn(), "\x1b[25;80Hz\r\n\n");
}

TEST_F(Screen, OtherBytesShowAsCodePage437Symbols) {
    struct Case {
        uint8_t byte;
        const char* symbol;
    };
    const Case cases[] = {
        {0x01, "\u263A"}, {0x09, "\u25CB"}, {0x1B, "\u2190"}, {0x7F, "\u2302"},
        {0x80, "\u00C7"}, {0xB0, "\u2591"}, {0xC9, "\u2554"}, {0xE1, "\u00DF"},
        {0xFA, "\u00B7"}, {0xFF, "\u00A0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        bios::set_cursor(0, 0, 0);
        drawn();
        bios::teletype(c.byte, 0);
        EXPECT_EQ(drawn(), c.symbol);
        expect_cursor(0, 1);
    }
    // A cell written in place shows the symbol even of a code that teletype
    // acts on.
    bios::set_cursor(0, 0, 0);
    bios::write_char_attr(10, 7, 0, 1);
    bios::teletype(10, 0);
    EXPECT_EQ(drawn(), "\x1b[1;1H\u25D9\x1b[1;1H\n");
}

TEST_F(Screen, CursorAndModeAreKeptAndDrawn) {
    bios::set_cursor(0, 11, 39);
    expect_cursor(11, 39);
    print("q", 0x1E);
    bios::set_video_mode(1);
    EXPECT_EQ(bios::get_video_mode(), 1);
    expect_cursor(0, 0);
    EXPECT_EQ(drawn(), "\x1b[12;40H\x1b[0;93;44mq\x1b[0m\x1b[2J\x1b[H");
    // After the clear the terminal draws in its own colours again.
    print("r", 7);
    EXPECT_EQ(drawn(), "r");
}

}  // namespace
