// Signed 32-bit arithmetic carried out on decimal texts. Everything wraps
// modulo 2^32 and no operation stops the program, division by zero included.
#include "runtime/script.h"
#include "runtime/value_store.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

uint32_t bits(int32_t value) { return static_cast<uint32_t>(value); }

int32_t signed_value(uint32_t word) { return static_cast<int32_t>(word); }

// The magnitude of the most negative value, 2^31, is taken as unsigned.
uint32_t magnitude(int32_t value) { return value < 0 ? 0u - bits(value) : bits(value); }

struct Division {
    uint32_t quotient;
    uint32_t remainder;
};

// The magnitudes are divided unsigned, then the signs are fixed: the quotient
// is negated when exactly one side is negative, the remainder takes the
// dividend's sign. A divisor of 0 gives all ones and remainder 0, as the
// unsigned division does.
Division divide(int32_t dividend, int32_t divisor) {
    const uint32_t a = magnitude(dividend);
    const uint32_t b = magnitude(divisor);
    Division d = b == 0 ? Division{0xFFFFFFFFu, 0} : Division{a / b, a % b};
    if ((dividend < 0) != (divisor < 0)) d.quotient = 0u - d.quotient;
    if (dividend < 0) d.remainder = 0u - d.remainder;
    return d;
}

// b - a modulo 2^32, read as signed: the ordering comparisons decide by it,
// so operands further apart than the signed range compare by the wrapped
// difference.
int32_t wrapped_difference(Text a, Text b) { return signed_value(bits(num_parse(b)) - bits(num_parse(a))); }

}  // namespace

size_t write_decimal(uint32_t value, char* digits) {
    char reversed[10];
    size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
    return count;
}

// Leading blanks (not TABs) and one sign are skipped; the digits accumulate
// modulo 2^32 up to the first byte that is not a digit.
int32_t num_parse(Text text) {
    const char* p = text.c_str();
    while (*p == ' ') ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    uint32_t value = 0;
    for (; is_digit(*p); ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    return signed_value(negative ? 0u - value : value);
}

void num_format(int32_t value, StrVar& var) {
    char text[11];
    size_t length = 0;
    if (value < 0) text[length++] = '-';
    length += write_decimal(magnitude(value), text + length);
    put_text(var, text, length, false);
}

// The operand is parsed before the target, so one variable may be both.
void num_add(StrVar& target, Text operand) {
    const uint32_t b = bits(num_parse(operand));
    num_format(signed_value(bits(num_parse(target)) + b), target);
}

void num_sub(StrVar& target, Text operand) {
    const uint32_t b = bits(num_parse(operand));
    num_format(signed_value(bits(num_parse(target)) - b), target);
}

void num_mul(StrVar& target, Text operand) {
    const uint32_t b = bits(num_parse(operand));
    num_format(signed_value(bits(num_parse(target)) * b), target);
}

void num_div(StrVar& target, Text operand) {
    const int32_t divisor = num_parse(operand);
    num_format(signed_value(divide(num_parse(target), divisor).quotient), target);
}

void num_mod(StrVar& target, Text operand) {
    const int32_t divisor = num_parse(operand);
    num_format(signed_value(divide(num_parse(target), divisor).remainder), target);
}

void num_equal(ScriptContext& ctx, Text a, Text b) { ctx.status = num_parse(a) == num_parse(b) ? 1 : 0; }

void num_less(ScriptContext& ctx, Text a, Text b) { ctx.status = wrapped_difference(a, b) > 0 ? 1 : 0; }

void num_greater(ScriptContext& ctx, Text a, Text b) { ctx.status = wrapped_difference(a, b) < 0 ? 1 : 0; }

void num_less_equal(ScriptContext& ctx, Text a, Text b) { ctx.status = wrapped_difference(a, b) >= 0 ? 1 : 0; }

void num_greater_equal(ScriptContext& ctx, Text a, Text b) {
    ctx.status = wrapped_difference(a, b) <= 0 ? 1 : 0;
}

void status_text(const ScriptContext& ctx, StrVar& var) {
    char text[10];
    put_text(var, text, write_decimal(ctx.status, text), false);
}
