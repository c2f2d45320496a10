// File search on fuzzed patterns over the fixed tree of the fuzz machine.
// Every match is an ordinary file that is not hidden, and its full name, as
// the search leaves it in the pattern buffer, fits the buffer and names that
// very file on its drive; a search ends.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <string_view>

#include "support/fuzz_support.h"

namespace {

// The tree holds a few dozen entries; a search that goes on longer loops.
constexpr int most_matches = 64;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

void check_match(const ScriptContext& ctx) {
    const FindState& find = ctx.find;
    FUZZ_CHECK(std::memchr(find.pattern, '\0', sizeof find.pattern) != nullptr);
    FUZZ_CHECK(std::memchr(find.record.name, '\0', sizeof find.record.name) != nullptr);
    const std::string_view full = found_name(ctx);
    fuzz::note(full);
    FUZZ_CHECK(find.name_position <= full.size());
    FUZZ_CHECK(full.substr(find.name_position) == find.record.name);

    const auto resolved = dos::resolve(full);
    FUZZ_CHECK(resolved.ok() && resolved.value.exists);
    const std::string& host = resolved.value.host_path;
    FUZZ_CHECK(fuzz::lies_within(host, fuzz::machine().root_of(resolved.value.dos_path[0])));
    const std::string_view host_name = std::string_view(host).substr(host.find_last_of('/') + 1);
    FUZZ_CHECK(same_ignoring_case(host_name, find.record.name));
    FUZZ_CHECK(host_name.front() != '.');
    struct stat status {};
    FUZZ_CHECK(::lstat(host.c_str(), &status) == 0 && S_ISREG(status.st_mode));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const StrVar pattern = fuzz::value_of(fuzz::as_text(data, size));
    ScriptContext& ctx = fuzz::machine().ctx;
    int matches = 0;
    for (bool found = find_first(ctx, pattern); found; found = find_next(ctx)) {
        check_match(ctx);
        FUZZ_CHECK(++matches <= most_matches);
    }
    FUZZ_CHECK(!find_next(ctx));
    return 0;
}
