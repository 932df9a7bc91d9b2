#include "live_run.hpp"

#include "narration.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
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

// An announcement is one short line; more is not read.
constexpr std::size_t longest_announcement = 256;

[[noreturn]] void fail(const std::string &what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

double now_ms()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// In the child: stderr back on the caller's, the announcement pipe kept open
// across exec, the environment set, the program started; on failure the
// errno goes back through report_fd.
[[noreturn]] void start_program(const std::string &program,
                                const std::vector<std::string> &environment, int caller_stderr,
                                int announce_fd, int report_fd)
{
    dup2(caller_stderr, STDERR_FILENO);
    if (announce_fd >= 0) {
        fcntl(announce_fd, F_SETFD, 0);
    }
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

program_run::program_run(const std::string &program, const std::vector<std::string> &environment,
                         const std::optional<std::string> &announce_variable)
    : program_shown_(narration::printable(program))
{
    // The program's stderr stays the caller's: only stdout is the narration.
    const int caller_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    std::array<int, 2> exec_report{-1, -1};
    std::array<int, 2> announce{-1, -1};
    if (caller_stderr < 0 || pipe2(exec_report.data(), O_CLOEXEC) != 0 ||
        (announce_variable && pipe2(announce.data(), O_CLOEXEC) != 0)) {
        fail("cannot prepare to run " + program_shown_, errno);
    }
    std::vector<std::string> child_environment = environment;
    if (announce_variable) {
        child_environment.push_back(*announce_variable + "=" + std::to_string(announce[1]));
    }
    // No output processing: the program's bytes arrive as written, LF and all.
    termios raw{};
    cfmakeraw(&raw);
    start_ms_ = now_ms();
    pid_ = forkpty(&terminal_, nullptr, &raw, nullptr);
    if (pid_ < 0) {
        fail("cannot open a pseudo-terminal for " + program_shown_, errno);
    }
    if (pid_ == 0) {
        start_program(program, child_environment, caller_stderr, announce[1], exec_report[1]);
    }
    close(caller_stderr);
    close(exec_report[1]);
    exec_report_fd_ = exec_report[0];
    if (announce_variable) {
        close(announce[1]);
        announce_fd_ = announce[0];
    }
}

program_run::~program_run()
{
    if (!end_) {
        stop();
        try {
            wait();
        } catch (const std::runtime_error &) {
            // Its exec failed: nothing is left to wait for.
        }
    }
    for (const int fd : {terminal_, announce_fd_, exec_report_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

double program_run::elapsed_ms() const
{
    return now_ms() - start_ms_;
}

void program_run::read_announcement()
{
    std::array<char, longest_announcement> buffer{};
    const ssize_t n = read(announce_fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
        return;
    }
    if (n <= 0 || announcement_.size() >= longest_announcement) {
        close(announce_fd_);
        announce_fd_ = -1;
        return;
    }
    announcement_.append(buffer.data(), static_cast<std::size_t>(n));
}

std::optional<output> program_run::next()
{
    while (terminal_ >= 0) {
        std::array<pollfd, 2> fds{pollfd{terminal_, POLLIN, 0}, pollfd{announce_fd_, POLLIN, 0}};
        if (poll(fds.data(), announce_fd_ >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot wait for " + program_shown_ + "'s output", errno);
        }
        // What the program announced came before what it wrote: take it first.
        if (announce_fd_ >= 0 && fds[1].revents != 0) {
            read_announcement();
            continue;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t n = read(terminal_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // EIO once the program has closed its side.
            close(terminal_);
            terminal_ = -1;
            break;
        }
        return output{std::string(buffer.data(), static_cast<std::size_t>(n)), elapsed_ms()};
    }
    return std::nullopt;
}

void program_run::stop()
{
    if (pid_ > 0 && !end_) {
        kill(pid_, SIGKILL);
    }
}

end program_run::wait()
{
    if (end_) {
        return *end_;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    end_ = end{};
    if (WIFEXITED(status)) {
        end_->exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end_->signal = WTERMSIG(status);
    }
    while (announce_fd_ >= 0) {
        read_announcement();
    }
    int exec_error = 0;
    const bool exec_failed = read(exec_report_fd_, &exec_error, sizeof exec_error) > 0;
    if (exec_failed) {
        fail("cannot run " + program_shown_, exec_error);
    }
    return *end_;
}

} // namespace live_run
