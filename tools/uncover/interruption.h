// The signals that ask a program to end (SIGINT, SIGTERM, SIGHUP), taken
// by a restore as a request to stop: it starts no more files, lets those
// being written fail, removes its temporary files, shows what it restored,
// and then ends by that signal, as its parent expects of an interrupted
// program. The signals are received on a descriptor rather than by a
// handler, so that nothing runs in the middle of the restore's work.
#pragma once

#include <atomic>

#include <signal.h>

namespace uncover {

class Interruption {
public:
    // Blocks the signals for this thread and every thread it starts after,
    // so it comes before any. A signal the process ignores (nohup) stays
    // ignored.
    Interruption();
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Whether one of the signals has come, looked for without waiting; for
    // the thread that made this.
    bool check();
    // Whether check() has seen one; for any thread.
    bool requested() const { return signal_.load(std::memory_order_relaxed) != 0; }
    // Ends the process by the signal that came, with its default action.
    [[noreturn]] void end_by_signal() const;

private:
    sigset_t watched_{};
    int fd_ = -1;
    std::atomic<int> signal_{0};
};

}  // namespace uncover
