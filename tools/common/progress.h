// A line on the terminal that shows how far long work has come: the files
// and bytes done of all, and the rate. It is drawn on standard error and
// only when that is a terminal, so logs and pipes get nothing extra; first
// after half a second of work, then at most four times a second; and it is
// ended with a newline when the work is done. Used from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tool {

class Progress {
public:
    // `tool` begins the line ("reform: 12 of 40 files, ...").
    Progress(std::string tool, uint64_t total_files, uint64_t total_bytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void advance(uint64_t files, uint64_t bytes);
    // Takes the line off the terminal before other output goes there; the
    // next advance draws it again.
    void clear();
    // Draws the line as it ends, with a newline, if it was ever drawn.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    void draw();
    std::string line() const;

    std::string tool_;
    bool terminal_;
    uint64_t total_files_, total_bytes_;
    uint64_t files_ = 0, bytes_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_draw_;
    bool shown_ = false;      // drawn at least once
    bool on_screen_ = false;  // drawn and not cleared
    bool finished_ = false;
};

}  // namespace tool
