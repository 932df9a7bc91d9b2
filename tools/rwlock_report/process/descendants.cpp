#include "descendants.hpp"
#include "processes.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace descendants
{
namespace
{

struct child {
    pid_t pid;
    bool zombie;
    // Already on its way out by a signal it cannot escape: SIGKILL, or the
    // SIGHUP that the program's end as its terminal's session leader sent
    // its process group, where that is neither blocked, ignored nor caught.
    bool ending;
};

// How far a child is from its end, from its /proc/PID/status text.
child child_of(pid_t pid, const char *status)
{
    const char *state = std::strstr(status, "\nState:\t");
    const auto bit = [](int sig) { return 1ULL << (sig - 1); };
    using processes::status_field;
    const unsigned long long pending =
        status_field(status, "\nSigPnd:\t", 16) | status_field(status, "\nShdPnd:\t", 16);
    const unsigned long long kept_from_default = status_field(status, "\nSigBlk:\t", 16) |
                                                 status_field(status, "\nSigIgn:\t", 16) |
                                                 status_field(status, "\nSigCgt:\t", 16);
    return {pid, state != nullptr && (state[8] == 'Z' || state[8] == 'X'),
            (pending & bit(SIGKILL)) != 0 || (pending & ~kept_from_default & bit(SIGHUP)) != 0};
}

// This process's children, as /proc lists them; false when /proc cannot be read.
bool children(std::vector<child> &found)
{
    found.clear();
    const auto self = static_cast<unsigned long long>(getpid());
    return processes::each([&](pid_t pid, const char *status) {
        if (processes::status_field(status, "\nPPid:\t", 10) == self) {
            found.push_back(child_of(pid, status));
        }
    });
}

// The kernel's own word on whether this process has a child, whatever /proc
// showed a moment before.
bool has_children()
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void reap(pid_t pid)
{
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

void hold()
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        throw std::runtime_error(
            std::string("cannot hold the run's processes: prctl(PR_SET_CHILD_SUBREAPER) failed: ") +
            std::strerror(errno));
    }
}

int kill_all() noexcept
{
    int killed = 0;
    std::vector<pid_t> unkillable;
    std::vector<child> found;
    // A child the kernel has and /proc does not show yet is looked for a
    // few times; one that /proc never shows (another user's, hidden by
    // hidepid) is beyond reach.
    int unseen_rounds = 0;
    // Each round takes the children there are; the ones those leave become
    // children in turn, and the next round takes them.
    while (has_children()) {
        if (!children(found)) {
            return killed;
        }
        if (found.empty()) {
            if (++unseen_rounds == 100) {
                return killed;
            }
            usleep(1000);
            continue;
        }
        std::vector<pid_t> dying;
        for (const child &c : found) {
            if (c.zombie) {
                dying.push_back(c.pid);
            } else if (std::find(unkillable.begin(), unkillable.end(), c.pid) != unkillable.end()) {
                continue;
            } else if (kill(c.pid, SIGKILL) == 0) {
                killed += c.ending ? 0 : 1;
                dying.push_back(c.pid);
            } else {
                unkillable.push_back(c.pid);
            }
        }
        if (dying.empty()) {
            return killed; // only children it may not kill are left
        }
        for (const pid_t pid : dying) {
            reap(pid);
        }
    }
    return killed;
}

} // namespace descendants
