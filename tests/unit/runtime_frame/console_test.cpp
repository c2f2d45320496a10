// Console output in both modes, the pause, and redirection blocks on real
// files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_machine.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh ScriptContext, so a colour, mode or open block set in one test cannot
// reach the next. The machine behind it is shared by the whole process: cursor position and files
// on drive C carry over, and a test that depends on them must set them itself.
class Console : public ::testing::Test {
protected:
    void SetUp() override { test_machine(); }

    // Leaves the context in DOS mode afterwards. The capture is made before the echo and read
    // before it goes out of scope, so the result holds the bytes of this one call.
    std::string dos_echo(const std::string& text) {
        StdoutCapture out;
        set_output_mode(ctx, OutputMode::dos);
        echo(ctx, text.c_str());
        return out.text();
    }

    ScriptContext ctx;   // BIOS output in light grey, as every program starts
};

// ---------------------------------------------------------------- DOS output

TEST_F(Console, DosOutputWritesBytesWithEscapes) {
    struct Case {
        // Both texts are std::string, so that a case can expect a NUL byte; a plain literal would
        // end there and compare as empty.
        std::string text;
        std::string bytes;
    };
    // A number after two backslashes gives its low byte: 321 - 256 = 65, "A", and 65601 - 65536 =
    // 65 as well. Without a digit after them the backslashes are written as they stand. With three
    // backslashes before 65 the first is therefore ordinary, and the walk finds the escape one
    // byte further on, which gives a backslash and "A".
    const Case cases[] = {
        {"\\#", "\x1b"},
        {"a\\#[2Jb", "a\x1b[2Jb"},
        {"\x1b[2J", "\x1b[2J"},
        {"\\\\65", "A"},
        {"\\\\321", "A"},
        {"\\\\65601", "A"},   // the number wraps in 16 bits
        {"\\\\65x", "Ax"},
        {"\\\\0", std::string(1, '\0')},
        {"\\\\x", "\\\\x"},
        {"\\\\\\65", "\\A"},
        {"ab\\", "ab\\"},
        {"\\a\\", "\\a\\"},
        {"1\r\n", "1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dos_echo(c.text), c.bytes);
    }
}

// The comparison is for exactly two bytes, so a colour sequence sent along with the text would
// fail it.
TEST_F(Console, DosOutputIgnoresTheColour) {
    set_colour(ctx, "30");
    EXPECT_EQ(dos_echo("Hi"), "Hi");
}

// --------------------------------------------------------------- BIOS output

class BiosOutput : public Console {
protected:
    void SetUp() override {
        Console::SetUp();
        // Row 10 is a row that none of the sequences below moves to, so a jump to row 0 or 4 can
        // be told from a cursor that stayed where it was.
        bios::set_cursor(0, 10, 0);
    }
};

TEST_F(BiosOutput, TextAndControlSequences) {
    struct Case {
        std::string text;
        std::string visible;
        uint8_t row;
        uint8_t column;
        bool cleared;
    };
    // Sequence parameters count from 1 and cursor positions from 0, so 5;10H ends at row 4, column
    // 9. Parameters wrap in 16 bits: 65541 is 5 and 65546 is 10. A missing parameter of H counts
    // as 1, except that an empty first one before a semicolon breaks the sequence off: ESC[ is
    // dropped and ";5H" is written, which leaves column 3. In the same way an unsupported ending
    // loses what was read so far, and its last letter appears as text.
    const Case cases[] = {
        {"AB", "AB", 10, 2, false},
        {"a\n\rb", "a\n\rb", 11, 1, false},
        {"\x1b[2J", "", 0, 0, true},
        {"ab\x1b[2Jcd", "abcd", 0, 2, true},
        {"\\#[2J", "", 0, 0, true},
        {"\x1b[65538J", "", 0, 0, true},         // 65538 wraps to 2
        {"\x1b[2;7;9;11;13J", "", 0, 0, true},   // parameters past the second are dropped
        {"\x1b[J", "J", 10, 1, false},
        {"\x1b[1J", "J", 10, 1, false},
        {"\x1b[5;10H", "", 4, 9, false},
        {"\\#[5;10H", "", 4, 9, false},
        {"\x1b[H", "", 0, 0, false},
        {"\x1b[5H", "", 4, 0, false},
        {"\x1b[5;H", "", 4, 0, false},
        {"\x1b[3;4;5;6H", "", 2, 3, false},
        {"\x1b[65541;65546H", "", 4, 9, false},
        {"\x1b[;5H", ";5H", 10, 3, false},
        {"\x1b[7m", "m", 10, 1, false},
        {"\x1b[7;8\\\\65", "A", 10, 1, false},   // dropped; the walk goes on at the escape
        {"\\#x", "\\#x", 10, 3, false},
        {"\\#", "\\#", 10, 2, false},
        {"\\\\65", "A", 10, 1, false},
        {"\\\\321", "A", 10, 1, false},
        {"\\\\x", "\\\\x", 10, 3, false},
        {"ab\\", "ab\\", 10, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The cursor stays where the previous case left it, so it has to be put back before the
        // expected row and column mean anything.
        bios::set_cursor(0, 10, 0);
        ScreenWatch screen;
        echo(ctx, c.text.c_str());
        const bios::Cursor at = bios::get_cursor(0);
        EXPECT_EQ(at.row, c.row);
        EXPECT_EQ(at.column, c.column);
        EXPECT_EQ(screen.visible(), c.visible);
        // The raw drawing has to be searched for the clear, because visible() leaves control
        // sequences out.
        EXPECT_EQ(screen.drawn().find("\x1b[2J") != std::string::npos, c.cleared);
    }
}

// The position is the parameter less one, and 0 - 1 comes out as 255 in a byte. An explicit zero
// thus differs from a missing parameter, which goes to position 0.
TEST_F(BiosOutput, ParameterZeroIsPosition255) {
    echo(ctx, "\x1b[0;0H");
    const bios::Cursor at = bios::get_cursor(0);
    EXPECT_EQ(at.row, 255);
    EXPECT_EQ(at.column, 255);
}

// An escaped ESC is an ordinary byte and starts no sequence.
TEST_F(BiosOutput, EscapedEscIsWrittenAsAByte) {
    ScreenWatch screen;
    echo(ctx, "\\\\27[2J");
    // Four cells are used: one for byte 27, then "[", "2" and "J". A sequence would have moved the
    // cursor to column 0 instead.
    EXPECT_EQ(bios::get_cursor(0).column, 4);
    EXPECT_EQ(screen.drawn().find("\x1b[2J"), std::string::npos);
    // Just the ending is compared, so the test does not depend on how byte 27 itself looks on the
    // screen.
    EXPECT_TRUE(screen.visible().ends_with("[2J"));
}

// The SGR parameters of every ANSI colour sequence drawn.
std::vector<std::vector<std::string>> colour_sequences(const std::string& drawn) {
    std::vector<std::vector<std::string>> found;
    // The search goes on two bytes after the last ESC[, so a sequence that is skipped below does
    // not stop the walk.
    for (size_t i = drawn.find("\x1b["); i != std::string::npos; i = drawn.find("\x1b[", i + 2)) {
        const size_t end = drawn.find_first_not_of("0123456789;", i + 2);
        // The first byte that is neither digit nor semicolon ends the sequence. Anything but "m"
        // there is a cursor move or a clear, and no end at all means the drawing stops in
        // mid-sequence.
        if (end == std::string::npos || drawn[end] != 'm') continue;
        std::vector<std::string> params;
        std::string param;
        // The added semicolon pushes out the last parameter: "0;44" becomes "0" and "44". A
        // sequence without parameters gives one empty string.
        for (char c : drawn.substr(i + 2, end - i - 2) + ";") {
            if (c == ';') {
                params.push_back(param);
                param.clear();
            } else {
                param += c;
            }
        }
        found.push_back(params);
    }
    return found;
}

// Compares whole parameters, so "3" is not found in "33".
bool has(const std::vector<std::string>& params, const std::string& p) {
    return std::find(params.begin(), params.end(), p) != params.end();
}

// 286 - 256 = 30, which is 1Eh: background 1, foreground Eh. The attribute byte and ANSI number
// their colours differently, so blue, 1 in the attribute, is looked for as 44.
TEST_F(BiosOutput, ColourIsTheLowByteOfTheNumber) {
    set_colour(ctx, "286");   // 1Eh: yellow on blue
    ScreenWatch screen;
    echo(ctx, "Hi");
    EXPECT_EQ(screen.visible(), "Hi");
    // Background and foreground must come in the same sequence. Yellow may be the bright code 93
    // or the plain code 33.
    bool yellow_on_blue = false;
    for (const auto& params : colour_sequences(screen.drawn()))
        yellow_on_blue = yellow_on_blue || (has(params, "44") && (has(params, "93") || has(params, "33")));
    EXPECT_TRUE(yellow_on_blue) << screen.drawn();
}

TEST_F(BiosOutput, PauseShowsThePromptAndTakesAKey) {
    ScreenWatch screen;
    pause(ctx);   // standard input is at its end, which counts as a key
    // The line feed takes the cursor from row 10 to 11 and the carriage return takes it to column
    // 0, as the two checks below expect.
    EXPECT_EQ(screen.visible(), "Strike a key when ready . . .\n\r");
    EXPECT_EQ(bios::get_cursor(0).row, 11);
    EXPECT_EQ(bios::get_cursor(0).column, 0);
}

// -------------------------------------------------------------- redirection

class Redirection : public Console {
protected:
    // The host's path of a file in the root of drive C, so that a test can prepare and read it
    // without going through the runtime.
    fs::path host(const std::string& name) { return test_machine().drive_c / name; }
};

TEST_F(Redirection, ToLeavesExactlyTheEchoedBytes) {
    // Longer than the three bytes echoed later, so a file that was overwritten but not emptied
    // would show a leftover tail.
    write_bytes(host("TO.TXT"), "earlier contents");
    // Stays in place across the block and the BIOS output after it. The last check can then show
    // that neither of them reached standard output.
    StdoutCapture out;
    redirect_to(ctx, "C:\\TO.TXT");
    echo(ctx, "1");
    echo(ctx, "\r\n");
    redirect_end(ctx);
    EXPECT_EQ(file_bytes(host("TO.TXT")), "1\r\n");

    ScreenWatch screen;
    echo(ctx, "back on screen");
    EXPECT_EQ(screen.visible(), "back on screen");
    set_output_mode(ctx, OutputMode::dos);
    echo(ctx, "standard output again");
    EXPECT_EQ(out.text(), "standard output again");
}

// Opening has its effect without any echo: redirect_to empties the file at once, while
// redirect_append leaves the bytes alone.
TEST_F(Redirection, BlocksWithoutEcho) {
    write_bytes(host("EMPTIED.TXT"), "gone");
    redirect_to(ctx, "C:\\EMPTIED.TXT");
    redirect_end(ctx);
    EXPECT_TRUE(fs::exists(host("EMPTIED.TXT")));
    EXPECT_EQ(file_bytes(host("EMPTIED.TXT")), "");

    // The length is given because the text contains a NUL: four letters, NUL and 1Ah make six
    // bytes. 1Ah is the DOS end-of-file mark, and append must neither stop at it nor remove it.
    const std::string kept("kept\0\x1a", 6);
    write_bytes(host("KEPT.TXT"), kept);
    redirect_append(ctx, "C:\\KEPT.TXT");
    redirect_end(ctx);
    EXPECT_EQ(file_bytes(host("KEPT.TXT")), kept);
}

TEST_F(Redirection, AppendAddsAfterTheLastByte) {
    // Eight bytes: four letters, CR, LF, NUL and 1Ah. New text has to follow the 1Ah, not replace
    // it.
    const std::string before("line\r\n\0\x1a", 8);
    write_bytes(host("LOG.TXT"), before);
    redirect_append(ctx, "C:\\LOG.TXT");
    echo(ctx, "more");
    echo(ctx, "\r\n");
    redirect_end(ctx);
    EXPECT_EQ(file_bytes(host("LOG.TXT")), before + "more\r\n");
}

TEST_F(Redirection, AppendCreatesAMissingFile) {
    redirect_append(ctx, "C:\\NEWLOG.TXT");
    // Number escapes are decoded on the way to a file too: 13 and 10 become CR and LF.
    echo(ctx, "first\\\\13\\\\10");
    redirect_end(ctx);
    EXPECT_EQ(file_bytes(host("NEWLOG.TXT")), "first\r\n");
}

TEST_F(Redirection, ANewBlockEndsTheOpenOne) {
    StdoutCapture out;
    redirect_to(ctx, "C:\\ONE.TXT");
    echo(ctx, "1");
    // Blocks do not nest. This call finishes ONE.TXT, and the single redirect_end below brings
    // back the mode from before the first block.
    redirect_to(ctx, "C:\\TWO.TXT");
    echo(ctx, "2");
    redirect_end(ctx);
    EXPECT_EQ(file_bytes(host("ONE.TXT")), "1");
    EXPECT_EQ(file_bytes(host("TWO.TXT")), "2");
    EXPECT_EQ(ctx.output_mode, OutputMode::bios);
    EXPECT_EQ(out.text(), "");
}

// A block whose file can be neither opened nor created shows its output on
// the screen, whatever the mode was, and leaves standard output as it was.
TEST_F(Redirection, FileThatCannotBeOpened) {
    write_bytes(host("RO.TXT"), "read only");
    fs::permissions(host("RO.TXT"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // 3 + 130 = 133 bytes do not fit in 127, so the name loses its end and is marked as cut.
    const StrVar cut_name = join({"C:\\", std::string(130, 'N').c_str()});
    ASSERT_TRUE(cut_name.cut);

    struct Case {
        const char* what;
        void (*start)(ScriptContext&, Text);
        // A Text and not a plain pointer, so that the cut mark goes along with the name.
        Text name;
        OutputMode mode_before;
    };
    const Case cases[] = {
        {"to, missing directory", redirect_to, "C:\\NOSUCH\\X.TXT", OutputMode::bios},
        {"append, missing directory", redirect_append, "C:\\NOSUCH\\X.TXT", OutputMode::bios},
        {"to, read-only file", redirect_to, "C:\\RO.TXT", OutputMode::bios},
        {"append, read-only file", redirect_append, "C:\\RO.TXT", OutputMode::dos},
        {"to, cut name", redirect_to, cut_name, OutputMode::bios},
        {"append, missing drive", redirect_append, "Q:\\X.TXT", OutputMode::dos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_output_mode(ctx, c.mode_before);
        // Made before the block starts, so that the last check also shows that "inside" did not go
        // to standard output, even where the mode before was DOS.
        StdoutCapture out;
        ScreenWatch screen;
        c.start(ctx, c.name);
        echo(ctx, "inside");
        redirect_end(ctx);
        EXPECT_EQ(screen.visible(), "inside");
        EXPECT_EQ(ctx.output_mode, c.mode_before);
        set_output_mode(ctx, OutputMode::dos);
        echo(ctx, "after");
        EXPECT_EQ(out.text(), "after");
    }
    EXPECT_EQ(file_bytes(host("RO.TXT")), "read only");
    EXPECT_FALSE(fs::exists(host("NOSUCH")));
    // The shortened name, 124 letters long, would be a valid file name on the host; a cut name
    // must be refused, not used to create a different file.
    for (const auto& entry : fs::directory_iterator(test_machine().drive_c))
        EXPECT_FALSE(entry.path().filename().string().starts_with("NNNN")) << entry.path();
}

}  // namespace
