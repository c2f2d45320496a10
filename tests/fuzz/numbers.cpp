// Number texts: parsing, formatting, the arithmetic and the comparisons on
// two fuzzed texts (the input split at its first NUL), against the same
// rules computed in 64 bits and formatted by the standard library.
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "support/fuzz_support.h"

namespace {

// Blanks, one sign, digits modulo 2^32; the first other byte ends it.
int32_t expected_value(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && text[at] == ' ') ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = (value * 10 + static_cast<uint64_t>(text[at] - '0')) & 0xFFFFFFFFu;
    }
    if (negative) value = (0x100000000u - value) & 0xFFFFFFFFu;
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int32_t wrap(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

// Truncated toward zero, the remainder with the dividend's sign; by zero,
// all ones with the sign step, and remainder 0.
int32_t expected_quotient(int32_t a, int32_t b) {
    if (b == 0) return a < 0 ? 1 : -1;
    return wrap(static_cast<int64_t>(a) / b);
}

int32_t expected_remainder(int32_t a, int32_t b) {
    if (b == 0) return 0;
    return wrap(static_cast<int64_t>(a) % b);
}

std::string text_of(const StrVar& var) { return var.bytes; }

using Operation = void (*)(StrVar&, Text);

void check_operation(Operation operation, const StrVar& a, const StrVar& b, int32_t expected) {
    StrVar target = a;
    operation(target, b);
    FUZZ_CHECK(text_of(target) == std::to_string(expected));
    FUZZ_CHECK(!target.cut);
}

using Comparison = void (*)(ScriptContext&, Text, Text);

void check_comparison(Comparison comparison, const StrVar& a, const StrVar& b, bool expected) {
    ScriptContext ctx;
    ctx.status = 0xBEEF;
    comparison(ctx, a, b);
    FUZZ_CHECK(ctx.status == (expected ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    const size_t split = input.find('\0');
    const StrVar a = fuzz::value_of(input.substr(0, split));
    const StrVar b = fuzz::value_of(split == std::string_view::npos ? std::string_view{} : input.substr(split + 1));
    // What the variables hold, cut to 127 bytes, is what is parsed.
    const int32_t x = expected_value(a.bytes);
    const int32_t y = expected_value(b.bytes);

    FUZZ_CHECK(num_parse(a) == x && num_parse(b) == y);

    StrVar formatted;
    num_format(x, formatted);
    FUZZ_CHECK(text_of(formatted) == std::to_string(x));
    FUZZ_CHECK(num_parse(formatted) == x);

    check_operation(num_add, a, b, wrap(static_cast<int64_t>(x) + y));
    check_operation(num_sub, a, b, wrap(static_cast<int64_t>(x) - y));
    check_operation(num_mul, a, b, wrap(static_cast<int64_t>(x) * y));
    check_operation(num_div, a, b, expected_quotient(x, y));
    check_operation(num_mod, a, b, expected_remainder(x, y));

    // One variable as both target and operand.
    StrVar same = a;
    num_add(same, same);
    FUZZ_CHECK(text_of(same) == std::to_string(wrap(static_cast<int64_t>(x) * 2)));

    // The ordering comparisons decide by b - a modulo 2^32 read as signed;
    // operands whose difference fits 32 bits compare as ordinary numbers.
    const int64_t difference = static_cast<int64_t>(y) - x;
    const int32_t d = wrap(difference);
    if (difference >= INT32_MIN && difference <= INT32_MAX) {
        check_comparison(num_less, a, b, x < y);
        check_comparison(num_greater_equal, a, b, x >= y);
    }
    check_comparison(num_equal, a, b, x == y);
    check_comparison(num_less, a, b, d > 0);
    check_comparison(num_greater, a, b, d < 0);
    check_comparison(num_less_equal, a, b, d >= 0);
    check_comparison(num_greater_equal, a, b, d <= 0);

    ScriptContext ctx;
    ctx.status = static_cast<StatusWord>(static_cast<uint32_t>(x));
    StrVar status;
    status_text(ctx, status);
    FUZZ_CHECK(text_of(status) == std::to_string(ctx.status));
    return 0;
}
