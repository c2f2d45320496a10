// The two FCBs filled from a command tail, against the words of the tail
// taken apart plainly: drive byte, name and extension folded to upper case
// (a to z only) and blank-filled, every other byte zero.
#include <cstring>
#include <string>
#include <string_view>

#include "support/fuzz_support.h"

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

struct ExpectedFcb {
    uint8_t drive = 0;
    std::string name = std::string(8, ' ');
    std::string ext = std::string(3, ' ');
};

void store(std::string& field, std::string_view part) {
    for (size_t i = 0; i < field.size() && i < part.size(); ++i) field[i] = upper(part[i]);
}

// A word is "X:" (optional), the name, then "." and the extension.
ExpectedFcb expected_fcb(std::string_view word) {
    ExpectedFcb fcb;
    if (word.empty()) return fcb;
    if (word.size() >= 2 && word[1] == ':') {
        fcb.drive = static_cast<uint8_t>(upper(word[0]) - 0x40);
        word.remove_prefix(2);
    }
    const size_t dot = word.find('.');
    store(fcb.name, word.substr(0, dot));
    if (dot != std::string_view::npos) store(fcb.ext, word.substr(dot + 1));
    return fcb;
}

// The first two words of the tail text, which ends at its first CR or NUL;
// words are separated by blanks only.
std::string_view next_word(std::string_view& text) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const size_t stop = text.find(' ');
    const std::string_view word = text.substr(0, stop);
    text.remove_prefix(stop == std::string_view::npos ? text.size() : stop);
    return word;
}

bool has_lower_case(const char* field, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (field[i] >= 'a' && field[i] <= 'z') return true;
    return false;
}

// Stored characters, then blanks to the end of the field.
bool blank_filled(const char* field, size_t size) {
    size_t i = 0;
    while (i < size && field[i] != ' ') ++i;
    for (; i < size; ++i)
        if (field[i] != ' ') return false;
    return true;
}

void check(const dos::Fcb& fcb, const ExpectedFcb& expected) {
    FUZZ_CHECK(!has_lower_case(fcb.name, sizeof fcb.name) && !has_lower_case(fcb.ext, sizeof fcb.ext));
    FUZZ_CHECK(blank_filled(fcb.name, sizeof fcb.name) && blank_filled(fcb.ext, sizeof fcb.ext));
    for (uint8_t byte : fcb.rest) FUZZ_CHECK(byte == 0);
    FUZZ_CHECK(fcb.drive == expected.drive);
    FUZZ_CHECK(std::string_view(fcb.name, sizeof fcb.name) == expected.name);
    FUZZ_CHECK(std::string_view(fcb.ext, sizeof fcb.ext) == expected.ext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A tail text as the runner holds it: at most 126 characters, then CR.
    const std::string_view text = fuzz::as_text(data, size).substr(0, dos::max_tail);
    fuzz::Buffer tail(text, '\r');

    std::string_view words = text.substr(0, text.find_first_of(std::string_view("\r\0", 2)));
    const ExpectedFcb first = expected_fcb(next_word(words));
    const ExpectedFcb second = expected_fcb(next_word(words));

    dos::Fcb fcb1, fcb2;
    std::memset(fcb1.rest, 0xAA, sizeof fcb1.rest);   // leftovers must not survive
    std::memset(fcb2.rest, 0xAA, sizeof fcb2.rest);
    parse_fcbs(tail.data(), fcb1, fcb2);
    check(fcb1, first);
    check(fcb2, second);
    return 0;
}
