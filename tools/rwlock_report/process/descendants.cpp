#include "descendants.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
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

// The value of a "Field:\tvalue" line of /proc/PID/status, in the given base.
unsigned long long status_field(const char *status, const char *field, int base)
{
    const char *line = std::strstr(status, field);
    return line == nullptr ? 0 : std::strtoull(line + std::strlen(field), nullptr, base);
}

// The parent of a process and how far it is from its end, from
// /proc/PID/status, whose Name line cannot break a line (the kernel escapes
// it).
bool read_status(const char *pid_text, pid_t &parent, child &c)
{
    const std::string path = std::string("/proc/") + pid_text + "/status";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::array<char, 8192> text{};
    const ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    const char *state = n > 0 ? std::strstr(text.data(), "\nState:\t") : nullptr;
    const char *ppid = n > 0 ? std::strstr(text.data(), "\nPPid:\t") : nullptr;
    if (state == nullptr || ppid == nullptr) {
        return false;
    }
    parent = static_cast<pid_t>(std::strtol(ppid + 7, nullptr, 10));
    c.zombie = state[8] == 'Z' || state[8] == 'X';
    const auto bit = [](int sig) { return 1ULL << (sig - 1); };
    const unsigned long long pending =
        status_field(text.data(), "\nSigPnd:\t", 16) | status_field(text.data(), "\nShdPnd:\t", 16);
    const unsigned long long kept_from_default = status_field(text.data(), "\nSigBlk:\t", 16) |
                                                 status_field(text.data(), "\nSigIgn:\t", 16) |
                                                 status_field(text.data(), "\nSigCgt:\t", 16);
    c.ending = (pending & bit(SIGKILL)) != 0 || (pending & ~kept_from_default & bit(SIGHUP)) != 0;
    return true;
}

// This process's children, as /proc lists them; false when /proc cannot be read.
bool children(std::vector<child> &found)
{
    found.clear();
    std::error_code error;
    std::filesystem::directory_iterator entry("/proc", error);
    const pid_t self = getpid();
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name[0] < '1' || name[0] > '9') {
            continue;
        }
        pid_t parent = 0;
        child c{static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)), false, false};
        if (read_status(name.c_str(), parent, c) && parent == self) {
            found.push_back(c);
        }
    }
    return !error;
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
