#include "live_run.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace live_run
{
namespace
{

[[noreturn]] void fail(const std::string &what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// In the child: stderr back on the caller's, the environment set, the
// program started; on failure the errno goes back through report_fd.
[[noreturn]] void start_program(const std::string &program,
                                const std::vector<std::string> &environment, int caller_stderr,
                                int report_fd)
{
    dup2(caller_stderr, STDERR_FILENO);
    for (const std::string &entry : environment) {
        const std::size_t equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    const int error = errno;
    const ssize_t unused = write(report_fd, &error, sizeof error);
    (void)unused;
    _exit(127);
}

} // namespace

capture run(const std::string &program, const std::vector<std::string> &environment)
{
    // The program's stderr stays the caller's: only stdout is the narration.
    const int caller_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    std::array<int, 2> report{};
    if (caller_stderr < 0 || pipe2(report.data(), O_CLOEXEC) != 0) {
        fail("cannot prepare to run " + program, errno);
    }
    // No output processing: the program's bytes arrive as written, LF and all.
    termios raw{};
    cfmakeraw(&raw);
    int terminal = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = forkpty(&terminal, nullptr, &raw, nullptr);
    if (pid < 0) {
        fail("cannot open a pseudo-terminal for " + program, errno);
    }
    if (pid == 0) {
        start_program(program, environment, caller_stderr, report[1]);
    }
    close(caller_stderr);
    close(report[1]);

    capture result;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = read(terminal, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // EIO once the program has closed its side
        }
        const double now =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[static_cast<std::size_t>(i)] == '\n') {
                result.arrival_ms.push_back(now);
            }
        }
        result.text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (!result.text.empty() && result.text.back() != '\n') {
        result.arrival_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    close(terminal);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_error = 0;
    const bool exec_failed = read(report[0], &exec_error, sizeof exec_error) > 0;
    close(report[0]);
    if (exec_failed) {
        fail("cannot run " + program, exec_error);
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

} // namespace live_run
