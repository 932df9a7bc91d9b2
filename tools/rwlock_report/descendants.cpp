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
};

// The parent and state of a process, from /proc/PID/stat: after the name in
// parentheses (which may hold any byte, a ')' too), " STATE PPID ...".
bool read_stat(const char *pid_text, pid_t &parent, char &state)
{
    const std::string path = std::string("/proc/") + pid_text + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::array<char, 1024> text{};
    const ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    const char *name_end = std::strrchr(text.data(), ')');
    if (name_end == nullptr || name_end[1] != ' ' || name_end[2] == '\0') {
        return false;
    }
    state = name_end[2];
    char *end = nullptr;
    parent = static_cast<pid_t>(std::strtol(name_end + 3, &end, 10));
    return end != name_end + 3;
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
        char state = 0;
        if (read_stat(name.c_str(), parent, state) && parent == self) {
            found.push_back({static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)),
                             state == 'Z' || state == 'X'});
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
                ++killed;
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
