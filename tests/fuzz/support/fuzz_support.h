// What the fuzz targets share: a check that stops the run when an invariant
// fails, input bytes in buffers of exactly their own size, a quiet console,
// and a small machine of temporary drives with a fixed tree of files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/script.h"

// A failed check aborts, so libFuzzer keeps the input that showed it.
#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : fuzz::check_failed(#condition, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] void check_failed(const char* condition, const char* file, int line);

// What a failed check prints with it: the value being checked.
void note(std::string_view what);

// The bytes followed by one terminator byte, in a heap block of exactly that
// size: a read past the terminator is caught by the address sanitizer.
class Buffer {
public:
    Buffer(std::string_view bytes, char terminator);
    char* data() { return bytes_.get(); }
    size_t size() const { return size_; }   // without the terminator

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_;
};

std::string_view as_text(const uint8_t* data, size_t size);

// The bytes up to the first NUL, as a script would hold them: a value of at
// most 127 bytes, marked cut when they did not fit.
StrVar value_of(std::string_view bytes);

// Screen output goes nowhere, standard output (host descriptor 1) to
// /dev/null, and standard input is at its end, so nothing waits for a key.
void quiet_console();

// Drives A, C, D and Z are folders of one temporary directory (Z too, so
// that no drive reaches the host root); the others do not exist. The tree
// holds the names a DOS caller meets and those it cannot write: several
// dots, no extension, hidden, longer than a found name may be, case twins,
// a read-only file, an empty directory, control bytes and a colon in host
// names. The machine starts on drive C in C:\DIR1\SUB.
struct Machine {
    std::string base;   // the temporary directory, canonical
    ScriptContext ctx;   // as script_start left it

    // The canonical host root of a drive letter, empty for one that does
    // not exist.
    std::string root_of(char letter) const;
    // The host path of a path below drive C's root ("DIR1/SUB/X").
    std::string on_c(std::string_view relative) const;
};

// Attaches on the first call; the directory is removed when the process
// ends normally.
Machine& machine();

// Whether host_path is root or lies below it, written without "." or ".."
// components or empty ones.
bool lies_within(std::string_view host_path, std::string_view root);

}  // namespace fuzz
