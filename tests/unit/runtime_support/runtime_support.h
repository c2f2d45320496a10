// What the runtime's test machines share: a temporary folder to hold a
// machine, host files read and written whole, standard input at its end,
// and watches on the screen file and on standard output.
#pragma once

#include <filesystem>
#include <string>

namespace runtime_test {

// A new folder below the system's temporary folder, named PREFIX-XXXXXX.
std::filesystem::path make_temporary_root(const std::string& prefix);

// Standard input at its end, so that a key read never waits.
void put_input_at_end();

// The screen holds back what it draws until a key is read; the end of
// input answers at once.
void flush_screen();

// The bytes of a host file, empty when it is missing.
std::string file_bytes(const std::filesystem::path& path);
// Writes a host file, making its folders.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// What is drawn into the screen file from the moment the watch is made.
class ScreenWatch {
public:
    explicit ScreenWatch(std::filesystem::path screen);
    std::string drawn() const;     // the bytes as the terminal receives them
    std::string visible() const;   // the same without ANSI control sequences

private:
    std::filesystem::path screen_;
    size_t start_;
};

// What reaches standard output (host descriptor 1) meanwhile, kept in `file`.
class StdoutCapture {
public:
    explicit StdoutCapture(std::filesystem::path file);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text() const;

private:
    std::filesystem::path file_;
    int saved_;
};

}  // namespace runtime_test
