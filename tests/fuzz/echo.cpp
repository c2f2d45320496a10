// echo's walk over a text in both output modes. BIOS output draws on the
// screen (here: nowhere) and must neither crash nor run past the text; DOS
// output is caught on standard output and checked against the escape rules:
// backslash and "#" give ESC, two backslashes and digits give the byte of the
// number's low 8 bits, every other byte goes out as it is.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "support/fuzz_support.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string expected_dos_output(std::string_view text) {
    std::string out;
    size_t at = 0;
    auto byte = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
    while (at < text.size()) {
        if (text[at] == '\\' && byte(at + 1) == '#') {
            out += '\x1b';
            at += 2;
        } else if (text[at] == '\\' && byte(at + 1) == '\\' && is_digit(byte(at + 2))) {
            unsigned code = 0;
            for (at += 2; is_digit(byte(at)); ++at) code = (code * 10 + static_cast<unsigned>(text[at] - '0')) % 256;
            out += static_cast<char>(code);
        } else {
            out += text[at++];
        }
    }
    return out;
}

// Standard output is an in-memory file, emptied before each run.
void capture_standard_output() {
    const int fd = ::memfd_create("echo-output", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO);
    ::close(fd);
}

std::string captured_output() {
    std::string out;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(STDOUT_FILENO, chunk, sizeof chunk, at);
        FUZZ_CHECK(got >= 0);
        if (got == 0) return out;
        out.append(chunk, static_cast<size_t>(got));
        at += got;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_console();
    capture_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    const std::string_view text = input.substr(0, input.find('\0'));
    fuzz::Buffer bytes(text, '\0');

    ScriptContext ctx;
    // The same screen every run: mode set, cursor home, nothing held back.
    bios::set_video_mode(3);
    ctx.colour = text.empty() ? 7 : static_cast<uint8_t>(text[0]);
    set_output_mode(ctx, OutputMode::bios);
    echo(ctx, bytes.data());

    FUZZ_CHECK(::ftruncate(STDOUT_FILENO, 0) == 0 && ::lseek(STDOUT_FILENO, 0, SEEK_SET) == 0);
    set_output_mode(ctx, OutputMode::dos);
    echo(ctx, bytes.data());
    FUZZ_CHECK(captured_output() == expected_dos_output(text));
    return 0;
}
