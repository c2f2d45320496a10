// Line input over arbitrary bytes: the input becomes a file on drive C,
// read to its end. Each call stores at most 127 bytes, never a CR; LF ends a
// line; the end flag is 1 exactly when the file ran out; after the end every
// call gives the empty text with the end flag still 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/fuzz_support.h"

namespace {

struct Line {
    std::string bytes;   // as stored, NULs included
    bool at_end;
};

std::vector<Line> expected_lines(std::string_view file) {
    std::vector<Line> lines;
    size_t at = 0;
    for (;;) {
        Line line{{}, false};
        while (line.bytes.size() < str_capacity) {
            if (at == file.size()) {
                line.at_end = true;
                break;
            }
            const char byte = file[at++];
            if (byte == '\r') continue;
            if (byte == '\n') break;
            line.bytes += byte;
        }
        lines.push_back(line);
        if (line.at_end) return lines;
    }
}

void write_file(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

void check_line(ScriptContext& ctx, const StrVar& got, const Line& expected) {
    FUZZ_CHECK(!got.cut);
    FUZZ_CHECK(std::memcmp(got.bytes, expected.bytes.data(), expected.bytes.size()) == 0);
    FUZZ_CHECK(got.bytes[expected.bytes.size()] == '\0');
    FUZZ_CHECK(std::memchr(got.bytes, '\r', expected.bytes.size()) == nullptr);
    read_at_end(ctx);
    FUZZ_CHECK(ctx.status == (expected.at_end ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view file = fuzz::as_text(data, size);
    write_file(fuzz::machine().on_c("lines.txt"), file);
    const std::vector<Line> expected = expected_lines(file);

    ScriptContext ctx;
    StrVar line;
    std::memset(line.bytes, 'x', sizeof line.bytes);   // no leftover may show
    line.cut = true;
    // A name with leading blanks and in another case names the same file.
    read_line(ctx, line, "  c:\\LINES.TXT");
    FUZZ_CHECK(ctx.reader.open);
    check_line(ctx, line, expected[0]);
    for (size_t k = 1; k < expected.size(); ++k) {
        read_line(ctx, line, "");
        check_line(ctx, line, expected[k]);
    }
    read_line(ctx, line, " ");
    check_line(ctx, line, Line{{}, true});
    read_close(ctx);
    FUZZ_CHECK(!ctx.reader.open);
    return 0;
}
