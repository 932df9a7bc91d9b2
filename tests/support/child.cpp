#include "child.hpp"

#include "loader_path.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace test_support
{
namespace
{

std::vector<std::string> merged_environment(const std::vector<std::string> &additions)
{
    std::map<std::string, std::string> entries;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        entries[entry.substr(0, entry.find('='))] = entry;
    }
    for (const auto &entry : additions) {
        entries[entry.substr(0, entry.find('='))] = entry;
    }
    std::vector<std::string> merged;
    merged.reserve(entries.size());
    for (auto &kv : entries) {
        merged.push_back(std::move(kv.second));
    }
    return merged;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    result.reserve(strings.size() + 1);
    for (auto &s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The loader splits LD_PRELOAD at colons and white space (glibc at spaces,
// musl at every isspace character) and knows no escape. A library whose path
// holds one is named instead by a descriptor of it that this process opens
// once and keeps, inheritable, for its whole life: every child, and the
// children those start (rwlock_report's program, valgrind's guest), then open
// it as their own /proc/self/fd/N, as any user and past any folder they could
// not enter, and nothing is left behind on disk.
std::string name_for_the_loader(const std::string &library)
{
    if (!rwlock_loader_would_split(library.c_str())) {
        return library;
    }
    static std::map<std::string, int> descriptors;
    auto known = descriptors.find(library);
    if (known == descriptors.end()) {
        const int fd = open(library.c_str(), O_RDONLY); // without O_CLOEXEC: children need it
        if (fd < 0) {
            fail("open " + library);
        }
        known = descriptors.emplace(library, fd).first;
        // The descriptor is kept in the map for the process's whole life, on
        // purpose: cppcheck's report of a leak here is a false one.
        // cppcheck-suppress resourceLeak
    }
    return "/proc/self/fd/" + std::to_string(known->second);
}

} // namespace

child_result run_child(const std::vector<std::string> &argv, const child_options &options)
{
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (pipe2(out_pipe.data(), O_CLOEXEC) != 0 || pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
        fail("pipe2");
    }

    std::vector<std::string> args = argv;
    std::vector<std::string> env = merged_environment(options.environment);
    std::vector<char *> arg_ptrs = pointers(args);
    std::vector<char *> env_ptrs = pointers(env);

    // A user switched to cannot be relied on to reach the program's path (a
    // checkout in a 0700 home directory, say), so the program is opened here
    // and started from that descriptor, which needs only execute permission.
    const bool switch_user = options.unprivileged_user && geteuid() == 0;
    const int program_fd = switch_user ? open(arg_ptrs[0], O_RDONLY | O_CLOEXEC) : -1;
    if (switch_user && program_fd < 0) {
        fail("open " + args[0]);
    }

    // A terminal for the child's input, which the test ends at once with the
    // end-of-file character, as a user would type it.
    int terminal = -1;
    int terminal_side = -1;
    if (options.stdin_terminal) {
        if (openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr) != 0) {
            fail("openpty");
        }
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
        fcntl(terminal_side, F_SETFD, FD_CLOEXEC);
    }
    int out_terminal = -1;
    int out_terminal_side = -1;
    if (options.stdout_terminal) {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&out_terminal, &out_terminal_side, nullptr, &raw, nullptr) != 0) {
            fail("openpty");
        }
        fcntl(out_terminal, F_SETFD, FD_CLOEXEC);
        fcntl(out_terminal_side, F_SETFD, FD_CLOEXEC);
    }

    // fork rather than posix_spawn: the limits must be set in the child alone.
    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        dup2(err_pipe[1], STDERR_FILENO);
        const int input =
            options.stdin_terminal ? terminal_side : open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(input, STDIN_FILENO);
        // stdout last: once it is closed, the next descriptor opened would take its number.
        if (options.stdout_closed) {
            close(STDOUT_FILENO);
        } else if (options.stdout_terminal) {
            dup2(out_terminal_side, STDOUT_FILENO);
        } else if (options.stdout_file) {
            const int file =
                open(options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (file < 0 || dup2(file, STDOUT_FILENO) < 0) {
                _exit(126);
            }
        } else {
            dup2(out_pipe[1], STDOUT_FILENO);
        }
        if (switch_user) {
            const uid_t user = *options.unprivileged_user;
            if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) {
                _exit(126);
            }
        }
        for (const auto &[resource, value] : options.limits) {
            const rlimit limit{value, value};
            if (setrlimit(resource, &limit) != 0) {
                _exit(126);
            }
        }
        if (!options.cpus.empty()) {
            cpu_set_t only;
            CPU_ZERO(&only);
            for (const int cpu : options.cpus) {
                CPU_SET(static_cast<std::size_t>(cpu), &only);
            }
            if (sched_setaffinity(0, sizeof only, &only) != 0) {
                _exit(126);
            }
        }
        if (switch_user) {
            fexecve(program_fd, arg_ptrs.data(), env_ptrs.data());
        } else {
            execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        }
        _exit(127);
    }
    if (program_fd >= 0) {
        close(program_fd);
    }
    if (options.stdin_terminal) {
        close(terminal_side);
        const char end_of_file = 4; // ^D
        if (write(terminal, &end_of_file, 1) != 1) {
            fail("write to the terminal");
        }
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (options.stdout_terminal) {
        // Read until the child's side is closed, which reading reports as EIO.
        close(out_terminal_side);
        close(out_pipe[0]);
        out_pipe[0] = out_terminal;
    }

    child_result result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    std::array<std::string *, 2> sinks{&result.out, &result.err};
    int open_streams = 2;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            fail("poll");
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> buffer{};
            const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (const auto &fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    if (terminal >= 0) {
        close(terminal);
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string preload(const std::vector<std::string> &libraries)
{
    std::string entry = "LD_PRELOAD=";
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        entry += (i == 0 ? "" : ":") + name_for_the_loader(libraries[i]);
    }
    return entry;
}

std::string describe_end(const child_result &result)
{
    if (result.timed_out) {
        return "timed out";
    }
    if (result.signal != 0) {
        return "signal " + std::to_string(result.signal);
    }
    return "exit " + std::to_string(result.exit_status);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace test_support
