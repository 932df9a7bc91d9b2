#include "live_run.hpp"

#include "narration.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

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

// The steps of the child's start, each reported with its errno when it fails.
enum class start_step : int { exec, timer_slack, cpus };

struct start_report {
    start_step step;
    int error;
};

std::string start_failure_text(const start_report &report, const std::string &program_shown)
{
    const char *what = report.step == start_step::timer_slack ? "cannot set the timer slack of "
                       : report.step == start_step::cpus      ? "cannot set the CPUs of "
                                                              : "cannot run ";
    return what + program_shown + ": " + std::strerror(report.error);
}

// The CPU mask for sched_setaffinity, made before the fork: the child
// allocates nothing more than it must.
struct cpu_mask {
    explicit cpu_mask(const std::vector<int> &cpus)
    {
        if (cpus.empty()) {
            return;
        }
        const int count = *std::max_element(cpus.begin(), cpus.end()) + 1;
        set = CPU_ALLOC(count);
        if (set == nullptr) {
            throw std::bad_alloc();
        }
        size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set);
        for (const int cpu : cpus) {
            CPU_SET_S(static_cast<std::size_t>(cpu), size, set);
        }
    }
    ~cpu_mask() { CPU_FREE(set); }
    cpu_mask(const cpu_mask &) = delete;
    cpu_mask &operator=(const cpu_mask &) = delete;

    cpu_set_t *set = nullptr;
    std::size_t size = 0;
};

[[noreturn]] void report_start_failure(int report_fd, start_step step)
{
    const start_report report{step, errno};
    const ssize_t unused = write(report_fd, &report, sizeof report);
    (void)unused;
    _exit(127);
}

// In the child: stderr back on the caller's, the announcement pipe kept open
// across exec, the timer slack and the CPUs set, the environment set, the
// program started; on failure the step and its errno go back through
// report_fd.
[[noreturn]] void start_program(const std::string &program,
                                const std::vector<std::string> &environment,
                                const process_setup &setup, const cpu_mask &cpus, int caller_stderr,
                                int announce_fd, int report_fd)
{
    dup2(caller_stderr, STDERR_FILENO);
    if (announce_fd >= 0) {
        fcntl(announce_fd, F_SETFD, 0);
    }
    if (setup.timer_slack_ns && prctl(PR_SET_TIMERSLACK, *setup.timer_slack_ns, 0, 0, 0) != 0) {
        report_start_failure(report_fd, start_step::timer_slack);
    }
    if (cpus.set != nullptr && sched_setaffinity(0, cpus.size, cpus.set) != 0) {
        report_start_failure(report_fd, start_step::cpus);
    }
    for (const std::string &entry : environment) {
        const std::size_t equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    report_start_failure(report_fd, start_step::exec);
}

} // namespace

program_run::program_run(const std::string &program, const std::vector<std::string> &environment,
                         const std::optional<std::string> &announce_variable,
                         const process_setup &setup)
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
    const cpu_mask cpus(setup.cpus);
    start_ms_ = now_ms();
    pid_ = forkpty(&terminal_, nullptr, &raw, nullptr);
    if (pid_ < 0) {
        fail("cannot open a pseudo-terminal for " + program_shown_, errno);
    }
    if (pid_ == 0) {
        start_program(program, child_environment, setup, cpus, caller_stderr, announce[1],
                      exec_report[1]);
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

// The report pipe closes at the child's exec, or brings what failed first.
void program_run::await_exec()
{
    if (exec_report_fd_ < 0) {
        return;
    }
    start_report report{};
    ssize_t n = 0;
    while ((n = read(exec_report_fd_, &report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof report)) {
        start_failure_ = start_failure_text(report, program_shown_);
    }
    close(exec_report_fd_);
    exec_report_fd_ = -1;
}

unsigned long program_run::timer_slack_ns()
{
    await_exec();
    if (start_failure_) {
        throw std::runtime_error(*start_failure_);
    }
    const std::string path = "/proc/" + std::to_string(pid_) + "/timerslack_ns";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::array<char, 32> text{};
    // The permission is checked at the read, not at the open.
    const ssize_t n = fd < 0 ? -1 : read(fd, text.data(), text.size() - 1);
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (n <= 0) {
        throw std::system_error(n == 0 ? EIO : error, std::generic_category(),
                                "cannot read " + path);
    }
    return std::strtoul(text.data(), nullptr, 10);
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
    await_exec();
    if (start_failure_) {
        throw std::runtime_error(*start_failure_);
    }
    return *end_;
}

} // namespace live_run
