// Text operations on 128-byte variables. Bytes carry no character set; only
// the ASCII letters have a case.
#include <algorithm>
#include <array>
#include <cstring>

#include "runtime/script.h"
#include "runtime/value_store.h"

namespace {

size_t length_of(const StrVar& var) { return std::strlen(var.bytes); }

// The blank and every byte of the delimiters text. Taken apart from the
// texts first, so that a delimiters text that is one of the variables being
// split still means what it said.
class DelimiterSet {
public:
    explicit DelimiterSet(Text delimiters) {
        member_[static_cast<unsigned char>(' ')] = true;
        for (const char* p = delimiters.c_str(); *p != '\0'; ++p) member_[static_cast<unsigned char>(*p)] = true;
    }
    bool holds(char c) const { return member_[static_cast<unsigned char>(c)]; }

private:
    std::array<bool, 256> member_{};   // NUL is never a member
};

// The 1-based position of the first occurrence of pattern in text, 0 when
// none. Once the text ends inside a comparison no later position can match.
uint32_t find_position(const char* text, const char* pattern) {
    for (size_t p = 0;; ++p) {
        size_t i = 0;
        while (pattern[i] != '\0' && text[p + i] == pattern[i]) ++i;
        if (pattern[i] == '\0') return static_cast<uint32_t>(p + 1);
        if (text[p + i] == '\0') return 0;
    }
}

}  // namespace

void put_text(StrVar& var, const char* bytes, size_t length, bool cut) {
    const size_t kept = std::min(length, str_capacity);
    std::memmove(var.bytes, bytes, kept);
    var.bytes[kept] = '\0';
    var.cut = cut || length > str_capacity;
}

void str_set(StrVar& var, Text text) { put_text(var, text.c_str(), text.size(), text.cut()); }

void str_append(StrVar& var, Text text) {
    const size_t have = length_of(var);
    const size_t added = text.size();
    const size_t room = str_capacity - have;
    const size_t kept = std::min(added, room);
    std::memmove(var.bytes + have, text.c_str(), kept);
    var.bytes[have + kept] = '\0';
    var.cut = var.cut || text.cut() || added > room;
}

bool str_equal(Text a, Text b) { return std::strcmp(a.c_str(), b.c_str()) == 0; }

bool str_equal_nocase(Text a, Text b) {
    const char* p = a.c_str();
    const char* q = b.c_str();
    for (; *p != '\0' && *q != '\0'; ++p, ++q)
        if (dos::upper(*p) != dos::upper(*q)) return false;
    return *p == *q;
}

void str_upper(StrVar& var) {
    for (char* p = var.bytes; *p != '\0'; ++p) *p = dos::upper(*p);
}

void str_lower(StrVar& var) {
    for (char* p = var.bytes; *p != '\0'; ++p) *p = dos::lower(*p);
}

// A carriage return ends the count as the NUL does.
void str_length(StrVar& var) {
    uint32_t count = 0;
    while (var.bytes[count] != '\0' && var.bytes[count] != '\r') ++count;
    num_format(static_cast<int32_t>(count), var);
}

// The start counts modulo 256 with 0 read as 256, the count modulo 65536
// unsigned, so a count of -1 takes the rest.
void str_mid(StrVar& var, Text start, Text count) {
    uint32_t first = static_cast<uint32_t>(num_parse(start)) & 0xFFu;
    if (first == 0) first = 256;
    const uint32_t most = static_cast<uint32_t>(num_parse(count)) & 0xFFFFu;
    const size_t length = length_of(var);
    const size_t skipped = first - 1;
    if (skipped >= length) {
        var.bytes[0] = '\0';
        return;
    }
    const size_t kept = std::min<size_t>(most, length - skipped);
    std::memmove(var.bytes, var.bytes + skipped, kept);
    var.bytes[kept] = '\0';
}

// The rest keeps the delimiter that ended the token. Both parts of a cut
// text are cut: either may be missing what was cut off.
void str_split(StrVar& var, StrVar& rest, Text delimiters) {
    const DelimiterSet set(delimiters);
    size_t lead = 0;
    while (set.holds(var.bytes[lead])) ++lead;
    const size_t length = length_of(var) - lead;
    std::memmove(var.bytes, var.bytes + lead, length + 1);

    size_t at = 0;
    while (var.bytes[at] != '\0' && !set.holds(var.bytes[at])) ++at;
    put_text(rest, var.bytes + at, length - at, var.cut);
    var.bytes[at] = '\0';
}

void str_find(StrVar& var, Text pattern) {
    const uint32_t position = find_position(var.bytes, pattern.c_str());
    num_format(static_cast<int32_t>(position), var);
}

void str_trim_left(StrVar& var) {
    size_t lead = 0;
    while (var.bytes[lead] == ' ') ++lead;
    std::memmove(var.bytes, var.bytes + lead, length_of(var) - lead + 1);
}

void str_trim_right(StrVar& var) {
    size_t end = length_of(var);
    while (end > 0 && var.bytes[end - 1] == ' ') --end;
    var.bytes[end] = '\0';
}
