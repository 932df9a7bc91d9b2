// rwlock_report: check a narration of rwlock_exercise, say what it shows and
// draw it.
//
// The narration comes from a file, from standard input, or from a run of the
// program that this tool starts itself (--run), on a pseudo-terminal so that
// each line arrives when it is written and gets a time stamp. If the
// narration breaks a rule that every run keeps, the first broken line is named
// on standard error and the exit status is 1. Otherwise a few summary lines
// tell what the writer did and what the run shows of the lock's policy, and a
// two-lane timeline follows; --svg draws the same as a picture.

#include "live_run.hpp"
#include "narration.hpp"
#include "timeline.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

constexpr int exit_keeps_rules = 0;
constexpr int exit_breaks_rules = 1;
constexpr int exit_trouble = 2;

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

Exit status: 0 when the narration keeps the program's rules, 1 when it breaks
them (standard error names the first broken line as "line N: what"), 2 for a
usage error or input that cannot be read or run.
)";

struct options {
    std::optional<std::string> file;
    std::optional<std::string> svg;
    bool run = false;
    std::optional<std::string> program;
    std::optional<int> tick_ms;
    std::optional<std::string> coarse_timer;
};

struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct trouble : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int parse_tick(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 10000) {
        throw usage_error("--tick takes whole milliseconds from 1 to 10000, not '" +
                          std::string(text) + "'");
    }
    return static_cast<int>(value);
}

options parse(int argc, char **argv)
{
    enum { opt_svg = 1000, opt_run, opt_program, opt_tick, opt_coarse_timer };
    const option long_options[] = {{"svg", required_argument, nullptr, opt_svg},
                                   {"run", no_argument, nullptr, opt_run},
                                   {"program", required_argument, nullptr, opt_program},
                                   {"tick", required_argument, nullptr, opt_tick},
                                   {"coarse-timer", required_argument, nullptr, opt_coarse_timer},
                                   {"help", no_argument, nullptr, 'h'},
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
            std::fputs(usage_text, stdout);
            std::exit(exit_keeps_rules);
        case ':':
            throw usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            throw usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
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

std::string read_all(int fd, const std::string &name)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw trouble("cannot read " + name + ": " + std::strerror(errno));
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string read_narration(const std::optional<std::string> &file)
{
    if (!file || *file == "-") {
        return read_all(STDIN_FILENO, "standard input");
    }
    const int fd = open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw trouble("cannot read " + *file + ": " + std::strerror(errno));
    }
    std::string text = read_all(fd, *file);
    close(fd);
    return text;
}

// The directory this executable is in, symbolic links resolved.
std::string own_directory()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
        throw trouble(std::string("cannot find this tool's own location: ") + std::strerror(errno));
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

// The program and the library the tool was built or installed with: in the
// build tree where it was built, beside it (bin/, lib/rwlock_exercise/) once installed.
std::string companion(const char *built, const std::string &installed_relative, const char *what)
{
    const std::string here = own_directory();
    std::string path =
        same_directory(here, RWLOCK_REPORT_BUILD_DIR) ? built : here + "/" + installed_relative;
    if (access(path.c_str(), R_OK) != 0) {
        throw trouble(std::string("cannot find ") + what + " at " + path + ": " +
                      std::strerror(errno));
    }
    return path;
}

struct narration_source {
    std::string name; // for messages
    std::string text;
    std::vector<double> arrival_ms;
    std::optional<live_run::capture> run;
    std::string run_line; // "run: ..." for the report, --run only
};

narration_source get_narration(const options &o)
{
    if (!o.run) {
        narration_source source;
        source.name = o.file && *o.file != "-" ? *o.file : "standard input";
        source.text = read_narration(o.file);
        return source;
    }
    narration_source source;
    const std::string program =
        o.program ? *o.program
                  : companion(RWLOCK_EXERCISE_BUILT, "rwlock_exercise", "rwlock_exercise");
    std::vector<std::string> environment;
    source.run_line = "run: " + program;
    if (o.tick_ms) {
        const std::string library =
            o.coarse_timer
                ? *o.coarse_timer
                : companion(COARSE_TIMER_BUILT, COARSE_TIMER_INSTALLED, "the coarse-timer library");
        // The loader only warns about a library it cannot preload, and the
        // run would go on without a tick.
        if (access(library.c_str(), R_OK) != 0) {
            throw trouble("cannot read the coarse-timer library " + library + ": " +
                          std::strerror(errno));
        }
        environment.push_back("LD_PRELOAD=" + library);
        environment.push_back("COARSE_TIMER_TICK_US=" + std::to_string(*o.tick_ms * 1000));
        source.run_line +=
            ", every sleep rounded up to " + std::to_string(*o.tick_ms) + " ms ticks";
    }
    try {
        source.run = live_run::run(program, environment);
    } catch (const std::runtime_error &e) {
        throw trouble(e.what());
    }
    source.name = program;
    source.text = source.run->text;
    source.arrival_ms = source.run->arrival_ms;
    return source;
}

// A run's exit status must match its narration: 1 after the failure line, 0 otherwise.
std::optional<std::string> status_mismatch(const live_run::capture &run,
                                           const narration::result &checked)
{
    const bool create_failed =
        !checked.lines.empty() && checked.lines.front().kind == narration::kind::create_failed;
    const int expected = create_failed ? 1 : 0;
    if (run.signal != 0) {
        return "the program was ended by signal " + std::to_string(run.signal);
    }
    if (run.exit_status != expected) {
        return "the program exited with status " + std::to_string(run.exit_status) +
               " after this narration; a run that writes it exits with " + std::to_string(expected);
    }
    return std::nullopt;
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
        throw trouble("cannot write " + path + ": " + std::strerror(errno));
    }
}

int report(const options &o)
{
    const narration_source source = get_narration(o);
    const narration::result checked = narration::check(source.text);
    if (checked.fault) {
        std::cerr << "rwlock_report: " << source.name << ": " << narration::describe(*checked.fault)
                  << "\n";
        return exit_breaks_rules;
    }
    if (source.run) {
        if (const auto mismatch = status_mismatch(*source.run, checked)) {
            std::cerr << "rwlock_report: " << source.name << ": " << *mismatch << "\n";
            return exit_breaks_rules;
        }
    }
    std::vector<std::string> summary = narration::summary_lines(
        narration::summarize(checked, source.arrival_ms), checked.lines.size());
    if (source.run) {
        summary.insert(summary.begin(), source.run_line + ", exit status " +
                                            std::to_string(source.run->exit_status));
    }
    const std::vector<timeline::step> steps = timeline::steps_of(checked, source.arrival_ms);
    if (o.svg) {
        write_file(*o.svg, timeline::svg_view(steps, summary));
    }
    for (const std::string &line : summary) {
        std::cout << line << "\n";
    }
    std::cout << "\n" << timeline::terminal_view(steps);
    std::cout.flush();
    return std::cout ? exit_keeps_rules : exit_trouble;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return report(parse(argc, argv));
    } catch (const usage_error &e) {
        std::cerr << "rwlock_report: " << e.what() << "\nTry 'rwlock_report --help'.\n";
    } catch (const trouble &e) {
        std::cerr << "rwlock_report: " << e.what() << "\n";
    }
    return exit_trouble;
}
