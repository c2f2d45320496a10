// Console output: echo through the BIOS in colour, with its own reading of
// two screen-control sequences, or through DOS standard output; the pause
// that ends every warning; and the redirection blocks through which scripts
// write text files with echo.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/script.h"

namespace {

constexpr uint8_t esc = 27;
constexpr uint8_t page = 0;

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// A decimal number inside echo: escape codes and sequence parameters. It
// wraps in 16 bits; pos is left at the first byte that is not a digit.
uint16_t read_number(const uint8_t* s, size_t& pos) {
    uint16_t value = 0;
    for (; is_digit(s[pos]); ++pos) value = static_cast<uint16_t>(value * 10u + (s[pos] - '0'));
    return value;
}

uint8_t low_byte(uint16_t value) { return static_cast<uint8_t>(value & 0xFFu); }

// "\\" followed by a digit: the escape of a byte by its code.
bool at_byte_escape(const uint8_t* s, size_t pos) {
    return s[pos] == '\\' && s[pos + 1] == '\\' && is_digit(s[pos + 2]);
}

// Notes where the `count` bytes just written to standard output went, when
// it is a block's file: they end at its position now.
void note_block_bytes(ScriptContext& ctx, uint16_t count) {
    BlockBytes& own = ctx.redirect_bytes;
    const dos::Result<uint32_t> after = dos::seek_file(dos::stdout_handle, 0, dos::Origin::current);
    if (!after.ok() || after.value < count) {
        own.apart = true;
        return;
    }
    const uint32_t landed = after.value - count;
    if (!own.any) own.first = landed;
    else if (landed != own.end) own.apart = true;
    own.any = true;
    own.end = after.value;
}

// Whether every byte was written. The bytes go to standard output in one
// write, so that a text echoed into a file that other programs add to at
// the same time (a log) stays whole; an escape only ever shortens a text.
bool echo_dos(ScriptContext& ctx, const uint8_t* s) {
    std::string bytes;
    size_t pos = 0;
    while (s[pos] != '\0') {
        if (s[pos] == '\\' && s[pos + 1] == '#') {
            bytes += static_cast<char>(esc);
            pos += 2;
        } else if (at_byte_escape(s, pos)) {
            pos += 2;
            bytes += static_cast<char>(low_byte(read_number(s, pos)));
        } else {
            bytes += static_cast<char>(s[pos++]);
        }
    }
    // Never a write of no bytes: it would cut the file where it stands.
    for (size_t done = 0; done < bytes.size();) {
        const auto count = static_cast<uint16_t>(std::min<size_t>(bytes.size() - done, UINT16_MAX));
        const dos::Result<uint16_t> put = dos::write_file(dos::stdout_handle, bytes.data() + done, count);
        if (put.ok() && put.value > 0 && ctx.redirect_file_open) note_block_bytes(ctx, put.value);
        if (!put.ok() || put.value != count) return false;
        done += count;
    }
    return true;
}

// A printable byte is drawn with the colour attribute first, so that the
// teletype output that puts it there again and moves the cursor leaves the
// cell in that colour. Control bytes go to teletype output alone.
void bios_write(const ScriptContext& ctx, uint8_t c) {
    if (c >= 32) bios::write_char_attr(c, ctx.colour, page, 1);
    bios::teletype(c, page);
}

// The control sequence whose parameters begin at pos. Two parameter slots,
// both 1 unless given; further parameters are read and dropped. A sequence
// of any other kind is dropped and the walk goes on with its final byte as
// text, so nothing of ESC "[" ever shows.
void control_sequence(const ScriptContext& ctx, const uint8_t* s, size_t& pos) {
    uint16_t slot[2] = {1, 1};
    size_t filled = 0;
    while (is_digit(s[pos])) {
        const uint16_t value = read_number(s, pos);
        if (filled < 2) slot[filled++] = value;
        if (s[pos] != ';') break;
        ++pos;
    }
    if (s[pos] == 'J') {
        ++pos;
        // Setting the mode again clears the screen and homes the cursor.
        if (slot[0] == 2)
            bios::set_video_mode(bios::get_video_mode());
        else
            bios_write(ctx, 'J');
    } else if (s[pos] == 'H') {
        ++pos;
        // A parameter of 0 is taken as it is and gives position 255.
        bios::set_cursor(page, low_byte(static_cast<uint16_t>(slot[0] - 1)),
                         low_byte(static_cast<uint16_t>(slot[1] - 1)));
    }
}

void echo_bios(const ScriptContext& ctx, const uint8_t* s) {
    size_t pos = 0;
    while (s[pos] != '\0') {
        if (s[pos] == esc && s[pos + 1] == '[') {
            pos += 2;
            control_sequence(ctx, s, pos);
        } else if (s[pos] == '\\' && s[pos + 1] == '#' && s[pos + 2] == '[') {
            pos += 3;
            control_sequence(ctx, s, pos);
        } else if (at_byte_escape(s, pos)) {
            pos += 2;
            // Written as a byte: it never starts a control sequence.
            bios_write(ctx, low_byte(read_number(s, pos)));
        } else {
            bios_write(ctx, s[pos++]);
        }
    }
}

// ----------------------------------------------------------- redirection
//
// A block makes handle 1 refer to the file and keeps the former standard
// output in a duplicate until redirect_end. When the file can be neither
// opened nor created, or the handles cannot be had, the block holds no file:
// standard output is left untouched, its echo output goes to the screen
// through BIOS output (so it reaches no other device), and redirect_end only
// restores the mode. Either way the block counts as not written; one whose
// bytes did not all reach the file is cut back to where its own bytes began,
// unless another program's bytes follow them.

// Points handle 1 at the file and keeps the former standard output. On
// failure nothing is changed and the file is closed.
bool attach_standard_output(ScriptContext& ctx, dos::Handle file) {
    const dos::Result<dos::Handle> former = dos::duplicate_handle(dos::stdout_handle);
    if (!former.ok()) {
        dos::close_file(file);
        return false;
    }
    if (dos::force_duplicate_handle(file, dos::stdout_handle) != dos::Error::none) {
        dos::close_file(former.value);
        dos::close_file(file);
        return false;
    }
    ctx.redirect_file = file;
    ctx.saved_stdout = former.value;
    return true;
}

void begin_block(ScriptContext& ctx, std::optional<dos::Handle> file) {
    ctx.redirected = true;
    ctx.redirect_file_open = file.has_value() && attach_standard_output(ctx, *file);
    ctx.redirect_lost = !ctx.redirect_file_open;
    ctx.redirect_bytes = BlockBytes{};
    save_output_mode(ctx);
    set_output_mode(ctx, ctx.redirect_file_open ? OutputMode::dos : OutputMode::bios);
}

// A normal file, emptied when it exists.
std::optional<dos::Handle> create_for_block(Text name) {
    const dos::Result<dos::Handle> created = dos::create_file(name.c_str(), 0);
    if (!created.ok()) return std::nullopt;
    return created.value;
}

// Positioned after the file's last byte; a file that cannot be positioned is
// not written at all, so nothing before its end is ever overwritten. Opened
// or created in one step, so that a file another program creates meanwhile
// (a log two runs stamp at once) is never emptied.
std::optional<dos::Handle> open_at_end(Text name) {
    const dos::Result<dos::Handle> opened = dos::open_or_create_file(name.c_str(), dos::OpenMode::write);
    if (!opened.ok()) return std::nullopt;
    if (!dos::seek_file(opened.value, 0, dos::Origin::end).ok()) {
        dos::close_file(opened.value);
        return std::nullopt;
    }
    return opened.value;
}

}  // namespace

void echo(ScriptContext& ctx, Text text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.c_str());
    if (ctx.output_mode == OutputMode::bios)
        echo_bios(ctx, bytes);
    else if (!echo_dos(ctx, bytes) && ctx.redirect_file_open)
        ctx.redirect_lost = true;
}

void set_output_mode(ScriptContext& ctx, OutputMode mode) { ctx.output_mode = mode; }

void save_output_mode(ScriptContext& ctx) { ctx.saved_mode = ctx.output_mode; }

void restore_output_mode(ScriptContext& ctx) { ctx.output_mode = ctx.saved_mode; }

void set_colour(ScriptContext& ctx, Text text) {
    ctx.colour = static_cast<uint8_t>(static_cast<uint32_t>(num_parse(text)) & 0xFFu);
}

// The key is read by DOS's input without echo, which ends the program on
// Ctrl-C or Ctrl-Break.
void pause(ScriptContext& ctx) {
    echo_line(ctx, "Strike a key when ready . . .");
    (void)dos::read_char_no_echo();
}

void echo_line(ScriptContext& ctx, Text text) {
    echo(ctx, text);
    echo(ctx, "\n\r");
}

void show_warning(ScriptContext& ctx, std::initializer_list<Text> lines) {
    for (Text line : lines) echo_line(ctx, line);
    pause(ctx);
}

// Blocks do not nest: one begun while another is open ends that one first,
// so no handle is lost. A cut name is never used as a file name.
void redirect_to(ScriptContext& ctx, Text file) {
    redirect_end(ctx);
    begin_block(ctx, file.cut() ? std::nullopt : create_for_block(file));
}

void redirect_append(ScriptContext& ctx, Text file) {
    redirect_end(ctx);
    begin_block(ctx, file.cut() ? std::nullopt : open_at_end(file));
}

namespace {

// DOS cuts a file where a write of no bytes is made. Only the block's own
// bytes are cut, and only while they end the file: a line another program
// added after them (to a log) stays. A cut that fails or is not made leaves
// part of the block, which stays reported as lost.
void cut_own_bytes(const ScriptContext& ctx) {
    const BlockBytes& own = ctx.redirect_bytes;
    if (!own.any || own.apart) return;
    const dos::Result<uint32_t> file_end = dos::seek_file(ctx.redirect_file, 0, dos::Origin::end);
    if (!file_end.ok() || file_end.value != own.end) return;
    if (dos::seek_file(ctx.redirect_file, static_cast<int32_t>(own.first), dos::Origin::start).ok())
        (void)dos::write_file(ctx.redirect_file, nullptr, 0);
}

}  // namespace

// Outside a block there is nothing to end.
void redirect_end(ScriptContext& ctx) {
    if (!ctx.redirected) return;
    restore_output_mode(ctx);
    if (ctx.redirect_file_open) {
        if (ctx.redirect_lost) cut_own_bytes(ctx);
        dos::force_duplicate_handle(ctx.saved_stdout, dos::stdout_handle);
        dos::close_file(ctx.saved_stdout);
        dos::close_file(ctx.redirect_file);
    }
    ctx.redirected = false;
    ctx.redirect_file_open = false;
}

bool redirect_written(const ScriptContext& ctx) { return !ctx.redirected && !ctx.redirect_lost; }
