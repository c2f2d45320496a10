// The progress line a long run draws on standard error's terminal.
#include "tools/common/progress.h"

#include <cstdio>

#include <unistd.h>

namespace tool {

namespace {

// Calls to advance add up counts, and a line is drawn only once the clock has passed next_draw_,
// so frequent small steps stay cheap. Each drawing starts with a carriage return and ends with an
// erase, which replaces the old line in place even when the new one is shorter. shown_ and
// on_screen_ record what the terminal has received, so clear and finish write nothing where
// nothing was drawn.
constexpr auto first_delay = std::chrono::milliseconds(500);
constexpr auto redraw_interval = std::chrono::milliseconds(250);
constexpr const char* erase_to_end = "\x1b[K";

// write may take only a part of the text, so the loop sends the rest from done onward.
void write_to_terminal(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::write(2, text.data() + done, text.size() - done);
        if (put <= 0) return;   // a terminal that takes nothing more gets nothing more
        done += static_cast<size_t>(put);
    }
}

std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

// start_ is declared before next_draw_ and so is already set when the first deadline is computed
// from it.
Progress::Progress(std::string tool, uint64_t total_files, uint64_t total_bytes)
    : tool_(std::move(tool)), terminal_(::isatty(2) == 1), total_files_(total_files), total_bytes_(total_bytes),
      next_draw_(start_ + first_delay) {}

Progress::~Progress() { finish(); }

void Progress::advance(uint64_t files, uint64_t bytes) {
    files_ += files;
    bytes_ += bytes;
    if (!terminal_ || finished_) return;
    auto now = Clock::now();
    if (now < next_draw_) return;
    next_draw_ = now + redraw_interval;
    draw();
}

void Progress::clear() {
    if (!on_screen_) return;
    std::string text = "\r";
    text += erase_to_end;
    write_to_terminal(text);
    on_screen_ = false;
}

void Progress::finish() {
    if (finished_) return;
    finished_ = true;
    if (!shown_) return;
    // Drawn regardless of next_draw_, so that the line left behind carries the final counts.
    draw();
    write_to_terminal("\n");
    on_screen_ = false;
}

void Progress::draw() {
    std::string text = "\r";
    text += line();
    text += erase_to_end;
    write_to_terminal(text);
    shown_ = on_screen_ = true;
}

std::string Progress::line() const {
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    // The average since construction: 50,000,000 bytes after 2 seconds give 25 MB/s.
    double rate = seconds > 0 ? static_cast<double>(bytes_) / 1e6 / seconds : 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.0f MB/s", rate);
    std::string shown = tool_;
    shown += ": " + std::to_string(files_) + " of " + std::to_string(total_files_) + " files, ";
    shown += megabytes(bytes_) + " of " + megabytes(total_bytes_) + " MB, ";
    shown += text;
    return shown;
}

}  // namespace tool
