// The text of DIR: its heading, one line an entry in fixed columns, and
// the counts.
#include "tools/doscmd/directory_listing.h"

#include <cstdio>
#include <string_view>

#include "platform/dos_rules.h"

namespace doscmd {
namespace {

// Builds the text of a listing in pieces that the caller writes in order: the heading, a line for
// each entry, then the totals, which the caller has added up itself. Names go through a UTF-8
// decoder that replaces what a terminal should not receive and counts screen columns, and the
// entry line pads by that count. Nothing is kept between calls, and finished lines end in CR LF.
constexpr size_t name_column = 12;
// The largest 32-bit size, 4294967295, has 10 digits, so a size always fits.
constexpr size_t size_column = 10;

std::string two_digits(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", value % 100);
    return text;
}

// "MM-DD-YYYY  HH:MM", as DOS's DIR shows a file's date and time.
std::string stamp_text(dos::FileStamp stamp) {
    const dos::CalendarTime moment = dos::unpack_stamp(stamp);
    const auto number = [](int value) { return static_cast<unsigned>(value); };
    return two_digits(number(moment.month)) + "-" + two_digits(number(moment.day)) + "-" +
           std::to_string(moment.year) + "  " + two_digits(number(moment.hour)) + ":" +
           two_digits(number(moment.minute));
}

struct Decoded {
    char32_t code = 0;
    size_t length = 0;   // 0: the byte at hand begins no UTF-8 character
};

// One UTF-8 character, overlong forms and surrogates refused.
Decoded decode_utf8(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    // Continuation bytes and the leads C0 and C1 get 0. F5 and above fall into the 3-byte case
    // here and are refused on the next line.
    size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0 || lead >= 0xF5 || text.size() < length) return {};
    // The mask keeps the lead's payload bits: 1Fh, 0Fh or 07h for 2, 3 or 4 bytes. C3 A9 starts
    // with 3, and 3 << 6 | 29h gives E9h.
    char32_t code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return {};
        code = code << 6 | (next & 0x3F);
    }
    // Indexed by length, the least code that needs so many bytes: E0 80 80 decodes to 0, below
    // 800h, and is refused as overlong.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, length};
}

bool in_range(char32_t code, char32_t first, char32_t last) { return code >= first && code <= last; }

// Marks drawn onto the character before them.
bool is_combining(char32_t code) {
    return in_range(code, 0x0300, 0x036F) || in_range(code, 0x1AB0, 0x1AFF) || in_range(code, 0x1DC0, 0x1DFF) ||
           in_range(code, 0x200B, 0x200F) || in_range(code, 0x20D0, 0x20FF) || in_range(code, 0xFE00, 0xFE0F) ||
           in_range(code, 0xFE20, 0xFE2F);
}

// The East Asian wide characters and emoji, which take two columns.
bool is_wide(char32_t code) {
    return in_range(code, 0x1100, 0x115F) || in_range(code, 0x2E80, 0x303E) || in_range(code, 0x3041, 0x33FF) ||
           in_range(code, 0x3400, 0x4DBF) || in_range(code, 0x4E00, 0x9FFF) || in_range(code, 0xA000, 0xA4CF) ||
           in_range(code, 0xAC00, 0xD7A3) || in_range(code, 0xF900, 0xFAFF) || in_range(code, 0xFE30, 0xFE4F) ||
           in_range(code, 0xFF00, 0xFF60) || in_range(code, 0xFFE0, 0xFFE6) || in_range(code, 0x1F300, 0x1F64F) ||
           in_range(code, 0x1F900, 0x1F9FF) || in_range(code, 0x20000, 0x3FFFD);
}

}  // namespace

ShownName shown_name(std::string_view name) {
    ShownName shown;
    while (!name.empty()) {
        const auto byte = static_cast<unsigned char>(name[0]);
        if (byte < 0x80) {
            shown.text += byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte);
            ++shown.columns;
            name.remove_prefix(1);
            continue;
        }
        Decoded decoded = decode_utf8(name);
        // Codes 80h to 9Fh are control characters too, though validly encoded; both their bytes
        // give one "?".
        if (decoded.length == 0 || in_range(decoded.code, 0x80, 0x9F)) {
            shown.text += '?';
            ++shown.columns;
            name.remove_prefix(decoded.length == 0 ? 1 : decoded.length);
            continue;
        }
        shown.text.append(name.substr(0, decoded.length));
        // The combining test comes first, so a mark adds no column whatever the wide ranges say.
        shown.columns += is_combining(decoded.code) ? 0 : is_wide(decoded.code) ? 2 : 1;
        name.remove_prefix(decoded.length);
    }
    return shown;
}

namespace {

// Width is counted in bytes, which suits the digits passed here; a longer text is returned whole,
// never cut.
std::string right_aligned(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

std::string listing_heading(std::string_view directory) {
    return " Directory of " + std::string(directory) + "\r\n\r\n";
}

std::string listing_line(const ListedEntry& entry) {
    const ShownName name = shown_name(entry.name);
    std::string line = name.text;
    // Padding goes by columns, not bytes: a name of 5 columns in 6 bytes gets 7 blanks. Without
    // the comparison, a name wider than 12 would wrap the unsigned difference to a huge count.
    line += std::string(name.columns < name_column ? name_column - name.columns : 0, ' ');
    line += ' ';
    line += entry.directory ? std::string("<DIR>     ") : right_aligned(std::to_string(entry.size), size_column);
    // Time goes before date, the reverse of their order in ListedEntry. Both have the same type,
    // so the compiler would not notice a swap.
    line += "  " + stamp_text({entry.time, entry.date}) + "\r\n";
    return line;
}

// Both counts are set in 9 columns, so that the files and directories line up under each other.
std::string listing_totals(size_t files, uint64_t bytes, size_t directories) {
    return right_aligned(std::to_string(files), 9) + " file(s) " + right_aligned(std::to_string(bytes), 14) +
           " bytes\r\n" + right_aligned(std::to_string(directories), 9) + " dir(s)\r\n";
}

}  // namespace doscmd
