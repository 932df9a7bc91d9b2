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

#include "coarse_tick_rule.h"
#include "live_run.hpp"
#include "narration.hpp"
#include "timeline.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr int exit_keeps_rules = 0;
constexpr int exit_breaks_rules = 1;
constexpr int exit_error = 2;

const char *const usage_text = R"(Usage: rwlock_report [--svg FILE] [FILE]
       rwlock_report --run [--program PATH] [--tick MS [--coarse-timer PATH]] [--svg FILE]
Check a narration of rwlock_exercise, sum up what it shows of the read-write
lock's policy and draw how the reader and the writer interleaved. Reads FILE,
or standard input when FILE is absent or "-".

  --run           run rwlock_exercise on a pseudo-terminal and report on its
                  narration, with each line's arrival time
  --program PATH  the rwlock_exercise that --run starts (default: the one
                  installed beside this tool)
  --tick MS       with --run: round every sleep of the program up to whole
                  ticks of MS milliseconds (1 to 10000), as on a system whose
                  clock ticks coarsely
  --coarse-timer PATH  with --tick: the coarse-timer library to preload, built
                  for the C library of the program that --run starts (default:
                  the one installed beside this tool)
  --svg FILE      also draw the timeline as an SVG picture in FILE
  -h, --help      show this help and exit
      --version   show the version and exit

Exit status: 0 when the narration keeps the program's rules, 1 when it breaks
them (standard error names the first broken line as "line N: what"), 2 for a
usage error, input that cannot be read, output that cannot be written, or a
program that cannot be run as asked.
)";

// The environment through which --tick sets the coarse-timer library up, and
// through which the library, once loaded, says which tick it keeps.
constexpr const char *tick_variable = RWLOCK_COARSE_TICK_SETTING;
constexpr const char *announce_variable = RWLOCK_COARSE_TICK_ANNOUNCE_SETTING;

struct options {
    std::optional<std::string> file;
    std::optional<std::string> svg;
    bool run = false;
    std::optional<std::string> program;
    std::optional<int> tick_ms;
    std::optional<std::string> coarse_timer;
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

// A file or program name in a message, with no byte that could drive the terminal.
std::string shown(const std::string &name)
{
    return narration::printable(name);
}

std::string error_text(const std::string &what, int error)
{
    return what + ": " + std::strerror(error);
}

int parse_tick(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 10000) {
        throw usage_error("--tick takes whole milliseconds from 1 to 10000, not '" + shown(text) +
                          "'");
    }
    return static_cast<int>(value);
}

options parse(int argc, char **argv)
{
    enum { opt_svg = 1000, opt_run, opt_program, opt_tick, opt_coarse_timer, opt_version };
    const option long_options[] = {{"svg", required_argument, nullptr, opt_svg},
                                   {"run", no_argument, nullptr, opt_run},
                                   {"program", required_argument, nullptr, opt_program},
                                   {"tick", required_argument, nullptr, opt_tick},
                                   {"coarse-timer", required_argument, nullptr, opt_coarse_timer},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, opt_version},
                                   {nullptr, 0, nullptr, 0}};
    options parsed;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1;) {
        switch (c) {
        case opt_svg:
            parsed.svg = optarg;
            break;
        case opt_run:
            parsed.run = true;
            break;
        case opt_program:
            parsed.program = optarg;
            break;
        case opt_tick:
            parsed.tick_ms = parse_tick(optarg);
            break;
        case opt_coarse_timer:
            parsed.coarse_timer = optarg;
            break;
        case 'h':
            parsed.help = true;
            return parsed;
        case opt_version:
            parsed.version = true;
            return parsed;
        case ':':
            throw usage_error("option '" + shown(argv[optind - 1]) + "' needs a value");
        default:
            throw usage_error("unknown option '" + shown(argv[optind - 1]) + "'");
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
    if (!parsed.run && (parsed.program || parsed.tick_ms)) {
        throw usage_error(std::string(parsed.program ? "--program" : "--tick") +
                          " goes with --run");
    }
    if (parsed.coarse_timer && !parsed.tick_ms) {
        throw usage_error("--coarse-timer goes with --tick");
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

// An output file, opened before any work so that a path that cannot be
// written fails at once, and filled only at the end. One that this tool
// created is removed again when there is nothing to put in it.
class output_file
{
  public:
    explicit output_file(const std::string &path) : path_(path)
    {
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created_ = fd_ >= 0;
        if (fd_ < 0 && errno == EEXIST) {
            fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        }
        if (fd_ < 0) {
            throw tool_error(error_text("cannot write " + shown(path), errno));
        }
    }
    ~output_file()
    {
        if (fd_ >= 0) {
            close(fd_);
            if (created_) {
                unlink(path_.c_str());
            }
        }
    }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Replaces what a regular file held; a device or a pipe (/dev/null,
    // /dev/stdout) just takes the content. A file this tool created is
    // removed again if the content cannot all be written.
    void fill(const std::string &content)
    {
        const int fd = std::exchange(fd_, -1);
        struct stat status {
        };
        int error = 0;
        if (fstat(fd, &status) != 0 || (S_ISREG(status.st_mode) && ftruncate(fd, 0) != 0)) {
            error = errno;
        }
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
        if (error != 0) {
            if (created_) {
                unlink(path_.c_str());
            }
            throw tool_error(error_text("cannot write " + shown(path_), error));
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
};

// Reads a narration from fd, checking it as it comes, and stops at the first
// broken line: however much more there is, none of it is read.
narration::result check_stream(int fd, const std::string &name)
{
    narration::stream_checker checker;
    std::array<char, 65536> buffer{};
    for (;;) {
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

struct narration_source {
    std::string name; // for messages
    narration::result checked;
    std::optional<live_run::end> run_end;
    bool wrote_nothing = false; // --run only: the program wrote not a byte
    std::string run_line;       // "run: ..." for the report, --run only
};

narration_source read_narration(const options &o)
{
    narration_source source;
    if (!o.file || *o.file == "-") {
        source.name = "standard input";
        if (isatty(STDIN_FILENO) != 0) {
            std::fputs("rwlock_report: reading a narration from standard input (end it with "
                       "Ctrl-D)\n",
                       stderr);
        }
        source.checked = check_stream(STDIN_FILENO, source.name);
        return source;
    }
    source.name = *o.file;
    const int fd = open(o.file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw tool_error(error_text("cannot read " + shown(*o.file), errno));
    }
    try {
        source.checked = check_stream(fd, *o.file);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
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

narration_source run_program(const options &o)
{
    narration_source source;
    const std::string program =
        o.program ? *o.program
                  : bundled_file(RWLOCK_EXERCISE_BUILT, "rwlock_exercise", "rwlock_exercise");
    source.name = program;
    source.run_line = "run: " + shown(program);
    std::vector<std::string> environment;
    std::string library;
    if (o.tick_ms) {
        library = o.coarse_timer ? *o.coarse_timer
                                 : bundled_file(COARSE_TIMER_BUILT, COARSE_TIMER_INSTALLED,
                                                "the coarse-timer library");
        // The loader only warns about a library it cannot preload, and the
        // run would go on without a tick.
        if (access(library.c_str(), R_OK) != 0) {
            throw tool_error(
                error_text("cannot read the coarse-timer library " + shown(library), errno));
        }
        environment.push_back("LD_PRELOAD=" + library);
        environment.push_back(std::string(tick_variable) + "=" + std::to_string(*o.tick_ms * 1000));
        source.run_line +=
            ", every sleep rounded up to " + std::to_string(*o.tick_ms) + " ms ticks";
    }
    try {
        live_run::program_run run(program, environment,
                                  o.tick_ms ? std::optional<std::string>(announce_variable)
                                            : std::nullopt);
        narration::stream_checker checker;
        source.wrote_nothing = true;
        while (const std::optional<live_run::output> piece = run.next()) {
            source.wrote_nothing = false;
            if (!checker.feed(piece->bytes, piece->arrival_ms)) {
                run.stop();
                break;
            }
        }
        const double ended_ms = run.elapsed_ms();
        source.run_end = run.wait();
        if (o.tick_ms) {
            check_announcement(run.announcement(), *o.tick_ms, program, library);
        }
        source.checked = checker.finish(ended_ms);
    } catch (const std::runtime_error &e) {
        throw tool_error(e.what());
    }
    return source;
}

// How the program's end disagrees with its narration, if it does.
std::optional<std::string> run_mismatch(const narration_source &source)
{
    const live_run::end &end = *source.run_end;
    const narration::result &checked = source.checked;
    const std::string ended = end.signal != 0
                                  ? "was ended by signal " + std::to_string(end.signal)
                                  : "exited with status " + std::to_string(end.exit_status);
    if (source.wrote_nothing) {
        return "the program " + ended + " and wrote nothing";
    }
    if (checked.fault) {
        return std::nullopt; // the broken line is what matters, and the run was stopped there
    }
    const int expected = narration::exit_status_of(checked);
    if (end.signal != 0 || end.exit_status != expected) {
        return "the program " + ended + " after this narration; a run that writes it exits with " +
               std::to_string(expected);
    }
    return std::nullopt;
}

int report(const options &o)
{
    std::optional<output_file> svg;
    if (o.svg) {
        svg.emplace(*o.svg);
    }
    const narration_source source = o.run ? run_program(o) : read_narration(o);
    if (source.run_end) {
        if (const auto mismatch = run_mismatch(source)) {
            std::fprintf(stderr, "rwlock_report: %s: %s\n", shown(source.name).c_str(),
                         mismatch->c_str());
            return exit_breaks_rules;
        }
    }
    if (source.checked.fault) {
        std::fprintf(stderr, "rwlock_report: %s: %s\n", shown(source.name).c_str(),
                     narration::describe(*source.checked.fault).c_str());
        return exit_breaks_rules;
    }
    std::vector<std::string> summary =
        narration::summary_lines(narration::summarize(source.checked), source.checked.lines.size());
    if (source.run_end) {
        summary.insert(summary.begin(), source.run_line + ", exit status " +
                                            std::to_string(source.run_end->exit_status));
    }
    const timeline::lanes lanes = timeline::lanes_of(source.checked);
    if (svg) {
        svg->fill(timeline::svg_view(lanes, summary));
    }
    for (const std::string &line : summary) {
        print(line + "\n");
    }
    print("\n" + timeline::terminal_view(lanes));
    check_standard_output();
    return exit_keeps_rules;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const options o = parse(argc, argv);
        if (o.help || o.version) {
            print(o.help ? usage_text : "rwlock_report (rwlock_exercise) " RWLOCK_VERSION "\n");
            check_standard_output();
            return exit_keeps_rules;
        }
        return report(o);
    } catch (const usage_error &e) {
        std::fprintf(stderr, "rwlock_report: %s\nTry 'rwlock_report --help'.\n", e.what());
    } catch (const tool_error &e) {
        std::fprintf(stderr, "rwlock_report: %s\n", e.what());
    }
    return exit_error;
}
