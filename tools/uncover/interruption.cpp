// The signals that ask a restore to stop, taken through a descriptor and
// read between files (see interruption.h).
#include "tools/uncover/interruption.h"

#include <cstdlib>

#include <sys/signalfd.h>
#include <unistd.h>

namespace uncover {

Interruption::Interruption() {
    sigemptyset(&watched_);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&watched_, signal_number);
    }
    ::pthread_sigmask(SIG_BLOCK, &watched_, nullptr);
    fd_ = ::signalfd(-1, &watched_, SFD_NONBLOCK | SFD_CLOEXEC);
    // Without the descriptor the signals end the process as they would have.
    if (fd_ < 0) ::pthread_sigmask(SIG_UNBLOCK, &watched_, nullptr);
}

Interruption::~Interruption() {
    if (fd_ >= 0) ::close(fd_);
}

bool Interruption::check() {
    if (requested()) return true;
    signalfd_siginfo info {};
    if (fd_ < 0 || ::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return false;
    signal_.store(static_cast<int>(info.ssi_signo), std::memory_order_relaxed);
    return true;
}

void Interruption::end_by_signal() const {
    int signal_number = signal_.load(std::memory_order_relaxed);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &watched_, nullptr);   // delivered here, and the process ends
    std::_Exit(128 + signal_number);
}

}  // namespace uncover
