#include "signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace signals
{
namespace
{

constexpr std::array<int, 3> terminations{SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t caught_termination = 0;
int termination_pipe[2] = {-1, -1};
int child_pipe[2] = {-1, -1};

void wake(int fd)
{
    const int saved = errno;
    const char byte = 1;
    const ssize_t unused = write(fd, &byte, 1);
    (void)unused;
    errno = saved;
}

void on_termination(int sig)
{
    caught_termination = sig;
    wake(termination_pipe[1]);
}

void on_child(int /*sig*/)
{
    wake(child_pipe[1]);
}

void handle(int sig, void (*handler)(int))
{
    struct sigaction action {
    };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking call returns to look at the pipe
    sigaction(sig, &action, nullptr);
}

} // namespace

void install()
{
    if (pipe2(termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pipe2(child_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::abort();
    }
    sigset_t taken;
    sigemptyset(&taken);
    for (const int sig : terminations) {
        // A signal the caller chose to ignore (nohup's HUP) stays ignored.
        struct sigaction current {
        };
        sigaction(sig, nullptr, &current);
        if (current.sa_handler != SIG_IGN) {
            handle(sig, on_termination);
        }
        sigaddset(&taken, sig);
    }
    handle(SIGCHLD, on_child);
    sigaddset(&taken, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &taken, nullptr);
    // A picture beyond the file size limit is a write error, not the end.
    signal(SIGXFSZ, SIG_IGN);
}

void install_afresh()
{
    for (int *fd : {&termination_pipe[0], &termination_pipe[1], &child_pipe[0], &child_pipe[1]}) {
        close(*fd);
        *fd = -1;
    }
    caught_termination = 0;
    install();
}

int termination_fd()
{
    return termination_pipe[0];
}

int termination()
{
    return caught_termination;
}

int child_fd()
{
    return child_pipe[0];
}

void drain_child_fd()
{
    std::array<char, 64> bytes{};
    while (read(child_pipe[0], bytes.data(), bytes.size()) > 0) {
    }
}

void reset_for_child()
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGXFSZ, SIGPIPE}) {
        signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void die_of(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // Should the signal still not end the tool, it ends as a shell would
    // report it. cppcheck takes raise() for a function that never returns,
    // which it is not: a false report.
    // cppcheck-suppress unreachableCode
    std::_Exit(128 + sig);
}

} // namespace signals
