// The text operations on fuzzed values (the input split at its NULs into a
// variable and two arguments), against the same rules on standard strings:
// every result fits the 128 bytes of a variable and says whether it was cut.
#include <algorithm>
#include <string>
#include <string_view>

#include "support/fuzz_support.h"

namespace {

// Takes the bytes before the first NUL and moves input past that NUL: "ab\0c" gives "ab" and
// leaves "c". Without a NUL it takes everything, so later pieces are empty.
std::string_view piece(std::string_view& input) {
    const size_t nul = input.find('\0');
    const std::string_view part = input.substr(0, nul);
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
    return part;
}

std::string text_of(const StrVar& var) { return var.bytes; }

void check_value(const StrVar& var, const std::string& expected, bool cut) {
    FUZZ_CHECK(text_of(var) == expected);
    FUZZ_CHECK(var.cut == cut);
}

StrVar var_from(const std::string& text) {
    StrVar var;
    str_set(var, text.c_str());
    return var;
}

// start modulo 256 (0 counts as 256), count modulo 65536.
std::string expected_mid(const std::string& text, int32_t start, int32_t count) {
    uint32_t first = static_cast<uint32_t>(start) & 0xFFu;
    if (first == 0) first = 256;
    const uint32_t most = static_cast<uint32_t>(count) & 0xFFFFu;
    // substr would throw for a start beyond the end. A start of 257 counts as 1, and a count of -1
    // as 65535, which takes all the rest.
    if (first - 1 >= text.size()) return {};
    return text.substr(first - 1, most);
}

// Leading blanks and delimiters are dropped, and the rest keeps the delimiter that ended the word:
// " a,b" split at "," gives "a" and ",b". The min calls turn npos into the text's length, so a
// text without a word gives two empty values.
void check_split(const std::string& text, const std::string& delimiters) {
    const std::string set = " " + delimiters;
    const size_t lead = std::min(text.find_first_not_of(set), text.size());
    const std::string rest_of_text = text.substr(lead);
    const size_t at = std::min(rest_of_text.find_first_of(set), rest_of_text.size());
    StrVar var = var_from(text);
    StrVar rest;
    str_split(var, rest, delimiters.c_str());
    check_value(var, rest_of_text.substr(0, at), false);
    check_value(rest, rest_of_text.substr(at), false);
}

// Only a to z change, whatever the locale; bytes above 127 stay as they are.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    const std::string whole(piece(input));
    const std::string first(piece(input));
    const std::string second(piece(input));
    // The model works on the part that fits, while whole keeps the full length to tell whether
    // anything was lost.
    const std::string text = whole.substr(0, str_capacity);
    const bool text_cut = whole.size() > str_capacity;

    StrVar var = var_from(whole);
    check_value(var, text, text_cut);

    StrVar joined = var;
    str_append(joined, first.c_str());
    const std::string both = text + first;
    // The cut mark is kept once set: a cut variable stays marked even when an empty text is
    // appended.
    check_value(joined, both.substr(0, str_capacity), text_cut || both.size() > str_capacity);

    StrVar mid = var;
    str_mid(mid, first.c_str(), second.c_str());
    // Both sides use num_parse, so this checks the slicing and not how numbers are read.
    check_value(mid, expected_mid(text, num_parse(first.c_str()), num_parse(second.c_str())), text_cut);

    // check_split() expects both results unmarked and builds its own variable, so cut values are
    // left out.
    if (!text_cut) check_split(text, first);

    StrVar found = var;
    str_find(found, first.c_str());
    const size_t position = text.find(first);
    // Positions count from 1 and 0 means not found: "bc" in "abc" gives 2, and an empty text gives
    // 1. The number is a new value, so an earlier cut mark is gone.
    check_value(found, std::to_string(position == std::string::npos ? 0 : position + 1), false);

    StrVar length = var;
    str_length(length);
    // The length ends at the first CR: "ab\rcd" counts 2.
    check_value(length, std::to_string(std::min(text.find('\r'), text.size())), false);

    StrVar trimmed = var;
    str_trim_left(trimmed);
    check_value(trimmed, text.substr(std::min(text.find_first_not_of(' '), text.size())), text_cut);
    trimmed = var;
    str_trim_right(trimmed);
    const size_t last = text.find_last_not_of(' ');
    check_value(trimmed, last == std::string::npos ? std::string() : text.substr(0, last + 1), text_cut);

    StrVar upper_case = var;
    str_upper(upper_case);
    check_value(upper_case, upper(text), text_cut);
    FUZZ_CHECK(str_equal_nocase(var, upper_case.c_str()));
    // Equality looks at the stored bytes alone, so a cut variable can still equal a 127-byte
    // argument.
    FUZZ_CHECK(str_equal(var, first.c_str()) == (text == first));
    FUZZ_CHECK(str_equal_nocase(var, first.c_str()) == (upper(text) == upper(first)));
    return 0;
}
