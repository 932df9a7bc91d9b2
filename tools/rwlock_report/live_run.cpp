#include "live_run.hpp"

#include "loader_path.h"

#include "narration.hpp"
#include "signals.hpp"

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
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

namespace live_run
{
namespace
{

// After the program has exited, what it left in the terminal and the
// channels is read for this long at most: a process that escaped its group
// may hold them open for ever.
constexpr double read_after_exit_ms = 1000;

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

// The LD_PRELOAD entry for the libraries, then the caller's own. A library
// whose path the loader would split is opened and named by its descriptor.
std::string preload_entry(const std::vector<std::string> &libraries)
{
    std::string entry;
    for (const std::string &library : libraries) {
        std::string form = library;
        if (rwlock_loader_would_split(library.c_str())) {
            const int fd = open(library.c_str(), O_RDONLY); // kept across exec
            form = fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : library;
        }
        entry += (entry.empty() ? "" : ":") + form;
    }
    const char *callers = std::getenv("LD_PRELOAD");
    if (callers != nullptr && *callers != '\0') {
        entry += (entry.empty() ? "" : ":") + std::string(callers);
    }
    return entry;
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

// In the child: stderr back on the caller's, the channels kept open across
// exec, the timer slack and the CPUs set, the environment set, the program
// started; on failure the step and its errno go back through report_fd.
[[noreturn]] void start_program(const setup &s, const cpu_mask &cpus, int caller_stderr,
                                const std::vector<int> &channel_ends, int report_fd)
{
    signals::reset_for_child();
    dup2(caller_stderr, STDERR_FILENO);
    for (std::size_t i = 0; i < channel_ends.size(); ++i) {
        fcntl(channel_ends[i], F_SETFD, 0);
        setenv(s.channels[i].c_str(), std::to_string(channel_ends[i]).c_str(), 1);
    }
    for (const std::string &entry : s.environment) {
        const std::size_t equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    if (!s.preload.empty()) {
        setenv("LD_PRELOAD", preload_entry(s.preload).c_str(), 1);
    }
    if (s.process.timer_slack_ns &&
        prctl(PR_SET_TIMERSLACK, *s.process.timer_slack_ns, 0, 0, 0) != 0) {
        report_start_failure(report_fd, start_step::timer_slack);
    }
    if (cpus.set != nullptr && sched_setaffinity(0, cpus.size, cpus.set) != 0) {
        report_start_failure(report_fd, start_step::cpus);
    }
    execl(s.program.c_str(), s.program.c_str(), static_cast<char *>(nullptr));
    report_start_failure(report_fd, start_step::exec);
}

void close_fd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

} // namespace

program_run::program_run(const setup &s) : program_shown_(narration::printable(s.program))
{
    // The program's stderr stays the caller's: only stdout is the narration.
    const int caller_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    std::array<int, 2> exec_report{-1, -1};
    if (caller_stderr < 0 || pipe2(exec_report.data(), O_CLOEXEC) != 0) {
        fail("cannot prepare to run " + program_shown_, errno);
    }
    std::vector<int> channel_ends;
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
        std::array<int, 2> ends{-1, -1};
        if (pipe2(ends.data(), O_CLOEXEC) != 0) {
            fail("cannot prepare to run " + program_shown_, errno);
        }
        channel_fds_.push_back(ends[0]);
        channel_ends.push_back(ends[1]);
    }
    // No output processing: the program's bytes arrive as written, LF and all.
    termios raw{};
    cfmakeraw(&raw);
    const cpu_mask cpus(s.process.cpus);
    start_ms_ = now_ms();
    last_output_ms_ = start_ms_;
    // forkpty makes the child a session leader: its process group is its own.
    pid_ = forkpty(&terminal_, nullptr, &raw, nullptr);
    if (pid_ < 0) {
        fail("cannot open a pseudo-terminal for " + program_shown_, errno);
    }
    if (pid_ == 0) {
        start_program(s, cpus, caller_stderr, channel_ends, exec_report[1]);
    }
    close(caller_stderr);
    close(exec_report[1]);
    for (const int end : channel_ends) {
        close(end);
    }
    exec_report_fd_ = exec_report[0];
}

program_run::~program_run()
{
    if (!end_) {
        stop();
        try {
            wait();
        } catch (const std::runtime_error &) {
            // Its exec failed, or it is gone: nothing is left to wait for.
        }
    }
    close_fd(terminal_);
    close_fd(exec_report_fd_);
    for (int &fd : channel_fds_) {
        close_fd(fd);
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
    close_fd(exec_report_fd_);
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

// The program stays a zombie until wait() reaps it, so its process group's
// number cannot have been taken by anyone else.
void program_run::kill_group()
{
    if (pid_ > 0 && !end_) {
        kill(-pid_, SIGKILL);
    }
}

void program_run::note_exit()
{
    if (exited_ms_) {
        return;
    }
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
        exited_ms_ = now_ms();
        // Whatever the program left running goes with it.
        kill_group();
    }
}

void program_run::stop()
{
    stopped_ = true;
    kill_group();
}

event program_run::next(double quiet_ms)
{
    for (;;) {
        note_exit();
        const bool any_channel =
            std::any_of(channel_fds_.begin(), channel_fds_.end(), [](int fd) { return fd >= 0; });
        if (exited_ms_ && (now_ms() - *exited_ms_ > read_after_exit_ms)) {
            close_fd(terminal_);
            for (int &fd : channel_fds_) {
                close_fd(fd);
            }
        }
        if (exited_ms_ && terminal_ < 0 && !any_channel) {
            return event{event::ended, "", 0, elapsed_ms()};
        }
        std::vector<pollfd> fds{{signals::termination_fd(), POLLIN, 0},
                                {signals::child_fd(), POLLIN, 0},
                                {terminal_, POLLIN, 0}};
        for (const int fd : channel_fds_) {
            fds.push_back({fd, POLLIN, 0});
        }
        const double deadline =
            exited_ms_ ? *exited_ms_ + read_after_exit_ms : last_output_ms_ + quiet_ms;
        const double left = std::max(0.0, deadline - now_ms());
        // Waking a little past the deadline, never before it.
        const int timeout = static_cast<int>(std::min(std::ceil(left), 60000.0)) + 1;
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            fail("cannot wait for " + program_shown_ + "'s output", errno);
        }
        if (signals::termination() != 0) {
            return event{event::interrupted, "", 0, elapsed_ms()};
        }
        if (ready <= 0) {
            if (!exited_ms_ && !stopped_ && now_ms() >= deadline) {
                last_output_ms_ = now_ms(); // the next quiet is counted afresh
                return event{event::quiet, "", 0, elapsed_ms()};
            }
            continue;
        }
        if (fds[1].revents != 0) {
            signals::drain_child_fd();
            continue;
        }
        // What a library announced came before what the program wrote: take it first.
        for (std::size_t i = 0; i < channel_fds_.size(); ++i) {
            if (fds[3 + i].revents == 0) {
                continue;
            }
            std::array<char, 4096> buffer{};
            const ssize_t n = read(channel_fds_[i], buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                break;
            }
            if (n <= 0) {
                close_fd(channel_fds_[i]);
                break;
            }
            return event{event::channel_bytes,
                         std::string(buffer.data(), static_cast<std::size_t>(n)), i, elapsed_ms()};
        }
        if (terminal_ >= 0 && fds[2].revents != 0) {
            std::array<char, 4096> buffer{};
            const ssize_t n = read(terminal_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // EIO once every process has closed its side.
                close_fd(terminal_);
                continue;
            }
            last_output_ms_ = now_ms();
            return event{event::output, std::string(buffer.data(), static_cast<std::size_t>(n)), 0,
                         elapsed_ms()};
        }
    }
}

end program_run::wait()
{
    if (end_) {
        return *end_;
    }
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped < 0) {
        const int error = errno;
        end_ = end{};
        fail("cannot wait for " + program_shown_, error);
    }
    end_ = end{};
    end_->stopped = stopped_;
    if (WIFEXITED(status)) {
        end_->exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end_->signal = WTERMSIG(status);
    }
    await_exec();
    if (start_failure_) {
        throw std::runtime_error(*start_failure_);
    }
    return *end_;
}

} // namespace live_run
