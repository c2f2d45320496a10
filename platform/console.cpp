// DOS character I/O on the host's descriptors 0 and 1.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/host.h"
#include "platform/machine.h"

namespace dos {
namespace {

constexpr uint8_t ctrl_c = 3;
constexpr uint8_t escape = 27;
constexpr uint8_t end_of_input_key = 0x1A;

// One byte from the descriptor; nothing at the end of input or on an error
// that no retry mends, so a caller never waits forever.
std::optional<uint8_t> read_byte(int fd) {
    uint8_t byte = 0;
    for (;;) {
        ssize_t got = ::read(fd, &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

// The terminal in raw mode for as long as the object lives: keys arrive one
// by one, unechoed, Ctrl-C as byte 3 rather than as a signal and Enter as
// CR, as DOS's keyboard delivers them.
class RawTerminal {
public:
    explicit RawTerminal(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // A cursor or function key sends ESC and a few more bytes at once; they
    // belong to the same key, so they are taken too rather than left for the
    // next read or for the shell.
    void discard_rest_of_key() {
        if (!active_) return;
        termios brief{};
        if (::tcgetattr(fd_, &brief) != 0) return;
        brief.c_cc[VMIN] = 0;
        brief.c_cc[VTIME] = 1;   // tenths of a second
        if (::tcsetattr(fd_, TCSANOW, &brief) != 0) return;
        uint8_t rest[16];
        while (::read(fd_, rest, sizeof rest) > 0) {
        }
    }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

std::optional<uint8_t> read_key(int fd) {
    RawTerminal raw(fd);
    std::optional<uint8_t> key = read_byte(fd);
    if (key == escape) raw.discard_rest_of_key();
    return key;
}

}  // namespace

// Unbuffered, so that what a program writes and what a child it starts
// writes on the same descriptor arrive in the order they were written. What
// the screen holds back goes first, for a terminal that both reach.
bool write_char(uint8_t c) {
    host::flush_screen();
    for (;;) {
        ssize_t put = ::write(STDOUT_FILENO, &c, 1);
        if (put < 0 && errno == EINTR) continue;
        return put == 1;
    }
}

uint8_t read_char_no_echo() {
    host::flush_screen();
    std::optional<uint8_t> key =
        ::isatty(STDIN_FILENO) ? read_key(STDIN_FILENO) : read_byte(STDIN_FILENO);
    if (!key) return end_of_input_key;
    if (*key == ctrl_c) host::end_by_break();
    return *key;
}

}  // namespace dos
