// Character input without echo, from a pipe and from a terminal, each in a
// child process of its own with that standard input.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/machine.h"
#include "test_machine.h"

namespace {

// A child that reads keys from a pipe holding the given bytes (then its
// end) and exits with 1 when every key read was as expected.
int status_reading_pipe(const std::string& input, const std::string& expected_keys) {
    dos::host::flush_screen();
    return test_machine::wait_status_of([&] {
        int channel[2];
        if (::pipe(channel) != 0) return 10;
        if (::write(channel[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return 11;
        ::close(channel[1]);
        ::dup2(channel[0], STDIN_FILENO);
        ::alarm(10);
        for (char expected : expected_keys) {
            if (dos::read_char_no_echo() != static_cast<uint8_t>(expected)) return 12;
        }
        return 1;
    });
}

bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ended_by(int status, int signal) {
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

TEST(ReadCharNoEcho, ReadsBytesFromAPipeAndItsEndAsCtrlZ) {
    EXPECT_TRUE(exited_with(status_reading_pipe("k\r", "k\r\x1a\x1a"), 1));
    EXPECT_TRUE(exited_with(status_reading_pipe("", "\x1a"), 1));
}

TEST(ReadCharNoEcho, CtrlCEndsTheProgramAsByBreak) {
    EXPECT_TRUE(ended_by(status_reading_pipe("a\x03" "b", "a" "b"), SIGINT));
}

TEST(ReadCharNoEcho, WritesOutTheScreenBeforeWaiting) {
    bios::teletype('%', 0);
    ASSERT_TRUE(exited_with(test_machine::wait_status_of([] {
        int channel[2];
        if (::pipe(channel) != 0) return 10;
        ::close(channel[1]);
        ::dup2(channel[0], STDIN_FILENO);
        return dos::read_char_no_echo() == 0x1a ? 1 : 12;
    }), 1));
    std::string screen = test_machine::read_file(test_machine::screen_file());
    EXPECT_EQ(screen.back(), '%');
}

TEST(WriteChar, WritesOneByteToStandardOutputAfterTheScreensBytes) {
    dos::host::flush_screen();
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    int status = test_machine::wait_status_of([&] {
        ::dup2(channel[1], STDOUT_FILENO);
        bios::teletype('&', 0);
        dos::write_char('x');
        std::string screen = test_machine::read_file(test_machine::screen_file());
        dos::write_char(0);
        return screen.back() == '&' ? 1 : 12;
    });
    ::close(channel[1]);
    char written[8];
    ssize_t got = ::read(channel[0], written, sizeof written);
    ::close(channel[0]);
    EXPECT_TRUE(exited_with(status, 1));
    EXPECT_EQ(std::string(written, static_cast<size_t>(std::max<ssize_t>(got, 0))), std::string("x\0", 2));
}

// From a terminal: one key at a time in raw mode (Enter as CR, the rest of
// a cursor key's sequence taken with it, Ctrl-C as a byte that ends the
// program), and the terminal's settings as they were afterwards.
class TerminalKeys : public testing::Test {
protected:
    void SetUp() override {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        slave_name_ = ::ptsname(master_);
    }
    void TearDown() override { ::close(master_); }

    // The child reads one key for each text typed, each typed only once the
    // terminal is in raw mode; it exits with 1 when it read the keys expected
    // and the terminal's settings are back as they were after each.
    int status_typing(const std::vector<std::string>& typed, const std::string& expected_keys) {
        dos::host::flush_screen();
        int between_keys[2];
        if (::pipe(between_keys) != 0) return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(between_keys[0]);
            ::_exit(read_keys(expected_keys, between_keys[1]));
        }
        ::close(between_keys[1]);
        for (const std::string& text : typed) {
            wait_for_raw_mode();
            if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
            char done = 0;
            if (::read(between_keys[0], &done, 1) != 1) break;
        }
        ::close(between_keys[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }

private:
    int read_keys(const std::string& expected_keys, int report_fd) {
        int slave = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0) return 10;
        termios before{};
        ::tcgetattr(slave, &before);
        ::dup2(slave, STDIN_FILENO);
        ::alarm(10);
        for (char expected : expected_keys) {
            if (dos::read_char_no_echo() != static_cast<uint8_t>(expected)) return 12;
            termios after{};
            ::tcgetattr(slave, &after);
            if (after.c_lflag != before.c_lflag || after.c_iflag != before.c_iflag) return 13;
            if (::write(report_fd, "k", 1) != 1) return 14;
        }
        return 1;
    }

    void wait_for_raw_mode() const {
        for (int tries = 0; tries < 500; ++tries) {
            termios now{};
            if (::tcgetattr(master_, &now) == 0 && (now.c_lflag & ICANON) == 0) return;
            ::usleep(10000);
        }
    }

    int master_ = -1;
    std::string slave_name_;
};

TEST_F(TerminalKeys, EnterReadsAsCarriageReturnACursorKeyAsOneKey) {
    EXPECT_TRUE(exited_with(status_typing({"\r", "\x1b[A", "x"}, "\r\x1bx"), 1));
}

TEST_F(TerminalKeys, CtrlCArrivesAsAKeyAndEndsTheProgramAsByBreak) {
    EXPECT_TRUE(ended_by(status_typing({"\x03"}, "?"), SIGINT));
}

}  // namespace
