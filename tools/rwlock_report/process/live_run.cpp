#include "live_run.hpp"

#include "loader_path.h"

#include "descendants.hpp"
#include "printable.hpp"
#include "signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace live_run
{
namespace
{

// After the program has exited, what it left in the terminal and the
// channels is read for this long at most: the processes it left are killed
// at its exit, but one that may not be killed can hold them open for ever.
constexpr double read_after_exit_ms = 1000;

[[noreturn]] void fail(const std::string &what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// On the clock of the signals' records, which date the tool's own stops.
double now_ms()
{
    return signals::monotonic_ms();
}

// A descriptor closed when it goes out of scope, unless released.
class owned_fd
{
  public:
    explicit owned_fd(int fd = -1) : fd_(fd) {}
    ~owned_fd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    owned_fd(owned_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    owned_fd &operator=(owned_fd &&) = delete;
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The LD_PRELOAD entry for the libraries, then the caller's own. A library
// whose path the loader would split is opened, into opened, and named by its
// descriptor, which the program inherits; one that cannot be opened is not
// named by its path instead, which the loader would take apart.
std::string preload_entry(const std::vector<std::string> &libraries, std::vector<owned_fd> &opened,
                          const std::string &program_shown)
{
    std::string entry;
    for (const std::string &library : libraries) {
        std::string form = library;
        if (rwlock_loader_would_split(library.c_str())) {
            opened.emplace_back(open(library.c_str(), O_RDONLY)); // kept across exec
            if (opened.back().get() < 0) {
                fail("cannot run " + program_shown + ": open() failed", errno);
            }
            form = "/proc/self/fd/" + std::to_string(opened.back().get());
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
enum class start_step : int { exec, terminal, timer_slack, cpus };

struct start_report {
    start_step step;
    int error;
};

std::string start_failure_text(const start_report &report, const std::string &program_shown)
{
    const char *what = report.step == start_step::terminal ? "cannot give the pseudo-terminal to "
                       : report.step == start_step::timer_slack ? "cannot set the timer slack of "
                       : report.step == start_step::cpus        ? "cannot set the CPUs of "
                                                                : "cannot run ";
    const char *call = report.step == start_step::terminal ? "ioctl(TIOCSCTTY) failed: " : "";
    return what + program_shown + ": " + call + std::strerror(report.error);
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

// In the child: a session of its own, whose controlling terminal is the
// pseudo-terminal, on its standard input and output; stderr back on the
// caller's, the channels kept open across exec, the timer slack and the CPUs
// set, the environment set, the program started; on failure the step and its
// errno go back through report_fd.
[[noreturn]] void start_program(const setup &s, const std::string &preload, const cpu_mask &cpus,
                                int output_side, int caller_stderr,
                                const std::vector<int> &channel_ends,
                                const std::vector<std::string> &fifo_paths, int report_fd)
{
    signals::reset_for_child();
    setsid();
    if (s.sink == sink::terminal) {
        if (ioctl(output_side, TIOCSCTTY, 0) != 0) {
            report_start_failure(report_fd, start_step::terminal);
        }
        dup2(output_side, STDIN_FILENO);
    } else {
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
    }
    dup2(output_side, STDOUT_FILENO);
    dup2(caller_stderr, STDERR_FILENO);
    if (output_side > STDERR_FILENO) {
        close(output_side);
    }
    for (std::size_t i = 0; i < channel_ends.size(); ++i) {
        if (s.channels[i].by_path) {
            setenv(s.channels[i].setting.c_str(), fifo_paths[i].c_str(), 1);
            continue;
        }
        fcntl(channel_ends[i], F_SETFD, 0);
        setenv(s.channels[i].setting.c_str(), std::to_string(channel_ends[i]).c_str(), 1);
    }
    for (const std::string &entry : s.environment) {
        const std::size_t equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    if (!preload.empty()) {
        setenv("LD_PRELOAD", preload.c_str(), 1);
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

// The temporary folder: TMPDIR, or /tmp.
const char *temporary_setting()
{
    const char *folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : nullptr;
}

std::string temporary_folder()
{
    return temporary_setting() != nullptr ? temporary_setting() : "/tmp";
}

// "the temporary folder /x (TMPDIR)", for a message.
std::string temporary_folder_text()
{
    return "the temporary folder " + narration::printable(temporary_folder()) +
           (temporary_setting() != nullptr ? " (TMPDIR)" : "");
}

// An unnamed file for the program's output, in the temporary folder.
int unnamed_file()
{
    const std::string in = temporary_folder();
    int fd = open(in.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = in + "/rwlock_report.XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            unlink(name.c_str());
        }
    }
    return fd;
}

// The threads of the process that this process traces: a thread that asks
// its parent to trace it (PTRACE_TRACEME) makes this tool its tracer.
std::vector<pid_t> threads_traced_here(pid_t pid)
{
    std::vector<pid_t> traced;
    const std::string tracer = "TracerPid:\t" + std::to_string(getpid());
    std::error_code error;
    std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/task", error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        std::ifstream status(entry->path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line == tracer) {
                const std::string thread = entry->path().filename().string();
                traced.push_back(static_cast<pid_t>(std::strtol(thread.c_str(), nullptr, 10)));
            }
        }
    }
    return traced;
}

// Whether a status that waitid reports is the end of the process.
bool is_an_end(const siginfo_t &info)
{
    return info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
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
    const auto failed = [this](const char *call) {
        fail("cannot run " + program_shown_ + ": " + call + " failed", errno);
    };
    try {
        descendants::hold();
    } catch (const std::runtime_error &e) {
        throw std::runtime_error("cannot run " + program_shown_ + ": " + e.what());
    }
    // The program's stderr stays the caller's: only stdout is the narration.
    const owned_fd caller_stderr(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (caller_stderr.get() < 0) {
        failed("fcntl(F_DUPFD_CLOEXEC)");
    }
    std::array<int, 2> ends{-1, -1};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        failed("pipe2()");
    }
    owned_fd exec_report(ends[0]);
    const owned_fd exec_report_end(ends[1]);
    std::vector<owned_fd> channels;
    std::vector<owned_fd> channel_ends;
    std::vector<std::string> fifo_paths;
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
        fifo_paths.emplace_back();
        channel_by_path_.push_back(s.channels[i].by_path);
        if (s.channels[i].by_path) {
            // Opened for writing too, so that the program's open never
            // waits for a reader and no writer's close ends it: it is read
            // until the program has exited.
            fifo_paths.back() = make_fifo("channel" + std::to_string(i));
            const int fd = open(fifo_paths.back().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                failed("open() of a FIFO");
            }
            channels.emplace_back(fd);
            channel_ends.emplace_back(-1);
            continue;
        }
        if (pipe2(ends.data(), O_CLOEXEC) != 0) {
            failed("pipe2()");
        }
        channels.emplace_back(ends[0]);
        channel_ends.emplace_back(ends[1]);
    }
    // No output processing: the program's bytes arrive as written, LF and all.
    termios raw{};
    cfmakeraw(&raw);
    int terminal = -1;
    int output_side = -1;
    if (s.sink == sink::file) {
        output_side = unnamed_file();
        if (output_side < 0) {
            fail("cannot run " + program_shown_ + ": open(O_TMPFILE) in " +
                     temporary_folder_text() + " failed",
                 errno);
        }
    } else if (openpty(&terminal, &output_side, nullptr, &raw, nullptr) != 0) {
        failed("openpty()");
    }
    owned_fd terminal_fd(terminal);
    const owned_fd output_side_fd(output_side);
    if (terminal >= 0) {
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
    }
    fcntl(output_side, F_SETFD, FD_CLOEXEC);
    // The file is read through a descriptor of the tool's own, from its start.
    owned_fd output_file(s.sink == sink::file ? fcntl(output_side, F_DUPFD_CLOEXEC, 3) : -1);
    if (s.sink == sink::file && output_file.get() < 0) {
        failed("fcntl(F_DUPFD_CLOEXEC)");
    }
    const cpu_mask cpus(s.process.cpus);
    // The libraries' descriptors go to the program and close here once it runs.
    std::vector<owned_fd> preloaded;
    const std::string preload =
        s.preload.empty() ? std::string() : preload_entry(s.preload, preloaded, program_shown_);
    std::vector<int> channel_numbers;
    channel_numbers.reserve(channel_ends.size());
    for (const owned_fd &end : channel_ends) {
        channel_numbers.push_back(end.get());
    }
    // A stop of the tool before this run is none of the run's.
    signals::note_awake();
    signals::take_suspension();
    start_ms_ = now_ms();
    last_output_ms_ = start_ms_;
    pid_ = fork();
    if (pid_ < 0) {
        failed("fork()");
    }
    if (pid_ == 0) {
        start_program(s, preload, cpus, output_side, caller_stderr.get(), channel_numbers,
                      fifo_paths, exec_report_end.get());
    }
    terminal_ = terminal_fd.release();
    output_file_ = output_file.release();
    exec_report_fd_ = exec_report.release();
    for (owned_fd &channel : channels) {
        channel_fds_.push_back(channel.release());
    }
}

program_run::fifo_folder::~fifo_folder()
{
    for (const std::string &fifo : fifos) {
        unlink(fifo.c_str());
    }
    if (!path.empty()) {
        rmdir(path.c_str());
    }
}

// A FIFO in the run's folder, which is made at the first: only this tool's
// user can reach it, and nothing of it is left behind.
std::string program_run::make_fifo(const std::string &name)
{
    if (fifos_.path.empty()) {
        std::string made = temporary_folder() + "/rwlock_report.XXXXXX";
        if (mkdtemp(made.data()) == nullptr) {
            fail("cannot run " + program_shown_ + ": mkdtemp() in " + temporary_folder_text() +
                     " failed",
                 errno);
        }
        fifos_.path = made;
    }
    std::string fifo = fifos_.path + "/" + name;
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        fail("cannot run " + program_shown_ + ": mkfifo() failed", errno);
    }
    fifos_.fifos.push_back(fifo);
    return fifo;
}

// What is left in the FIFOs once the program has exited: all it wrote is in
// them by then, and each is done with once it is empty.
std::optional<event> program_run::take_from_the_fifos()
{
    if (!exited_ms_) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < channel_fds_.size(); ++i) {
        if (!channel_by_path_[i] || channel_fds_[i] < 0) {
            continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t n = read(channel_fds_[i], buffer.data(), buffer.size());
        if (n > 0) {
            return event{event::channel_bytes,
                         std::string(buffer.data(), static_cast<std::size_t>(n)), i, elapsed_ms()};
        }
        if (n < 0 && errno == EINTR) {
            return take_from_the_fifos();
        }
        close_fd(channel_fds_[i]);
    }
    return std::nullopt;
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
    close_fd(output_file_);
    close_fd(exec_report_fd_);
    for (int &fd : channel_fds_) {
        close_fd(fd);
    }
}

// What the program has added to its file since the last look; once it has
// exited and all of it is read, the file is done with.
std::optional<event> program_run::take_from_the_file()
{
    if (output_file_ < 0) {
        return std::nullopt;
    }
    std::array<char, 4096> buffer{};
    const ssize_t n = pread(output_file_, buffer.data(), buffer.size(), output_read_);
    if (n > 0) {
        output_read_ += n;
        last_output_ms_ = now_ms();
        return event{event::output, std::string(buffer.data(), static_cast<std::size_t>(n)), 0,
                     elapsed_ms()};
    }
    if (n < 0 && errno != EINTR) {
        fail("cannot read " + program_shown_ + "'s output", errno);
    }
    if (n == 0 && exited_ms_) {
        close_fd(output_file_);
    }
    return std::nullopt;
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

std::optional<int> program_run::stop_signal() const
{
    if (pid_ <= 0 || status_) {
        return std::nullopt;
    }
    siginfo_t info{};
    // WNOWAIT leaves the stop to be seen again: nothing else here waits for one.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_ || (info.si_code != CLD_STOPPED && info.si_code != CLD_TRAPPED)) {
        return std::nullopt;
    }
    return info.si_status;
}

std::optional<bool> program_run::has_mapped(const std::string &path) const
{
    struct stat file {
    };
    if (pid_ <= 0 || status_ || stat(path.c_str(), &file) != 0) {
        return std::nullopt;
    }
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    if (!maps) {
        return std::nullopt;
    }
    // "ADDRESSES PERMISSIONS OFFSET MAJOR:MINOR INODE PATH", the numbers of
    // the device in hex: the file is known by its device and inode, whatever
    // name it was loaded by. A process that has exited has no maps left.
    bool any = false;
    for (std::string line; std::getline(maps, line); any = true) {
        std::istringstream fields(line);
        std::string addresses;
        std::string permissions;
        std::string offset;
        std::string device;
        std::string inode;
        fields >> addresses >> permissions >> offset >> device >> inode;
        const std::size_t colon = device.find(':');
        if (!fields || colon == std::string::npos) {
            continue;
        }
        char *end = nullptr;
        const unsigned long major_number = std::strtoul(device.c_str(), &end, 16);
        const bool major_read = end == device.c_str() + colon;
        const unsigned long minor_number = std::strtoul(device.c_str() + colon + 1, &end, 16);
        const bool minor_read = *end == '\0' && end != device.c_str() + colon + 1;
        const unsigned long long inode_number = std::strtoull(inode.c_str(), &end, 10);
        if (major_read && minor_read && *end == '\0' && inode_number == file.st_ino &&
            major(file.st_dev) == major_number && minor(file.st_dev) == minor_number) {
            return true;
        }
    }
    return any ? std::optional(false) : std::nullopt;
}

unsigned long program_run::timer_slack_ns()
{
    await_exec();
    if (start_failure_) {
        throw std::runtime_error(*start_failure_);
    }
    const std::string path = "/proc/" + std::to_string(pid_) + "/timerslack_ns";
    if (status_) {
        // Its number may be another process's by now.
        throw std::system_error(ESRCH, std::generic_category(), "cannot read " + path);
    }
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

// Only while the program is not reaped is its number its own, and its
// process group's.
void program_run::kill_group()
{
    if (pid_ > 0 && !status_) {
        kill(-pid_, SIGKILL);
        // The child makes its group only on its way to the program: a stop
        // that comes before that finds no group, and the child must go too.
        kill(pid_, SIGKILL);
    }
}

void program_run::take_status(int status)
{
    status_ = status;
    exited_ms_ = exited_ms_.value_or(now_ms());
    ended_by_itself_ = !stopped_;
}

// What is left once the program has been reaped: all of it was still
// running after the program's end, and is counted when that end was the
// program's own.
void program_run::kill_the_rest()
{
    const int killed = descendants::kill_all();
    if (ended_by_itself_) {
        left_running_ += killed;
    }
}

// A tool that traces the program would see its stops as its own to end, and
// a traced thread's end is the tracer's to reap before its process can be:
// each traced thread is let go, its stop passed on to the whole process as
// the stop it is, or reaped if it has ended.
void program_run::release_traced()
{
    if (pid_ <= 0 || status_) {
        return;
    }
    for (const pid_t thread : threads_traced_here(pid_)) {
        siginfo_t info{};
        // The program's own end is wait()'s to take, not this one's.
        const int ends = thread == pid_ ? 0 : WEXITED;
        if (waitid(P_PID, static_cast<id_t>(thread), &info, ends | WSTOPPED | WNOHANG | __WALL) ==
                0 &&
            info.si_pid == thread && !is_an_end(info)) {
            // A stop for a signal passes the signal on; one for a ptrace
            // event (si_status beyond the signals) passes none.
            const long signal = info.si_status < NSIG ? info.si_status : 0;
            ptrace(PTRACE_DETACH, thread, nullptr, signal);
        }
    }
}

void program_run::note_exit()
{
    if (status_ || pid_ <= 0) {
        return;
    }
    siginfo_t info{};
    // A stop, which a traced program reports too, is not an end.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_ || !is_an_end(info)) {
        return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        take_status(status);
        // Whatever the program left running goes with it, at once, so that
        // nothing holds the terminal, or the caller's standard error, open.
        kill_the_rest();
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
        if (std::optional<event> written = take_from_the_file()) {
            return *written;
        }
        if (std::optional<event> said = take_from_the_fifos()) {
            return *said;
        }
        if (exited_ms_ && (now_ms() - *exited_ms_ > read_after_exit_ms)) {
            close_fd(terminal_);
            close_fd(output_file_);
            for (int &fd : channel_fds_) {
                close_fd(fd);
            }
        }
        const bool terminal_done = terminal_ < 0 || terminal_hung_up_;
        if (exited_ms_ && terminal_done && output_file_ < 0 && !any_channel) {
            return event{event::ended, "", 0, elapsed_ms()};
        }
        constexpr std::size_t first_channel = 4;
        std::vector<pollfd> fds{{signals::termination_fd(), POLLIN, 0},
                                {signals::child_fd(), POLLIN, 0},
                                {signals::continued_fd(), POLLIN, 0},
                                {terminal_hung_up_ ? -1 : terminal_, POLLIN, 0}};
        for (const int fd : channel_fds_) {
            fds.push_back({fd, POLLIN, 0});
        }
        const double deadline =
            exited_ms_ ? *exited_ms_ + read_after_exit_ms : last_output_ms_ + quiet_ms;
        const double left = std::max(0.0, deadline - now_ms());
        // Waking a little past the deadline, never before it; and often
        // enough that a stop of the tool is dated closely.
        const int timeout =
            static_cast<int>(std::min(std::ceil(left) + 1, signals::awake_interval_ms));
        signals::note_awake();
        const int ready = poll(fds.data(), fds.size(), timeout);
        const int poll_error = errno;
        signals::note_awake();
        if (ready < 0 && poll_error != EINTR) {
            fail("cannot wait for " + program_shown_ + "'s output", poll_error);
        }
        if (signals::termination() != 0) {
            return event{event::interrupted, "", 0, elapsed_ms()};
        }
        if (const std::optional<signals::suspension> stopped = signals::take_suspension()) {
            suspensions_.push_back({stopped->from_ms - start_ms_, stopped->to_ms - start_ms_});
            // The program was not quiet for the tool's stop: its quiet, and
            // the reading after its exit, are counted afresh.
            last_output_ms_ = now_ms();
            if (exited_ms_) {
                exited_ms_ = now_ms();
            }
            continue;
        }
        if (ready < 0) {
            continue;
        }
        if (ready == 0) {
            if (!exited_ms_ && !stopped_ && now_ms() >= deadline) {
                last_output_ms_ = now_ms(); // the next quiet is counted afresh
                return event{event::quiet, "", 0, elapsed_ms()};
            }
            continue;
        }
        if (fds[1].revents != 0) {
            signals::drain_child_fd();
            release_traced();
            continue;
        }
        // What a library announced came before what the program wrote: take it first.
        for (std::size_t i = 0; i < channel_fds_.size(); ++i) {
            if (fds[first_channel + i].revents == 0) {
                continue;
            }
            std::array<char, 4096> buffer{};
            const ssize_t n = read(channel_fds_[i], buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                break;
            }
            if (n <= 0) {
                close_fd(channel_fds_[i]);
                break;
            }
            return event{event::channel_bytes,
                         std::string(buffer.data(), static_cast<std::size_t>(n)), i, elapsed_ms()};
        }
        if (terminal_ >= 0 && fds[3].revents != 0) {
            std::array<char, 4096> buffer{};
            const ssize_t n = read(terminal_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // EIO once every process has closed its side. The terminal
                // stays open until the program has been reaped: closing it
                // would hang up the program, whose end would then be the
                // tool's SIGHUP, not its own.
                terminal_hung_up_ = true;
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
    if (!status_) {
        int status = 0;
        pid_t reaped = -1;
        // A thread it traced, ended too, holds the program's end back until
        // it is reaped: the wait looks for such a thread while it lasts.
        while ((reaped = waitpid(pid_, &status, WNOHANG)) == 0 ||
               (reaped > 0 && !WIFEXITED(status) && !WIFSIGNALED(status)) ||
               (reaped < 0 && errno == EINTR)) {
            release_traced();
            static const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        if (reaped < 0) {
            const int error = errno;
            end_ = end{};
            kill_the_rest();
            fail("cannot wait for " + program_shown_, error);
        }
        take_status(status);
    }
    kill_the_rest();
    end_ = end{};
    end_->stopped = stopped_;
    end_->left_running = left_running_;
    end_->suspensions = suspensions_;
    if (WIFEXITED(*status_)) {
        end_->exit_status = WEXITSTATUS(*status_);
    } else if (WIFSIGNALED(*status_)) {
        end_->signal = WTERMSIG(*status_);
    }
    await_exec();
    if (start_failure_) {
        throw std::runtime_error(*start_failure_);
    }
    return *end_;
}

} // namespace live_run
