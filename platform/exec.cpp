// DOS's load and execute on the host: a child program is a host process,
// started directly (never through a shell) and waited for.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core.h"
#include "platform/dos_rules.h"
#include "platform/host.h"
#include "platform/machine.h"

extern char** environ;

namespace dos {
namespace {

// The termination word of the last child; DOS keeps it until the next one
// ends, so a start that fails leaves it as it was.
uint16_t last_termination_word = 0;

constexpr uint16_t ended_by_break = 1 << 8;
constexpr uint16_t ended_by_signal = 2 << 8;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool ends_with_program_extension(std::string_view name) {
    if (name.size() < 4 || name[name.size() - 4] != '.') return false;
    std::string_view extension = name.substr(name.size() - 3);
    return equal_ignoring_case(extension, "COM") || equal_ignoring_case(extension, "EXE");
}

// The host file a DOS name leads to, when it is a regular file this
// process may execute.
Result<std::string> runnable_file(std::string_view dos_name, core::Listings& listings) {
    Result<core::ResolvedName> found = core::resolve_name(dos_name, &listings);
    if (!found.ok()) return {{}, found.error};
    if (!found.value.exists) return {{}, Error::file_not_found};
    const std::string& path = found.value.host_path;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {{}, host::error_from_errno(errno)};
    if (!S_ISREG(status.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        return {{}, Error::access_denied};
    }
    return {path, Error::none};
}

// The listings of the program search under way, if one is.
std::optional<core::Listings> search_listings;

// "X.COM" and "X.EXE" are also met by a host executable "X": host programs
// carry no extension. When neither can run, the name as given tells why,
// unless only the bare host file exists. Both names lie in one directory,
// which is listed once.
Result<std::string> program_file(std::string_view dos_name) {
    core::Listings own;
    core::Listings& listings = search_listings ? *search_listings : own;
    Result<std::string> named = runnable_file(dos_name, listings);
    if (named.ok() || !ends_with_program_extension(dos_name)) return named;
    Result<std::string> bare = runnable_file(dos_name.substr(0, dos_name.size() - 4), listings);
    if (bare.ok() || bare.error == Error::access_denied) return bare;
    return named;
}

// The tail's characters as the length byte counts them. A tail that DOS
// could not hold, or one with a NUL that the child's copy would cut, is
// refused rather than shortened.
Result<std::string_view> tail_text(const CommandTail* tail) {
    if (tail == nullptr) return {{}, Error::none};
    if (tail->length > max_tail) return {{}, Error::invalid_data};
    std::string_view text(tail->text, tail->length);
    if (text.find('\0') != std::string_view::npos) return {{}, Error::invalid_data};
    return {text, Error::none};
}

// The host arguments of a tail: blanks separate words, double quotes group
// blanks into a word and are themselves removed.
std::vector<std::string> tail_words(std::string_view tail) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (char c : tail) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (is_blank(c) && !quoted) {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

std::string fcbs_as_hex(const Fcb& first, const Fcb& second) {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char bytes[2 * sizeof(Fcb)];
    std::memcpy(bytes, &first, sizeof(Fcb));
    std::memcpy(bytes + sizeof(Fcb), &second, sizeof(Fcb));
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

bool is_tail_variable(std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    return name == host::tail_variable || name == host::tail_pid_variable ||
           name == host::fcbs_variable || name == host::nesting_variable;
}

// Everything the child needs. The child's environment is the host
// environment itself, not the caller's DOS reading of it, so that host
// programs keep a working PATH; a program of the suite finds its exact tail
// and FCBs beside it, addressed to its parent's pid. Every child, a host
// program too, learns how deep in the tree it runs.
class Launch {
public:
    Launch(std::string program, std::string directory, std::string_view tail,
           const Fcb& fcb1, const Fcb& fcb2)
        : directory_(std::move(directory)) {
        arguments_.push_back(std::move(program));
        for (std::string& word : tail_words(tail)) arguments_.push_back(std::move(word));
        // The host's own entries are passed as they stand: nothing changes
        // the environment between here and the start.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!is_tail_variable(*entry)) envp_.push_back(*entry);
        }
        handed_.push_back(std::string(host::tail_variable) + "=" + std::string(tail));
        handed_.push_back(std::string(host::fcbs_variable) + "=" + fcbs_as_hex(fcb1, fcb2));
        handed_.push_back(std::string(host::tail_pid_variable) + "=" + std::to_string(::getpid()));
        handed_.push_back(std::string(host::nesting_variable) + "=" + std::to_string(core::nesting_depth() + 1));
        // The pointers are taken last: the texts no longer move.
        for (std::string& argument : arguments_) argv_.push_back(argument.data());
        argv_.push_back(nullptr);
        for (std::string& entry : handed_) envp_.push_back(entry.data());
        envp_.push_back(nullptr);
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    // Starts the child in the directory, with Ctrl-C at its default action;
    // the errno of a start that failed, or 0. With vfork the child borrows
    // the parent's memory, so nothing is copied, and the parent sleeps until
    // the child runs the program or gives up. The child only makes system
    // calls (the machine's handlers are at their default in it before any
    // signal can reach it) and leaves the reason of a failed start in
    // start_errno_, which they share.
    // SIGTERM and SIGHUP are held back until the parent has noted the
    // child's pid, so that the end of the parent by them always reaches it.
    int spawn(pid_t& pid) {
        start_errno_ = 0;
        sigset_t before;
        core::hold_back_termination(before);
        pid = ::vfork();
        if (pid == 0) {
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            sigemptyset(&default_action.sa_mask);
            ::sigaction(SIGINT, &default_action, nullptr);
            core::termination_at_default();
            ::sigprocmask(SIG_SETMASK, &before, nullptr);
            if (::chdir(directory_.c_str()) == 0) ::execve(argv_[0], argv_.data(), envp_.data());
            start_errno_ = errno;
            ::_exit(127);
        }
        const int spawn_errno = errno;
        if (pid > 0 && start_errno_ == 0) core::note_running_child(pid);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        if (pid < 0) return spawn_errno;
        return start_errno_;
    }

private:
    std::string directory_;
    std::vector<std::string> arguments_;
    std::vector<std::string> handed_;   // the variables added for the child
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    volatile int start_errno_ = 0;
};

uint16_t termination_word_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return WTERMSIG(wait_status) == SIGINT ? ended_by_break : ended_by_signal;
    }
    return static_cast<uint16_t>(WEXITSTATUS(wait_status));
}

// The wait status of a child that has ended; a wait that a signal breaks
// into is made again.
int reaped(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The child's end is awaited without reaping it, so that its pid names no
// other process while the handler of an ending signal may still send to it;
// it is reaped once it is no longer noted as the running child.
Result<int> wait_for(pid_t pid) {
    siginfo_t ended {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        core::note_running_child(0);
        return {0, host::error_from_errno(error)};
    }
    sigset_t before;
    core::hold_back_termination(before);
    core::note_running_child(0);
    const int status = reaped(pid);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    core::forget_known_state();
    if (search_listings) search_listings.emplace();
    return {status, Error::none};
}

// While the child runs, the parent ignores Ctrl-C as a DOS program waiting
// for its child does: the key ends the child, and the parent goes on.
Error run_and_wait(Launch& launch) {
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &saved);
    pid_t pid = 0;
    int start_errno = launch.spawn(pid);
    // A child that could not run its program has ended, never noted as
    // the running child: it is reaped at once.
    if (start_errno != 0 && pid > 0) (void)reaped(pid);
    Result<int> status = start_errno != 0 ? Result<int>{} : wait_for(pid);
    ::sigaction(SIGINT, &saved, nullptr);

    if (start_errno != 0) return host::error_from_errno(start_errno);
    if (!status.ok()) return status.error;
    last_termination_word = termination_word_of(status.value);
    return Error::none;
}

}  // namespace

Error exec(std::string_view program, const ExecParams& params) {
    Result<std::string> file = program_file(program);
    if (!file.ok()) return file.error;
    if (!core::room_for_child()) return Error::insufficient_memory;
    Result<std::string> directory = host::current_host_directory();
    if (!directory.ok()) return directory.error;
    Result<std::string_view> tail = tail_text(params.tail);
    if (!tail.ok()) return tail.error;
    const Fcb blank_fcb{};
    Launch launch(std::move(file.value), std::move(directory.value), tail.value,
                  params.fcb1 != nullptr ? *params.fcb1 : blank_fcb,
                  params.fcb2 != nullptr ? *params.fcb2 : blank_fcb);
    host::flush_screen();
    core::write_out_state();
    return run_and_wait(launch);
}

ProgramSearch::ProgramSearch() {
    search_listings.emplace();
}

ProgramSearch::~ProgramSearch() {
    search_listings.reset();
}

uint16_t termination_word() {
    return last_termination_word;
}

}  // namespace dos
