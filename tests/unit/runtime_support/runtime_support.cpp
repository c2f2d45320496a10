/*
 * Gives tests scratch folders, whole-file reads and writes, and two views of output. ScreenWatch
 * remembers the screen file's size and later returns what lies beyond it, reading a key first so
 * that held-back drawing reaches the file. StdoutCapture points descriptor 1 at a file until it is
 * destroyed.
 */
#include "runtime_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "platform/machine.h"

namespace fs = std::filesystem;

namespace runtime_test {

fs::path make_temporary_root(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the name it chose over the X's in place, so `pattern` then holds the new
    // folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    return pattern;
}

void put_input_at_end() {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
}

void flush_screen() { (void)dos::read_char_no_echo(); }

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

ScreenWatch::ScreenWatch(fs::path screen) : screen_(std::move(screen)) {
    // Earlier drawing must reach the file before it is measured, or it would count as this
    // watch's.
    flush_screen();
    start_ = file_bytes(screen_).size();
}

std::string ScreenWatch::drawn() const {
    flush_screen();
    return file_bytes(screen_).substr(start_);
}

// Drops ESC "[" ... final byte; the text between the sequences is what shows.
std::string ScreenWatch::visible() const {
    const std::string bytes = drawn();
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            // In ESC "[1mA", i goes from 0 to 2, stops at "m" (3), and the loop's ++i reaches "A".
            i += 2;
            while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) ++i;
            continue;
        }
        text += bytes[i];
    }
    return text;
}

StdoutCapture::StdoutCapture(fs::path file) : file_(std::move(file)), saved_(::dup(STDOUT_FILENO)) {
    // Text buffered before the capture still goes to the old output, not into the file.
    std::fflush(stdout);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

StdoutCapture::~StdoutCapture() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
}

std::string StdoutCapture::text() const { return file_bytes(file_); }

}  // namespace runtime_test
