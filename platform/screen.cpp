// BIOS video on the host: an 80 x 25 text screen drawn with ANSI sequences
// onto the file named by DRIVEPACK_SCREEN, the controlling terminal or
// standard error. The machine keeps the cursor and the video mode itself, so
// that the BIOS calls answer as a PC would, whatever the terminal is.
// Standard error that is no terminal (a log, a pipe, cron) gets the text
// alone, line by line: no screen clears, cursor moves or colours.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/host.h"
#include "platform/machine.h"

namespace {

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;
constexpr uint8_t start_mode = 3;          // 80 x 25 colour text
constexpr uint8_t plain_attribute = 7;     // light grey on black
constexpr size_t flush_threshold = 4096;

// Code page 437: the symbols a PC shows for the control codes and for the
// bytes above 127.
constexpr char16_t cp437_controls[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr char16_t cp437_delete = 0x2302;
constexpr char16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(std::string& out, char16_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// What the cell shows for a byte: ASCII as itself, everything else as its
// code page 437 symbol.
void append_symbol(std::string& out, uint8_t c) {
    if (c < 32) {
        append_utf8(out, cp437_controls[c]);
    } else if (c == 127) {
        append_utf8(out, cp437_delete);
    } else if (c > 127) {
        append_utf8(out, cp437_high[c - 128]);
    } else {
        out += static_cast<char>(c);
    }
}

// The SGR sequence of a PC attribute. Attribute 7 is the terminal's own
// colours; a black background is the terminal's own background as well.
// Bit 3 brightens the foreground and bit 7 blinks, as in the PC's text mode.
std::string colour_sequence(uint8_t attribute) {
    if (attribute == plain_attribute) return "\x1b[0m";
    // PC colour numbers carry blue in bit 0 and red in bit 2; ANSI the reverse.
    static constexpr int ansi_of_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int foreground = ansi_of_pc[attribute & 7] + ((attribute & 0x08) ? 90 : 30);
    int background = (attribute >> 4) & 7;
    std::string sequence = "\x1b[0;" + std::to_string(foreground);
    if (background != 0) sequence += ";" + std::to_string(40 + ansi_of_pc[background]);
    if (attribute & 0x80) sequence += ";5";
    return sequence + "m";
}

std::string cursor_sequence(bios::Cursor at) {
    return "\x1b[" + std::to_string(at.row + 1) + ";" + std::to_string(at.column + 1) + "H";
}

// Where the screen is drawn, and whether it takes the terminal's sequences
// or the text alone.
struct ScreenTarget {
    int fd;
    bool text_alone;
};

// DRIVEPACK_SCREEN gets the bytes a terminal would, so that a screen can be
// replayed and compared exactly.
ScreenTarget open_screen_target() {
    if (const char* name = std::getenv("DRIVEPACK_SCREEN"); name != nullptr && *name != '\0') {
        int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) return {fd, false};
    }
    int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return {fd, false};
    return {STDERR_FILENO, ::isatty(STDERR_FILENO) != 1};
}

// A character of the line being built is one byte or a UTF-8 sequence.
void remove_last_symbol(std::string& line) {
    while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
    if (!line.empty()) line.pop_back();
}

// POSIX does not promise to write all bytes asked for at once. A screen that
// refuses its bytes has nowhere to report it; they are dropped.
void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        done += static_cast<size_t>(put);
    }
}

bool teletype_acts_on(uint8_t c) {
    return c == 7 || c == 8 || c == 10 || c == 13;
}

struct Cell {
    uint8_t c;
    uint8_t attribute;
    bios::Cursor at;
};

bool same_place(bios::Cursor a, bios::Cursor b) {
    return a.row == b.row && a.column == b.column;
}

// The PC way to print in colour is a cell written in place (09h) followed by
// teletype output of the same character (0Eh), which writes it again and
// moves on. Drawn literally that is the character twice with a cursor move
// between; so a cell written in place is held back, and when the teletype
// call that completes the pair follows, the two are drawn as one character.
class Screen {
public:
    Screen() = default;
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    ~Screen() { flush(); }

    void write_cells(uint8_t c, uint8_t attribute, uint16_t count) {
        draw_pending();
        if (text_alone()) {
            // A cell written in place is no part of the text's flow; the
            // teletype output that follows it is.
            if (count == 1) pending_ = Cell{c, attribute, cursor_};
            return;
        }
        if (count == 1) {
            pending_ = Cell{c, attribute, cursor_};
        } else if (count > 1) {
            draw_in_place(c, attribute, count);
        }
        flush_if_full();
    }

    void teletype(uint8_t c) {
        if (text_alone()) return teletype_as_text(c);
        if (completes_pending_pair(c)) {
            show_attribute(pending_->attribute);
            pending_.reset();
            append_symbol(out_, c);
            advance_column();
        } else {
            draw_pending();
            teletype_alone(c);
        }
        flush_if_full();
    }

    void move_cursor(uint8_t row, uint8_t column) {
        draw_pending();
        cursor_ = bios::Cursor{row, column};
        if (text_alone()) return;
        out_ += cursor_sequence(cursor_);
        flush_if_full();
    }

    bios::Cursor cursor() const { return cursor_; }
    uint8_t mode() const { return mode_; }

    // Setting a mode clears the screen, the cell held back included.
    void set_mode(uint8_t mode) {
        pending_.reset();
        mode_ = mode;
        cursor_ = bios::Cursor{0, 0};
        shown_attribute_ = plain_attribute;
        if (text_alone()) return end_text_line();
        out_ += "\x1b[0m\x1b[2J\x1b[H";
        flush_if_full();
    }

    // Someone else may write to the terminal next (a child, the shell), so
    // it is handed over in its own colours.
    void flush() {
        if (target_ && target_->text_alone) {
            pending_.reset();
        } else {
            draw_pending();
            if (shown_attribute_ != plain_attribute) show_attribute(plain_attribute);
        }
        write_out();
    }

private:
    bool text_alone() { return target().text_alone; }

    ScreenTarget& target() {
        if (!target_) target_ = open_screen_target();
        return *target_;
    }

    // Teletype output as text: characters and line feeds; a carriage return
    // and the bell show nothing, a backspace takes back the last character
    // of the line while it is still held. Lines are not broken at column 80:
    // a log keeps each line whole. Each line goes out as it ends.
    void teletype_as_text(uint8_t c) {
        pending_.reset();
        switch (c) {
        case 7:
            break;
        case 8:
            if (cursor_.column > 0) {
                --cursor_.column;
                if (!out_.empty() && out_.back() != '\n') remove_last_symbol(out_);
            }
            break;
        case 10:
            line_feed();
            out_ += '\n';
            text_line_open_ = false;
            write_out();
            break;
        case 13:
            cursor_.column = 0;
            break;
        default:
            append_symbol(out_, c);
            text_line_open_ = true;
            if (cursor_.column + 1 < screen_columns) {
                ++cursor_.column;
            } else {
                cursor_.column = 0;
                line_feed();
            }
        }
        flush_if_full();
    }

    // A cleared screen starts a new line of the text, unless one has just begun.
    void end_text_line() {
        if (!text_line_open_) return;
        out_ += '\n';
        text_line_open_ = false;
        write_out();
    }

    bool completes_pending_pair(uint8_t c) const {
        return pending_ && pending_->c == c && same_place(pending_->at, cursor_) &&
               !teletype_acts_on(c);
    }

    void draw_pending() {
        if (!pending_) return;
        Cell cell = *pending_;
        pending_.reset();
        draw_in_place(cell.c, cell.attribute, 1);
    }

    // Writes copies of a cell from the cursor on, up to the end of the
    // screen, and puts the cursor back: 09h does not move it.
    void draw_in_place(uint8_t c, uint8_t attribute, uint16_t count) {
        int cells_left = screen_rows * screen_columns - (cursor_.row * screen_columns + cursor_.column);
        if (cells_left <= 0) return;
        if (count > cells_left) count = static_cast<uint16_t>(cells_left);
        show_attribute(attribute);
        for (uint16_t i = 0; i < count; ++i) append_symbol(out_, c);
        out_ += cursor_sequence(cursor_);
    }

    void teletype_alone(uint8_t c) {
        switch (c) {
        case 7:
            out_ += '\a';
            break;
        case 8:
            if (cursor_.column > 0) {
                --cursor_.column;
                out_ += '\b';
            }
            break;
        case 10:
            line_feed();
            out_ += '\n';
            break;
        case 13:
            cursor_.column = 0;
            out_ += '\r';
            break;
        default:
            append_symbol(out_, c);
            advance_column();
        }
    }

    // At the end of a line the PC goes on at the start of the next one. The
    // terminal is told so in as many words, which also holds the line to 80
    // columns on a wider terminal.
    void advance_column() {
        if (cursor_.column + 1 < screen_columns) {
            ++cursor_.column;
            return;
        }
        cursor_.column = 0;
        line_feed();
        out_ += "\r\n";
    }

    // On the last row the screen scrolls up and the cursor stays.
    void line_feed() {
        if (cursor_.row + 1 < screen_rows) {
            ++cursor_.row;
        } else {
            cursor_.row = screen_rows - 1;
        }
    }

    void show_attribute(uint8_t attribute) {
        if (attribute == shown_attribute_) return;
        out_ += colour_sequence(attribute);
        shown_attribute_ = attribute;
    }

    void flush_if_full() {
        if (out_.size() >= flush_threshold) write_out();
    }

    void write_out() {
        if (out_.empty()) return;
        write_all(target().fd, out_);
        out_.clear();
    }

    std::string out_;
    std::optional<ScreenTarget> target_;
    bool text_line_open_ = false;   // text alone: the last line has characters and no end yet
    std::optional<Cell> pending_;
    bios::Cursor cursor_{0, 0};
    uint8_t mode_ = start_mode;
    uint8_t shown_attribute_ = plain_attribute;   // what the terminal draws with now
};

Screen& screen() {
    static Screen the_screen;
    return the_screen;
}

}  // namespace

// The machine has one display page; the page arguments name it.
namespace bios {

void write_char_attr(uint8_t c, uint8_t attribute, uint8_t, uint16_t count) {
    screen().write_cells(c, attribute, count);
}

void teletype(uint8_t c, uint8_t) {
    screen().teletype(c);
}

void set_cursor(uint8_t, uint8_t row, uint8_t column) {
    screen().move_cursor(row, column);
}

Cursor get_cursor(uint8_t) {
    return screen().cursor();
}

uint8_t get_video_mode() {
    return screen().mode();
}

void set_video_mode(uint8_t mode) {
    screen().set_mode(mode);
}

}  // namespace bios

namespace dos::host {

void flush_screen() {
    screen().flush();
}

}  // namespace dos::host
