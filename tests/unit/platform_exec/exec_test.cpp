// Starting real child processes: what they are handed, where they run, and
// the termination word their end leaves.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/machine.h"
#include "test_machine.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// What the probe wrote about itself.
struct ProbeReport {
    // In the order handed over, the program's own name first.
    std::vector<std::string> arguments;
    std::map<std::string, std::string> facts;
};

// Splits each line at its first "=", so a value may hold more of them. Lines with the key "arg"
// add up in order; for other keys a later line replaces an earlier one.
ProbeReport parse_report(const std::string& text) {
    ProbeReport report;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        size_t equals = line.find('=');
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (key == "arg") {
            report.arguments.push_back(value);
        } else {
            report.facts[key] = value;
        }
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return report;
}

// The closing carriage return is stored but not counted in length. The text must leave a byte for
// it in tail.text, and its size must fit in eight bits.
dos::CommandTail tail_of(const std::string& text) {
    dos::CommandTail tail;
    tail.length = static_cast<uint8_t>(text.size());
    std::memcpy(tail.text, text.data(), text.size());
    tail.text[text.size()] = '\r';
    return tail;
}

// The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes. 0x2D
// gives "2d".
std::string hex_of(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// Each test works in a folder on drive C named after itself, so programs and reports of different
// tests do not meet. A test installs a probe there, starts it by its DOS name with run() and then
// reads what it reported.
class Exec : public testing::Test {
protected:
    // The variables and the current directory belong to the whole process, so what an earlier test
    // left in them is reset here.
    void SetUp() override {
        folder_ = test_machine::drive_c() / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder_);
        report_ = folder_ / "report";
        ::setenv("EXEC_PROBE_REPORT", report_.c_str(), 1);
        ::unsetenv("EXEC_PROBE_END");
        ASSERT_EQ(dos::change_directory("\\"), dos::Error::none);
    }

    // The probe installed on drive C under a host name.
    std::string install_probe(const std::string& host_name, const char* probe = EXEC_PROBE_PATH) {
        fs::path target = folder_ / host_name;
        fs::copy_file(probe, target);
        return target.string();
    }

    // The case of the host name is passed on unchanged; tests give capitals for files with small
    // letters to check that lookup ignores case.
    std::string dos_name(const std::string& host_name) const {
        return "C:\\" + folder_.filename().string() + "\\" + host_name;
    }

    // A given end stays in the environment for later runs of the same test; a null one leaves the
    // variable as it is. The tail and FCBs are passed by pointer and outlive the call to exec.
    dos::Error run(const std::string& program, const std::string& tail_text = "",
                   const char* end = nullptr) {
        if (end != nullptr) ::setenv("EXEC_PROBE_END", end, 1);
        dos::CommandTail tail = tail_of(tail_text);
        dos::ExecParams params;
        params.environment = dos::environment_block();
        params.tail = &tail;
        params.fcb1 = &fcb1_;
        params.fcb2 = &fcb2_;
        return dos::exec(program, params);
    }

    // Tells about the latest run only if the test removed the report of the run before.
    bool probe_ran() const { return fs::exists(report_); }
    ProbeReport report() const { return parse_report(test_machine::read_file(report_)); }

    fs::path folder_;
    fs::path report_;
    dos::Fcb fcb1_;
    dos::Fcb fcb2_;
};

TEST_F(Exec, ChildGetsTheExactTailItsWordsItsOwnPidAndTheFcbs) {
    std::string host_path = install_probe("probe");
    fcb1_.drive = 3;
    std::memcpy(fcb1_.name, "-D      ", 8);
    std::memcpy(fcb2_.name, "A*B?    ", 8);
    std::memcpy(fcb2_.ext, "Z  ", 3);
    // Quotes group blanks and are dropped: x"y z"w becomes the one word "xy zw", "" an empty
    // argument, and the unclosed quote runs to the end, its last blank included. The variable
    // keeps the raw text.
    const std::string tail = " -d  \"two words\"\tx\"y z\"w \"\" \"open end ";
    ASSERT_EQ(run(dos_name("PROBE"), tail), dos::Error::none);

    ProbeReport got = report();
    EXPECT_EQ(got.arguments,
              (std::vector<std::string>{host_path, "-d", "two words", "xy zw", "", "open end "}));
    EXPECT_EQ(got.facts["tail"], tail);
    EXPECT_EQ(got.facts["pid"], "parent");
    // Each FCB is 37 bytes: drive, 8 of name, 3 of extension and 25 zeros. Two make 74 bytes, or
    // 148 hex digits. The s suffix keeps the NUL that starts the second literal, which would
    // otherwise end the string at once.
    std::string fcbs = hex_of("\x03-D         "s + std::string(25, '\0') +
                              "\0A*B?    Z  "s + std::string(25, '\0'));
    EXPECT_EQ(fcbs.size(), 148u);
    EXPECT_EQ(got.facts["fcbs"], fcbs);
}

TEST_F(Exec, EmptyTailGivesNoArgumentsAndAnEmptyTailVariable) {
    std::string host_path = install_probe("probe");
    ASSERT_EQ(run(dos_name("probe"), ""), dos::Error::none);
    EXPECT_EQ(report().arguments, std::vector<std::string>{host_path});
    // An unset variable would be reported as "(unset)", so this also shows that it is set.
    EXPECT_EQ(report().facts["tail"], "");
}

TEST_F(Exec, ChildRunsInTheMachinesCurrentDirectory) {
    install_probe("probe");
    fs::create_directories(folder_ / "Sub");
    ASSERT_EQ(dos::change_directory(dos_name("SUB")), dos::Error::none);
    // The relative name is resolved from SUB too. The report then shows the directory in its host
    // spelling, "Sub".
    ASSERT_EQ(run("..\\PROBE"), dos::Error::none);
    EXPECT_EQ(report().facts["cwd"], (folder_ / "Sub").string());
}

TEST_F(Exec, TerminationWordTellsHowTheChildEnded) {
    install_probe("probe");
    struct Case {
        const char* end;
        uint16_t word;
    };
    // The low byte holds the exit code; the high byte is 1 for an end by SIGINT and 2 for the
    // other signals tried.
    const Case cases[] = {
        {"exit:0", 0},          {"exit:2", 2},           {"exit:255", 255},
        {"signal:2", 0x100},    {"signal:15", 0x200},    {"signal:9", 0x200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        ASSERT_EQ(run(dos_name("PROBE"), "", c.end), dos::Error::none);
        EXPECT_EQ(dos::termination_word(), c.word);
    }
}

TEST_F(Exec, WhatCannotRunIsRefusedAndNothingRuns) {
    install_probe("probe");
    // Leaves the word 2, which the refused starts below must not change. The report goes away so
    // that a new one would betray a child that ran.
    ASSERT_EQ(run(dos_name("PROBE"), "", "exit:2"), dos::Error::none);
    fs::remove(report_);

    // A file without execute permission and a directory exist under their full names, so they are
    // denied rather than not found. DATA alone matches no file, and PROBE.BAT is not met by the
    // bare "probe" as .COM and .EXE names are.
    test_machine::write_file(folder_ / "data.com", "not a program");
    fs::permissions(folder_ / "data.com", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(folder_ / "dir.exe");
    struct Case {
        std::string program;
        dos::Error error;
    };
    const Case cases[] = {
        {dos_name("MISSING.EXE"), dos::Error::file_not_found},
        {dos_name("MISSING"), dos::Error::file_not_found},
        {dos_name("NODIR\\PROBE"), dos::Error::path_not_found},
        {dos_name("DATA.COM"), dos::Error::access_denied},
        {dos_name("DATA"), dos::Error::file_not_found},
        {dos_name("DIR.EXE"), dos::Error::access_denied},
        {dos_name("PROBE.BAT"), dos::Error::file_not_found},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(run(c.program), c.error);
        EXPECT_FALSE(probe_ran());
        EXPECT_EQ(dos::termination_word(), 2);   // the last child's word stays
    }
}

TEST_F(Exec, ComAndExeNamesAreMetByTheHostProgramWithoutExtension) {
    std::string host_path = install_probe("uncover");
    for (const char* name : {"UNCOVER.COM", "uncover.exe", "Uncover.Com"}) {
        SCOPED_TRACE(name);
        // Without this, the report of the previous name could pass for that of the next.
        fs::remove(report_);
        ASSERT_EQ(run(dos_name(name), " -d"), dos::Error::none);
        EXPECT_EQ(report().arguments, (std::vector<std::string>{host_path, "-d"}));
    }
}

// A search lists a directory once for all the names it tries; the next
// search, and the same one after a child has ended, list it again.
TEST_F(Exec, ASearchSeesProgramsThatCameAfterAnEarlierSearchOrAChild) {
    {
        // The inner scope ends this search before the program is installed, so the success below
        // belongs to a new search.
        const dos::ProgramSearch search;
        EXPECT_EQ(run(dos_name("LATE.COM")), dos::Error::file_not_found);
        EXPECT_EQ(run(dos_name("LATE.EXE")), dos::Error::file_not_found);
    }
    install_probe("late");
    const dos::ProgramSearch search;
    ASSERT_EQ(run(dos_name("LATE.COM")), dos::Error::none);
    // The same search is still alive here; the child that has just ended is what makes it list the
    // folder again.
    install_probe("later");
    EXPECT_EQ(run(dos_name("LATER.COM")), dos::Error::none);
}

TEST_F(Exec, ExecutableFileThatFailsToStartIsAnErrorAndNothingRuns) {
    // The literal is split because "E" is a hex digit and would be read as part of the escape.
    test_machine::write_file(folder_ / "broken", "\x7f" "ELF but not really");
    fs::permissions(folder_ / "broken", fs::perms::owner_all);
    EXPECT_NE(run(dos_name("BROKEN")), dos::Error::none);
    // ... and the child that tried leaves no zombie behind.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means that this process has no children left, so children of earlier tests must have
    // been waited for as well.
    EXPECT_EQ(errno, ECHILD);
}

// A type that a signal handler may write while the main program reads it.
volatile sig_atomic_t breaks_seen = 0;
void count_break(int) { breaks_seen = breaks_seen + 1; }

// The probe sends SIGINT to this process while exec waits for it. The handler must not count it,
// yet must be in place again afterwards.
TEST_F(Exec, ParentIgnoresCtrlCWhileTheChildRunsThenKeepsItsHandler) {
    install_probe("probe");
    struct sigaction counting {};
    struct sigaction before {};
    counting.sa_handler = count_break;
    sigemptyset(&counting.sa_mask);
    ::sigaction(SIGINT, &counting, &before);
    breaks_seen = 0;

    dos::Error started = run(dos_name("PROBE"), "", "break-parent");

    // Puts the old handler back and fetches the one exec left, before any assertion can leave the
    // test early.
    struct sigaction after {};
    ::sigaction(SIGINT, &before, &after);
    ASSERT_EQ(started, dos::Error::none);
    EXPECT_EQ(breaks_seen, 0);
    EXPECT_EQ(after.sa_handler, count_break);
    EXPECT_EQ(dos::termination_word(), 0);
}

TEST_F(Exec, ScreenIsWrittenOutBeforeTheChildStarts) {
    install_probe("probe");
    bios::teletype('#', 0);
    bios::teletype('!', 0);
    ASSERT_EQ(run(dos_name("PROBE")), dos::Error::none);
    // The file is read without a flush by the test, so the two characters got there through the
    // start of the child.
    std::string screen = test_machine::read_file(test_machine::screen_file());
    EXPECT_EQ(screen.substr(screen.size() - 2), "#!");
}

// A program that starts itself again ends after as many levels as DOS's
// memory holds: the last start is refused as insufficient memory, and each
// level down has less memory, the deepest still enough for a script's
// 1,136 paragraphs.
TEST_F(Exec, AProgramThatStartsItselfEndsWhereDosMemoryEnds) {
    install_probe("again", SUITE_PROBE_PATH);
    const fs::path levels = folder_ / "levels";
    ::setenv("EXEC_PROBE_AGAIN", dos_name("AGAIN").c_str(), 1);
    ::setenv("EXEC_PROBE_LEVELS", levels.c_str(), 1);
    ::setenv("EXEC_PROBE_BUDGET", "64", 1);
    // The budget of 64 lies above the 40 levels allowed below, so it is memory that must end the
    // chain. The outermost start succeeds even though the deepest one is refused.
    const dos::Error first = run(dos_name("AGAIN"));
    ::unsetenv("EXEC_PROBE_AGAIN");
    ::unsetenv("EXEC_PROBE_BUDGET");
    ASSERT_EQ(first, dos::Error::none);

    // A level writes its line after its own start has returned, so the deepest comes first in the
    // file; the map puts them in order.
    std::map<int, std::pair<unsigned, unsigned>> by_level;   // room, start
    std::istringstream lines(test_machine::read_file(levels));
    for (std::string line; std::getline(lines, line);) {
        int level = 0;
        unsigned room = 0, start = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "level=%d room=%u start=%u", &level, &room, &start), 3) << line;
        by_level[level] = {room, start};
    }
    ASSERT_FALSE(by_level.empty());
    const int deepest = by_level.rbegin()->first;
    // With 1 as the lowest key, as checked below, a size equal to the highest key means that no
    // level is missing.
    EXPECT_EQ(by_level.size(), static_cast<size_t>(deepest));   // levels 1 to the deepest, each once
    EXPECT_GE(deepest, 16);
    EXPECT_LE(deepest, 40);
    EXPECT_EQ(by_level.begin()->first, 1);
    for (const auto& [level, result] : by_level) {
        SCOPED_TRACE(level);
        const auto [room, start] = result;
        // If the deepest level is 20, levels 1 to 19 report no error and level 20 insufficient
        // memory.
        EXPECT_EQ(start, static_cast<unsigned>(level == deepest ? dos::Error::insufficient_memory : dos::Error::none));
        EXPECT_GE(room, 1136u);
        // Level 1 has no level above it to compare with, and looking up 0 would add an entry to
        // the map.
        if (level > 1) {
            EXPECT_LT(room, by_level[level - 1].first);
        }
    }
}

// The count handed down is taken when it is one DOS's memory could hold;
// anything else ends the program in one line.
TEST_F(Exec, ANestingCountHandedDownIsTakenOrRefused) {
    struct Case {
        const char* count;
        int exit_code;
    };
    // An empty count is accepted like 0, and 31 is the highest taken. Signs, letters and a
    // trailing blank are refused, not read as far as they go.
    const Case cases[] = {{"", 0}, {"0", 0}, {"30", 0}, {"31", 0}, {"32", 2}, {"99999", 2}, {"x", 2}, {"-1", 2}, {"3 ", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        pid_t pid = ::fork();
        // With a budget of 0 the probe returns before it starts anything, so an accepted count
        // ends with exit code 0. Standard error goes into the pipe for the checks below.
        if (pid == 0) {
            ::setenv(dos::host::nesting_variable, c.count, 1);
            ::setenv("EXEC_PROBE_AGAIN", "NOTHING", 1);
            ::setenv("EXEC_PROBE_BUDGET", "0", 1);
            ::dup2(channel[1], 2);
            ::execl(SUITE_PROBE_PATH, SUITE_PROBE_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(channel[1]);
        std::string error_text;
        char buffer[256];
        for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) error_text.append(buffer, static_cast<size_t>(got));
        ::close(channel[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The exit code has a meaning only if the child was not ended by a signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << error_text;
        if (c.exit_code != 0) {
            // A refusal is exactly one line, and it must name the variable at fault.
            EXPECT_EQ(std::count(error_text.begin(), error_text.end(), '\n'), 1) << error_text;
            EXPECT_NE(error_text.find(dos::host::nesting_variable), std::string::npos) << error_text;
        }
    }
}

}  // namespace
