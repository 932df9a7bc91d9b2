// rwlock_report: check a narration of rwlock_exercise, say what it shows and
// draw it.
//
// The narration comes from a file, from standard input, or from a run of the
// program that this tool starts itself (--run), on a pseudo-terminal so that
// each line arrives when it is written and gets a time stamp. It is checked
// as it comes, and the first line that breaks a rule every run keeps ends the
// reading (and the run): that line is named on standard error and the exit
// status is 1. Otherwise a few summary lines tell what the writer did and
// what the run shows of the lock's policy, and a two-lane timeline follows;
// --svg draws the same as a picture.
//
// A run is judged as a whole once it has ended: a program that went quiet
// for longer than any sound run can (a stall), one that a signal ended (a
// crash), and, with --watch, a lock call that returned an error, two grants
// at once, or a writer that a free lock never grants, are each named with
// the line they came at and each thread's state.

#include "coarse_tick_rule.h"
#include "json_view.hpp"
#include "judge.hpp"
#include "live_run.hpp"
#include "narration.hpp"
#include "signals.hpp"
#include "timeline.hpp"
#include "verdict.hpp"
#include "watch_log.hpp"
#include "watch_protocol.h"

#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace
{

constexpr int exit_keeps_rules = 0;
constexpr int exit_breaks_rules = 1;
constexpr int exit_error = 2;

const char *const usage_text = R"(Usage: rwlock_report [--format FORMAT] [--svg FILE] [FILE]
       rwlock_report --run [--program PATH] [--tick MS [--coarse-timer PATH] | --slack MS]
                     [--cpus LIST] [--watch [--watch-library PATH]] [--preload LIB]...
                     [--stall-limit MS] [--format FORMAT] [--svg FILE]
Check a narration of rwlock_exercise, sum up what it shows of the read-write
lock's policy and draw how the reader and the writer interleaved. Reads FILE,
or standard input when FILE is absent or "-".

  --run           run rwlock_exercise on a pseudo-terminal and report on its
                  narration, with each line's arrival time; a run that stalls,
                  crashes or (with --watch) sees its thread library fail is
                  named as such
  --program PATH  the rwlock_exercise that --run starts (default: the one
                  installed beside this tool)
  --tick MS       with --run: round every sleep of the program up to whole
                  ticks of MS milliseconds (1 to 10000), as on a system whose
                  clock ticks coarsely
  --coarse-timer PATH  with --tick: the coarse-timer library to preload, built
                  for the C library of the program that --run starts (default:
                  the one installed beside this tool)
  --slack MS      with --run: start the program with the kernel's timer slack
                  set to MS milliseconds (1 to 10000), so that each of its
                  sleeps may last up to MS longer; checked in
                  /proc/PID/timerslack_ns (not with --tick: one clock at a time)
  --cpus LIST     with --run: run the program on these CPUs only, LIST as
                  taskset(1) writes it (0,2 or 1-3), each one this tool may
                  run on itself
  --watch         with --run: preload the watch library, which reports what
                  every lock call returned and when each request was granted,
                  and holds main's end back while the writer still waits
  --watch-library PATH  with --watch: the watch library to preload, built for
                  the program's C library (default: the one beside this tool)
  --preload LIB   with --run: also preload LIB (a thread library under test,
                  say) into the program, after the watch; may be repeated, and
                  the caller's own LD_PRELOAD is kept after these
  --stall-limit MS  with --run: a run that writes no line for MS milliseconds
                  has stalled (default: ten times the writer's delay as the
                  tick makes it, and at least 2000)
  --format FORMAT text (the default): the summary and the timeline; json: one
                  JSON object of the verdict, the summary and every line with
                  both threads' state after it, for broken narrations too
  --svg FILE      also draw the timeline as an SVG picture in FILE
  -h, --help      show this help and exit
      --version   show the version and exit

Exit status: 0 when the narration keeps the program's rules, 1 when it breaks
them (standard error names the first broken line as "line N: what", and for a
run the kind of break and each thread's state), 2 for a usage error, input
that cannot be read, output that cannot be written, or a program that cannot
be run as asked.
)";

// The environment through which --tick sets the coarse-timer library up, and
// through which the library, once loaded, says which tick it keeps.
constexpr const char *tick_variable = RWLOCK_COARSE_TICK_SETTING;
constexpr const char *announce_variable = RWLOCK_COARSE_TICK_ANNOUNCE_SETTING;

// The writer's delay, the longest sleep of a sound run while no line comes.
constexpr long writer_delay_ms = 200;
// A sound run is quiet for one writer's delay at most: ten of them, and two
// seconds at the least, leave room for a loaded machine.
constexpr long least_stall_limit_ms = 2000;
// The first line may take this many stall limits.
constexpr double first_line_allowance = 5;

// One element of a CPU list: a CPU, or first-last.
struct cpu_range {
    long first;
    long last;
};

struct options {
    std::optional<std::string> file;
    std::optional<std::string> svg;
    bool json = false; // --format json
    bool run = false;
    std::optional<std::string> program;
    std::optional<int> tick_ms;
    std::optional<std::string> coarse_timer;
    std::optional<int> slack_ms;
    std::vector<cpu_range> cpus; // empty: the CPUs this tool runs on
    bool watch = false;
    std::optional<std::string> watch_library;
    std::vector<std::string> preload;
    std::optional<long> stall_limit_ms;
    bool help = false;
    bool version = false;
};

struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Input that cannot be read, output that cannot be written, a program that
// cannot be run as asked: exit status 2.
struct tool_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// INT, TERM or HUP arrived: whatever was under way is undone on the way out.
struct interrupted {
    int signal;
};

// A file or program name in a message, with no byte that could drive the terminal.
std::string shown(const std::string &name)
{
    return narration::printable(name);
}

std::string error_text(const std::string &what, int error)
{
    return what + ": " + std::strerror(error);
}

long parse_whole(const char *text, const char *option, long least, long most)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < least || value > most) {
        throw usage_error(std::string(option) + " takes whole milliseconds from " +
                          std::to_string(least) + " to " + std::to_string(most) + ", not '" +
                          shown(text) + "'");
    }
    return value;
}

// A path as the program will use it from its own working directory, and as
// the loader must be given it: absolute.
std::string absolute(const std::string &path)
{
    if (path.empty() || path.front() == '/') {
        return path;
    }
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) {
        throw tool_error(error_text("cannot find the current directory", errno));
    }
    return std::string(here) + "/" + path;
}

// "0", "0,2", "1-3", "0-3,8": decimal CPU numbers and ascending ranges,
// comma-separated, nothing else.
std::vector<cpu_range> parse_cpu_list(const std::string &text)
{
    const auto malformed = [&text] {
        return usage_error("--cpus takes a list of CPUs such as 0,2 or 1-3, not '" + shown(text) +
                           "'");
    };
    const auto number = [&](std::size_t &at) {
        const std::size_t start = at;
        // Wide enough that the step past INT_MAX cannot overflow it, where a
        // long is 32 bits wide too.
        long long value = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            value = value * 10 + (text[at] - '0');
            if (value > INT_MAX) {
                throw malformed();
            }
        }
        if (at == start) {
            throw malformed();
        }
        return static_cast<long>(value);
    };
    std::vector<cpu_range> list;
    for (std::size_t at = 0;; ++at) {
        cpu_range range{};
        range.first = range.last = number(at);
        if (at < text.size() && text[at] == '-') {
            range.last = number(++at);
            if (range.last < range.first) {
                throw malformed();
            }
        }
        list.push_back(range);
        if (at == text.size()) {
            return list;
        }
        if (text[at] != ',') {
            throw malformed();
        }
    }
}

options parse(int argc, char **argv)
{
    enum {
        opt_svg = 1000,
        opt_run,
        opt_program,
        opt_tick,
        opt_coarse_timer,
        opt_slack,
        opt_cpus,
        opt_watch,
        opt_watch_library,
        opt_preload,
        opt_stall_limit,
        opt_version,
        opt_format
    };
    const option long_options[] = {{"svg", required_argument, nullptr, opt_svg},
                                   {"run", no_argument, nullptr, opt_run},
                                   {"program", required_argument, nullptr, opt_program},
                                   {"tick", required_argument, nullptr, opt_tick},
                                   {"coarse-timer", required_argument, nullptr, opt_coarse_timer},
                                   {"slack", required_argument, nullptr, opt_slack},
                                   {"cpus", required_argument, nullptr, opt_cpus},
                                   {"watch", no_argument, nullptr, opt_watch},
                                   {"watch-library", required_argument, nullptr, opt_watch_library},
                                   {"preload", required_argument, nullptr, opt_preload},
                                   {"stall-limit", required_argument, nullptr, opt_stall_limit},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, opt_version},
                                   {"format", required_argument, nullptr, opt_format},
                                   {nullptr, 0, nullptr, 0}};
    options parsed;
    // getopt says what is wrong with an option in its own words.
    opterr = 1;
    for (int c; (c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1;) {
        switch (c) {
        case opt_svg:
            parsed.svg = optarg;
            break;
        case opt_format:
            if (std::strcmp(optarg, "json") != 0 && std::strcmp(optarg, "text") != 0) {
                throw usage_error("--format is text or json, not '" + shown(optarg) + "'");
            }
            parsed.json = std::strcmp(optarg, "json") == 0;
            break;
        case opt_run:
            parsed.run = true;
            break;
        case opt_program:
            parsed.program = optarg;
            break;
        case opt_tick:
            parsed.tick_ms =
                static_cast<int>(parse_whole(optarg, "--tick", 1, RWLOCK_COARSE_TICK_MAX_MS));
            break;
        case opt_coarse_timer:
            parsed.coarse_timer = optarg;
            break;
        case opt_slack:
            parsed.slack_ms = static_cast<int>(parse_whole(optarg, "--slack", 1, 10000));
            break;
        case opt_cpus:
            parsed.cpus = parse_cpu_list(optarg);
            break;
        case opt_watch:
            parsed.watch = true;
            break;
        case opt_watch_library:
            parsed.watch_library = optarg;
            break;
        case opt_preload:
            parsed.preload.emplace_back(optarg);
            break;
        case opt_stall_limit:
            parsed.stall_limit_ms = parse_whole(optarg, "--stall-limit", 1, 3600000);
            break;
        case 'h':
            parsed.help = true;
            return parsed;
        case opt_version:
            parsed.version = true;
            return parsed;
        default:
            throw usage_error("");
        }
    }
    if (argc - optind > 1) {
        throw usage_error("one narration at a time, not " + std::to_string(argc - optind));
    }
    if (argc - optind == 1) {
        parsed.file = argv[optind];
    }
    if (parsed.run && parsed.file) {
        throw usage_error("--run reads the program's own narration, not a FILE");
    }
    const std::pair<bool, const char *> run_only[] = {
        {parsed.program.has_value(), "--program"},
        {parsed.tick_ms.has_value(), "--tick"},
        {parsed.watch, "--watch"},
        {!parsed.preload.empty(), "--preload"},
        {parsed.stall_limit_ms.has_value(), "--stall-limit"},
        {parsed.slack_ms.has_value(), "--slack"},
        {!parsed.cpus.empty(), "--cpus"},
    };
    for (const auto &[given, name] : run_only) {
        if (given && !parsed.run) {
            throw usage_error(std::string(name) + " goes with --run");
        }
    }
    // The tick rounds each sleep up and the slack lets it last longer still:
    // together neither would be the clock that the run line names.
    if (parsed.tick_ms && parsed.slack_ms) {
        throw usage_error("--tick and --slack are two clocks: one at a time");
    }
    if (parsed.coarse_timer && !parsed.tick_ms) {
        throw usage_error("--coarse-timer goes with --tick");
    }
    if (parsed.watch_library && !parsed.watch) {
        throw usage_error("--watch-library goes with --watch");
    }
    return parsed;
}

// Standard output, every write checked once at the end, as coreutils do.
void print(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void check_standard_output()
{
    const bool lost_earlier = std::ferror(stdout) != 0;
    errno = 0;
    if (std::fflush(stdout) != 0 || lost_earlier) {
        throw tool_error(errno != 0 ? error_text("write error", errno) : "write error");
    }
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Refuses a file that the rename of a new picture would take from under the
// tool's own standard output or error, whose text would then be lost.
void refuse_standard_stream_as_output(const struct stat &target, const std::string &path)
{
    for (const auto &[fd, name] : {std::pair{STDOUT_FILENO, "standard output"},
                                   std::pair{STDERR_FILENO, "standard error"}}) {
        struct stat stream {
        };
        if (fstat(fd, &stream) == 0 && same_file(stream, target)) {
            throw tool_error("the picture would replace this tool's " + std::string(name) + ", " +
                             shown(path));
        }
    }
}

// An output file, replaced whole or not at all: written to a new file beside
// it, which takes its place only once complete, so that a full disk, a file
// size limit or another report writing the same picture never leaves half a
// picture. The new file is made before any work, so that a place that
// cannot be written fails at once. A file that the user may not write is
// not replaced, though the directory would let a new one take its place: as
// cp(1) does, root may. A device or a pipe (/dev/null, /dev/stdout) just
// takes the content.
class output_file
{
  public:
    explicit output_file(const std::string &path) : path_(path)
    {
        struct stat status {
        };
        const bool found = stat(path.c_str(), &status) == 0;
        if (found && !S_ISREG(status.st_mode)) {
            fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) {
                throw tool_error(error_text("cannot write " + shown(path), errno));
            }
            return;
        }
        if (found) {
            refuse_standard_stream_as_output(status, path);
            if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
                throw tool_error(error_text("cannot write " + shown(path), errno));
            }
        }
        // Through a symbolic link the picture replaces the file it points to.
        char real[PATH_MAX];
        const bool exists = realpath(path.c_str(), real) != nullptr;
        target_ = exists ? std::string(real) : path;
        const std::size_t slash = target_.rfind('/');
        const std::string directory = slash == std::string::npos ? "." : target_.substr(0, slash);
        const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
        temporary_ = directory + "/." + name + ".XXXXXX";
        fd_ = mkostemp(temporary_.data(), O_CLOEXEC);
        if (fd_ < 0) {
            temporary_.clear();
            throw tool_error(error_text("cannot write " + shown(path), errno));
        }
        // A new picture is readable as any new file; a replaced one keeps its mode.
        const mode_t creation_mask = umask(0);
        umask(creation_mask);
        fchmod(fd_, exists ? status.st_mode & 07777 : 0666 & ~creation_mask);
    }
    ~output_file()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        discard();
    }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Whether the picture would replace this very file.
    bool is(const struct stat &input) const
    {
        struct stat status {
        };
        return stat(path_.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
               same_file(status, input);
    }

    void fill(const std::string &content)
    {
        const int fd = std::exchange(fd_, -1);
        int error = 0;
        for (std::size_t written = 0; error == 0 && written < content.size();) {
            const ssize_t n = write(fd, content.data() + written, content.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                error = errno;
            } else if (n == 0) {
                error = EIO;
            }
        }
        if (close(fd) != 0 && error == 0) {
            error = errno;
        }
        if (error == 0 && !temporary_.empty() && rename(temporary_.c_str(), target_.c_str()) != 0) {
            error = errno;
        }
        if (error != 0) {
            throw tool_error(error_text("cannot write " + shown(path_), error));
        }
        temporary_.clear();
    }

  private:
    void discard()
    {
        if (!temporary_.empty()) {
            unlink(temporary_.c_str());
            temporary_.clear();
        }
    }

    std::string path_;
    std::string target_;
    std::string temporary_; // empty for a device or once renamed
    int fd_ = -1;
};

// Refuses a picture that would replace the narration it is drawn from.
void refuse_input_as_output(int input_fd, const std::optional<output_file> &svg,
                            const std::string &name)
{
    struct stat input {
    };
    if (svg && fstat(input_fd, &input) == 0 && svg->is(input)) {
        throw tool_error("the picture would replace its own narration, " + shown(name));
    }
}

void stop_if_interrupted()
{
    if (signals::termination() != 0) {
        throw interrupted{signals::termination()};
    }
}

// Waits until fd can be read, or a termination signal arrives.
void wait_readable(int fd)
{
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0},
                                  pollfd{signals::termination_fd(), POLLIN, 0}};
        const int ready = poll(fds.data(), fds.size(), -1);
        stop_if_interrupted();
        if (ready > 0 && fds[0].revents != 0) {
            return;
        }
    }
}

// Reads a narration from fd, checking it as it comes, and stops at the first
// broken line: however much more there is, none of it is read.
narration::result check_stream(int fd, const std::string &name)
{
    narration::stream_checker checker;
    std::array<char, 65536> buffer{};
    for (;;) {
        wait_readable(fd);
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw tool_error(error_text("cannot read " + shown(name), errno));
        }
        if (n == 0 || !checker.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            return checker.finish();
        }
    }
}

// The directory this executable is in, symbolic links resolved.
std::string own_directory()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
        throw tool_error(error_text("cannot find this tool's own location", errno));
    }
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

bool same_directory(const std::string &a, const std::string &b)
{
    char real_a[PATH_MAX];
    char real_b[PATH_MAX];
    return realpath(a.c_str(), real_a) != nullptr && realpath(b.c_str(), real_b) != nullptr &&
           std::strcmp(real_a, real_b) == 0;
}

// A file that comes with this tool: where the build made it when the tool
// runs from its build tree, beside the tool (bin/, lib/rwlock_exercise/) once
// installed.
std::string bundled_file(const char *built, const std::string &installed_relative, const char *what)
{
    const std::string here = own_directory();
    std::string path =
        same_directory(here, RWLOCK_REPORT_BUILD_DIR) ? built : here + "/" + installed_relative;
    if (access(path.c_str(), R_OK) != 0) {
        throw tool_error(
            error_text(std::string("cannot find ") + what + " at " + shown(path), errno));
    }
    return path;
}

// A library to preload: the one asked for, or the bundled one, absolute,
// and readable, since the loader only warns about one it cannot preload
// and the run would go on without it.
std::string library_to_preload(const std::optional<std::string> &asked, const char *built,
                               const char *installed, const char *what)
{
    std::string library = absolute(asked ? *asked : bundled_file(built, installed, what));
    if (access(library.c_str(), R_OK) != 0) {
        throw tool_error(
            error_text(std::string("cannot read ") + what + " " + shown(library), errno));
    }
    return library;
}

struct narration_source {
    std::string name; // for messages
    narration::result checked;
    report::verdict verdict;
    std::optional<json_view::run_end> run; // --run only: how it was made and how it ended
};

narration_source read_narration(const options &o, const std::optional<output_file> &svg)
{
    narration_source source;
    if (!o.file || *o.file == "-") {
        source.name = "standard input";
        refuse_input_as_output(STDIN_FILENO, svg, source.name);
        if (isatty(STDIN_FILENO) != 0) {
            std::fputs("rwlock_report: reading a narration from standard input (end it with "
                       "Ctrl-D)\n",
                       stderr);
        }
        source.checked = check_stream(STDIN_FILENO, source.name);
    } else {
        source.name = *o.file;
        const int fd = open(o.file->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw tool_error(error_text("cannot read " + shown(*o.file), errno));
        }
        try {
            refuse_input_as_output(fd, svg, source.name);
            source.checked = check_stream(fd, *o.file);
        } catch (...) {
            close(fd);
            throw;
        }
        close(fd);
    }
    source.verdict = report::judge_narration(source.checked);
    return source;
}

// Whether the coarse-timer library said it keeps the tick asked for; what it
// says is the tick in microseconds on one line.
void check_announcement(const std::string &announcement, int tick_ms, const std::string &program,
                        const std::string &library)
{
    if (announcement.empty()) {
        throw tool_error("cannot run " + shown(program) + " with the coarse-timer library " +
                         shown(library) +
                         ": the library did not load into it (is it built for "
                         "that program's C library?)");
    }
    const std::string expected = std::to_string(tick_ms * 1000) + "\n";
    if (announcement != expected) {
        throw tool_error("the coarse-timer library " + shown(library) + " keeps a tick of \"" +
                         shown(announcement) + "\" microseconds, not " +
                         std::to_string(tick_ms * 1000));
    }
}

// "0-3,8", as the kernel and taskset write a list of CPUs.
std::string cpu_list_text(const std::vector<int> &cpus)
{
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t last = i;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) {
            ++last;
        }
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]) +
                (last > i ? "-" + std::to_string(cpus[last]) : "");
        i = last + 1;
    }
    return text;
}

// The CPUs this tool may run on, in order.
std::vector<int> own_cpus()
{
    for (int count = std::max(get_nprocs_conf(), CPU_SETSIZE);; count *= 2) {
        const auto free_set = [](cpu_set_t *set) { CPU_FREE(set); };
        const std::unique_ptr<cpu_set_t, decltype(free_set)> set(CPU_ALLOC(count), free_set);
        const std::size_t size = CPU_ALLOC_SIZE(count);
        if (!set) {
            throw std::bad_alloc();
        }
        if (sched_getaffinity(0, size, set.get()) == 0) {
            std::vector<int> cpus;
            for (int cpu = 0; cpu < count; ++cpu) {
                if (CPU_ISSET_S(static_cast<std::size_t>(cpu), size, set.get())) {
                    cpus.push_back(cpu);
                }
            }
            return cpus;
        }
        if (errno != EINVAL) {
            throw tool_error(error_text("cannot read this tool's own CPUs", errno));
        }
    }
}

// The CPUs of a --cpus list, in order. The program can only be kept to CPUs
// that this tool may run on itself.
std::vector<int> cpus_for_the_program(const std::vector<cpu_range> &list)
{
    const long configured = get_nprocs_conf();
    const std::vector<int> allowed = own_cpus();
    std::vector<int> cpus;
    for (const cpu_range &range : list) {
        if (range.last >= configured) {
            throw tool_error("CPU " + std::to_string(range.last) +
                             " does not exist: this machine has CPUs 0-" +
                             std::to_string(configured - 1));
        }
        for (long cpu = range.first; cpu <= range.last; ++cpu) {
            if (!std::binary_search(allowed.begin(), allowed.end(), cpu)) {
                throw tool_error("CPU " + std::to_string(cpu) +
                                 " is not one this tool may run on (it may run on " +
                                 cpu_list_text(allowed) + ")");
            }
            cpus.push_back(static_cast<int>(cpu));
        }
    }
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

// The timer slack checked in the kernel's own record, since prctl succeeds
// yet keeps no slack for a real-time task: another slack ends the run; a
// record that cannot be read is not taken for a proof, and why is returned.
std::optional<std::string> unconfirmed_timer_slack(live_run::program_run &run, int slack_ms,
                                                   const std::string &program)
{
    unsigned long kept_ns = 0;
    try {
        kept_ns = run.timer_slack_ns();
    } catch (const std::system_error &e) {
        return e.what();
    }
    const unsigned long asked_ns = static_cast<unsigned long>(slack_ms) * 1000000UL;
    if (kept_ns != asked_ns) {
        run.stop();
        throw tool_error("the kernel keeps a timer slack of " + std::to_string(kept_ns) +
                         " ns for " + shown(program) + ", not " + std::to_string(asked_ns) +
                         " (it keeps none for a real-time scheduling policy)");
    }
    return std::nullopt;
}

// How long a sound run of the program can be quiet, with each sleep made
// whole ticks long, or longer by the slack.
long default_stall_limit_ms(const options &o)
{
    const long tick = o.tick_ms.value_or(1);
    const long delay = (writer_delay_ms + tick - 1) / tick * tick + o.slack_ms.value_or(0);
    return std::max(least_stall_limit_ms, 10 * delay);
}

// The program, what it gets and how the run line names it.
struct run_plan {
    live_run::setup setup;
    std::string run_line;
    std::optional<std::string> coarse_timer;
    std::optional<std::string> watch;
    std::optional<std::size_t> watch_channel; // the other channel, if any, is the tick's
    long stall_limit_ms = 0;
    long hold_ms = 0;
};

run_plan plan_run(const options &o)
{
    run_plan plan;
    plan.setup.program =
        o.program ? *o.program
                  : bundled_file(RWLOCK_EXERCISE_BUILT, "rwlock_exercise", "rwlock_exercise");
    plan.run_line = "run: " + shown(plan.setup.program);
    plan.stall_limit_ms = o.stall_limit_ms.value_or(default_stall_limit_ms(o));
    std::string conditions;
    if (o.watch) {
        plan.watch =
            library_to_preload(o.watch_library, WATCH_BUILT, WATCH_INSTALLED, "the watch library");
        // The watch sees every call first, before any library serves it.
        plan.setup.preload.push_back(*plan.watch);
        plan.watch_channel = plan.setup.channels.size();
        plan.setup.channels.emplace_back(RWLOCK_WATCH_FD_SETTING);
        // A held-back end must not look like a stall.
        plan.hold_ms = std::min<long>(RWLOCK_WATCH_DEFAULT_HOLD_MS, plan.stall_limit_ms / 2);
        plan.setup.environment.push_back(std::string(RWLOCK_WATCH_HOLD_SETTING) + "=" +
                                         std::to_string(plan.hold_ms));
        conditions += ", every lock call watched";
    }
    if (o.tick_ms) {
        plan.coarse_timer = library_to_preload(o.coarse_timer, COARSE_TIMER_BUILT,
                                               COARSE_TIMER_INSTALLED, "the coarse-timer library");
        plan.setup.preload.push_back(*plan.coarse_timer);
        plan.setup.channels.emplace_back(announce_variable);
        plan.setup.environment.push_back(std::string(tick_variable) + "=" +
                                         std::to_string(*o.tick_ms * 1000));
        conditions += ", every sleep rounded up to " + std::to_string(*o.tick_ms) + " ms ticks";
    }
    for (const std::string &library : o.preload) {
        plan.setup.preload.push_back(library_to_preload(library, "", "", "the library"));
    }
    const char *callers = std::getenv("LD_PRELOAD");
    std::vector<std::string> named = plan.setup.preload;
    if (callers != nullptr && *callers != '\0') {
        named.push_back("LD_PRELOAD=" + std::string(callers));
    }
    for (std::size_t i = 0; i < named.size(); ++i) {
        plan.run_line += (i == 0 ? ", preloading " : ", ") + shown(named[i]);
    }
    plan.run_line += conditions;
    if (o.slack_ms) {
        plan.setup.process.timer_slack_ns = static_cast<unsigned long>(*o.slack_ms) * 1000000UL;
    }
    if (!o.cpus.empty()) {
        plan.setup.process.cpus = cpus_for_the_program(o.cpus);
    }
    return plan;
}

narration_source run_program(const options &o)
{
    const run_plan plan = plan_run(o);
    narration_source source;
    source.name = plan.setup.program;
    json_view::run_end made;
    made.tick_ms = o.tick_ms;
    made.slack_ms = o.slack_ms;
    std::string conditions_seen; // what the run line says once the program runs
    std::string announcement;
    narration::watch_log watch;
    narration::stream_checker checker;
    bool wrote_nothing = true;
    std::optional<double> quiet_ms;
    live_run::end end;
    try {
        live_run::program_run run(plan.setup);
        if (o.slack_ms) {
            const std::optional<std::string> unconfirmed =
                unconfirmed_timer_slack(run, *o.slack_ms, plan.setup.program);
            made.slack_confirmed = !unconfirmed;
            conditions_seen += ", kernel timer slack " + std::to_string(*o.slack_ms) + " ms" +
                               (unconfirmed ? " (not confirmed: " + *unconfirmed + ")" : "");
        }
        made.cpus = plan.setup.process.cpus;
        if (!made.cpus.empty()) {
            conditions_seen += ", on CPUs " + cpu_list_text(made.cpus);
        }
        bool narration_read = true; // until the checker has found the first broken line
        for (bool ended = false; !ended;) {
            // Starting may take longer than any quiet stretch of a run: a
            // loader, or Wine making its server ready, comes first.
            const double quiet_limit = static_cast<double>(plan.stall_limit_ms) *
                                       (wrote_nothing ? first_line_allowance : 1);
            const live_run::event e = run.next(quiet_limit);
            switch (e.what) {
            case live_run::event::output:
                wrote_nothing = false;
                if (narration_read && !checker.feed(e.bytes, e.arrival_ms)) {
                    narration_read = false;
                    run.stop();
                }
                break;
            case live_run::event::channel_bytes:
                if (e.channel == plan.watch_channel) {
                    const bool had_finding = watch.finding().has_value();
                    watch.feed(e.bytes);
                    if (!had_finding && watch.finding()) {
                        run.stop(); // what the narration says next cannot be believed
                    }
                } else if (announcement.size() < 256) {
                    announcement += e.bytes;
                }
                break;
            case live_run::event::quiet:
                quiet_ms = quiet_limit;
                run.stop();
                break;
            case live_run::event::interrupted:
                run.stop();
                run.wait();
                throw interrupted{signals::termination()};
            case live_run::event::ended:
                ended = true;
                break;
            }
        }
        const double ended_ms = run.elapsed_ms();
        end = run.wait();
        source.checked = checker.finish(ended_ms);
    } catch (const std::runtime_error &e) {
        throw tool_error(e.what());
    }
    const report::run_record record{source.checked,
                                    end,
                                    wrote_nothing,
                                    quiet_ms,
                                    plan.watch ? &watch : nullptr,
                                    static_cast<double>(plan.hold_ms)};
    source.verdict = report::judge_run(record);
    // A library that never spoke is judged once the program's end is known:
    // a program that crashed, stalled or was stopped at a broken line before
    // it could speak did just that. One that ended by itself without a word
    // from the library may not have started at all for it: a loader that
    // cannot load the library may stop the program before its first line.
    const bool ran_to_its_end = !end.stopped && end.signal == 0;
    if (ran_to_its_end) {
        if (o.tick_ms) {
            check_announcement(announcement, *o.tick_ms, plan.setup.program, *plan.coarse_timer);
        }
        if (plan.watch && !watch.greeted()) {
            throw tool_error("cannot run " + shown(plan.setup.program) +
                             " with the watch library " + shown(*plan.watch) +
                             ": the library did not reach it (is it built for that program's C "
                             "library?)");
        }
    }
    if (watch.finding() && watch.finding()->kind == narration::watch_finding::unreadable) {
        throw tool_error("cannot read what the watch library " + shown(*plan.watch) +
                         " reports: " + watch.finding()->what);
    }
    made.line = plan.run_line + conditions_seen + ", " +
                (end.stopped       ? std::string("stopped by rwlock_report")
                 : end.signal != 0 ? report::end_text(end)
                                   : "exit status " + std::to_string(end.exit_status)) +
                report::left_running_text(end.left_running);
    made.exit_status = end.exit_status;
    made.signal = end.signal;
    made.stopped = end.stopped;
    made.watched = watch.greeted();
    made.left_running = end.left_running;
    for (const live_run::suspension &stop : end.suspensions) {
        made.suspensions.push_back(
            {report::last_line_by(source.checked, stop.from_ms), stop.to_ms - stop.from_ms});
    }
    if (plan.watch) {
        made.exit_hold_granted = watch.exit_hold_granted();
        if (made.exit_hold_granted == true) {
            made.grant_after_release_ms = watch.writer_grant_after_main_release_ms();
        }
    }
    source.run = made;
    return source;
}

void print_verdict(const narration_source &source)
{
    const report::verdict &v = source.verdict;
    std::fprintf(stderr, "rwlock_report: %s: %s\n", shown(source.name).c_str(), v.message.c_str());
    // A capture's break is its line alone, as it always was; a run's also
    // says where each thread was.
    if (source.run) {
        for (const std::string &detail : v.details) {
            std::fprintf(stderr, "rwlock_report:   %s\n", detail.c_str());
        }
    }
}

void print_json(const narration_source &source)
{
    print(json_view::document({source.name, source.run}, source.verdict, source.checked));
}

int report_narration(const options &o)
{
    std::optional<output_file> svg;
    if (o.svg) {
        svg.emplace(*o.svg);
    }
    const narration_source source = o.run ? run_program(o) : read_narration(o, svg);
    const bool broken = source.verdict.kind != report::break_kind::none;
    if (broken) {
        print_verdict(source);
    }
    if (o.json) {
        print_json(source);
    }
    // A narration read from a file is only judged; a run also shows how far
    // it came.
    if (broken && !source.run) {
        check_standard_output();
        return exit_breaks_rules;
    }
    std::vector<std::string> summary = narration::summary_lines(
        narration::summarize(source.checked), source.checked.lines.size(), !broken);
    if (broken) {
        summary.front() = report::break_summary_line(source.verdict, source.checked.lines.size());
    }
    if (source.run) {
        std::vector<std::string> run_lines{source.run->line};
        for (const json_view::run_end::suspension &stop : source.run->suspensions) {
            run_lines.push_back(report::suspension_line(stop.after_line, stop.ms));
        }
        summary.insert(summary.begin(), run_lines.begin(), run_lines.end());
        if (const auto held = report::exit_hold_line(source.run->exit_hold_granted,
                                                     source.run->grant_after_release_ms)) {
            summary.push_back(*held);
        }
    }
    const timeline::lanes lanes = timeline::lanes_of(source.checked);
    if (svg) {
        const std::string picture = timeline::svg_view(lanes, summary);
        stop_if_interrupted();
        svg->fill(picture);
    }
    stop_if_interrupted();
    if (!o.json) {
        for (const std::string &line : summary) {
            print(line + "\n");
        }
        print("\n" + timeline::terminal_view(lanes));
    }
    check_standard_output();
    return broken ? exit_breaks_rules : exit_keeps_rules;
}

// A tool started with standard input, output or error closed would open its
// picture there, and write its messages into the picture.
void open_closed_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened != fd) {
                std::_Exit(exit_error);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    open_closed_standard_descriptors();
    try {
        signals::install();
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "rwlock_report: %s\n", e.what());
        return exit_error;
    }
    try {
        const options o = parse(argc, argv);
        if (o.help || o.version) {
            print(o.help ? usage_text : "rwlock_report (rwlock_exercise) " RWLOCK_VERSION "\n");
            check_standard_output();
            return exit_keeps_rules;
        }
        return report_narration(o);
    } catch (const usage_error &e) {
        if (*e.what() != '\0') {
            std::fprintf(stderr, "rwlock_report: %s\n", e.what());
        }
        std::fputs("Try 'rwlock_report --help'.\n", stderr);
    } catch (const tool_error &e) {
        std::fprintf(stderr, "rwlock_report: %s\n", e.what());
    } catch (const interrupted &i) {
        // The program is reaped and the picture's new file removed by now.
        signals::die_of(i.signal);
    }
    return exit_error;
}
