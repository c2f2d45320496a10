// The end of a program by SIGTERM, SIGHUP or SIGINT. A program waits for its
// child as DOS does, so the signal that ends it ends its child first: the
// child gets the same signal and is waited for, so that no part of the tree
// runs on after its parent, and a state file that this process created,
// with its lock file, goes with the tree instead of staying behind in the
// temporary directory. Then the process ends by the signal, as its parent
// expects. (While a child runs, SIGINT is ignored, as Ctrl-C is by a DOS
// program waiting for its child; so it only ends a program between its
// children.)
//
// A handler reaches no object: what it needs lives in plain memory here,
// set as the process goes.
#include <limits.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/core.h"

namespace dos::core {
namespace {

volatile sig_atomic_t running_child = 0;
volatile sig_atomic_t state_owner = 0;
char owned_state[PATH_MAX];
char owned_lock[PATH_MAX];

constexpr int ending_signals[] = {SIGTERM, SIGHUP, SIGINT};

bool copy_path(const std::string& path, char (&into)[PATH_MAX]) {
    if (path.size() >= sizeof into) return false;
    path.copy(into, path.size());
    into[path.size()] = '\0';
    return true;
}

void end_with_the_tree(int signal_number) {
    const pid_t self = ::getpid();
    const pid_t child = running_child;
    if (child > 0) {
        ::kill(child, signal_number);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (state_owner == self) {
        ::unlink(owned_lock);
        ::unlink(owned_state);
    }
    ::signal(signal_number, SIG_DFL);
    // Delivered once this handler returns, with the default action.
    ::raise(signal_number);
}

}  // namespace

void end_with_the_tree_on_termination() {
    for (int signal_number : ending_signals) {
        struct sigaction current {};
        // A signal the process was told to ignore (nohup) stays ignored.
        if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction ending {};
        ending.sa_handler = end_with_the_tree;
        sigemptyset(&ending.sa_mask);
        for (int other : ending_signals) sigaddset(&ending.sa_mask, other);
        ::sigaction(signal_number, &ending, nullptr);
    }
}

void hold_back_termination(sigset_t& before) {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal_number : ending_signals) sigaddset(&ending, signal_number);
    ::sigprocmask(SIG_BLOCK, &ending, &before);
}

void termination_at_default() {
    for (int signal_number : ending_signals) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == end_with_the_tree)
            ::signal(signal_number, SIG_DFL);
    }
}

void note_running_child(pid_t child) { running_child = child; }

void note_owned_state_file(const std::string& state_path) {
    state_owner = 0;
    if (state_path.empty()) return;
    if (copy_path(state_path, owned_state) && copy_path(state_path + ".lock", owned_lock)) state_owner = ::getpid();
}

}  // namespace dos::core
