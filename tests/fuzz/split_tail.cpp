// Command-tail splitting against the rules written out plainly: every
// parameter, in order, up to the twentieth; the others read as the empty
// text; every parameter lies within the tail.
#include <string>
#include <string_view>
#include <vector>

#include "support/fuzz_support.h"

namespace {

bool is_delimiter(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }

// The parameters of a tail, which ends at its first CR or NUL.
std::vector<std::string> expected_parameters(std::string_view tail) {
    tail = tail.substr(0, tail.find_first_of(std::string_view("\r\0", 2)));
    std::vector<std::string> params;
    size_t at = 0;
    for (;;) {
        while (at < tail.size() && is_delimiter(tail[at])) ++at;
        if (at == tail.size()) return params;
        const char first = tail[at];
        if (first == '"' || first == '\'') {
            const size_t close = tail.find(first, at + 1);
            params.emplace_back(tail.substr(at + 1, close == std::string_view::npos ? close : close - at - 1));
            if (close == std::string_view::npos) return params;
            at = close + 1;
        } else {
            size_t stop = at;
            while (stop < tail.size() && !is_delimiter(tail[stop])) ++stop;
            params.emplace_back(tail.substr(at, stop - at));
            at = stop;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As DOS hands it over: at most 126 characters, then CR.
    const std::string_view text = fuzz::as_text(data, size).substr(0, dos::max_tail);
    const std::vector<std::string> expected = expected_parameters(text);
    fuzz::Buffer tail(text, '\r');
    const char* begin = tail.data();
    const char* end = begin + tail.size() + 1;

    ParamTable params;
    split_tail(tail.data(), params);
    for (size_t k = 0; k < ParamTable::size; ++k) {
        const char* entry = params.entry[k];
        if (k >= expected.size()) {
            FUZZ_CHECK(entry[0] == '\0');
            continue;
        }
        if (!expected[k].empty()) FUZZ_CHECK(entry >= begin && entry < end);
        if (entry >= begin && entry < end) {
            FUZZ_CHECK(std::string_view(entry, static_cast<size_t>(end - entry)).find('\0') !=
                       std::string_view::npos);
        }
        FUZZ_CHECK(expected[k] == entry);
    }
    return 0;
}
