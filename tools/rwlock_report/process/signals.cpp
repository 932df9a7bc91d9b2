#include "signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace signals
{
namespace
{

constexpr std::array<int, 4> terminations{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t caught_termination = 0;
int termination_pipe[2] = {-1, -1};
int child_pipe[2] = {-1, -1};
int continued_pipe[2] = {-1, -1};

// Milliseconds of CLOCK_MONOTONIC, whole, as the handler can take them.
static_assert(std::atomic<long long>::is_always_lock_free, "the handler reads these");
std::atomic<long long> awake_ms{0};
constexpr long long no_stop = -1;
std::atomic<long long> stop_from_ms{no_stop};
std::atomic<long long> stop_to_ms{no_stop};

long long clock_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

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

// Runs as the tool goes on: the stop began after the last stamp of its
// waits. Two stops before the run looks are one from the first's start.
void on_continue(int /*sig*/)
{
    long long unset = no_stop;
    stop_from_ms.compare_exchange_strong(unset, awake_ms.load());
    stop_to_ms.store(clock_ms());
    wake(continued_pipe[1]);
}

// No SA_RESTART for most: a blocking call returns to look at the pipe. A
// SIGCONT, which comes to a tool that goes on with its work, must not fail a
// write to standard output; poll() returns all the same.
void handle(int sig, void (*handler)(int), int flags = 0)
{
    struct sigaction action {
    };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

void drain(int fd)
{
    std::array<char, 64> bytes{};
    while (read(fd, bytes.data(), bytes.size()) > 0) {
    }
}

} // namespace

void install()
{
    for (int *const ends : {termination_pipe, child_pipe, continued_pipe}) {
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            const int error = errno;
            for (int *const made : {termination_pipe, child_pipe, continued_pipe}) {
                for (int i = 0; i < 2; ++i) {
                    if (made[i] >= 0) {
                        close(made[i]);
                        made[i] = -1;
                    }
                }
            }
            throw std::runtime_error(std::string("cannot watch for signals: pipe2() failed: ") +
                                     std::strerror(error));
        }
    }
    note_awake();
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
    handle(SIGCONT, on_continue, SA_RESTART);
    sigaddset(&taken, SIGCONT);
    sigprocmask(SIG_UNBLOCK, &taken, nullptr);
    // A picture beyond the file size limit is a write error, not the end.
    signal(SIGXFSZ, SIG_IGN);
}

void install_afresh()
{
    for (int *const ends : {termination_pipe, child_pipe, continued_pipe}) {
        for (int i = 0; i < 2; ++i) {
            close(ends[i]);
            ends[i] = -1;
        }
    }
    caught_termination = 0;
    stop_from_ms.store(no_stop);
    stop_to_ms.store(no_stop);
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
    drain(child_pipe[0]);
}

double monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

void note_awake()
{
    awake_ms.store(clock_ms());
}

int continued_fd()
{
    return continued_pipe[0];
}

std::optional<suspension> take_suspension()
{
    drain(continued_pipe[0]);
    const long long to = stop_to_ms.exchange(no_stop);
    const long long from = stop_from_ms.exchange(no_stop);
    if (from == no_stop || to == no_stop ||
        static_cast<double>(to - from) < 2 * awake_interval_ms) {
        return std::nullopt;
    }
    return suspension{static_cast<double>(from), static_cast<double>(to)};
}

void reset_for_child()
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGCONT, SIGXFSZ, SIGPIPE}) {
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
