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

#include "campaign.hpp"
#include "json_view.hpp"
#include "judge.hpp"
#include "launch.hpp"
#include "narration.hpp"
#include "options.hpp"
#include "signals.hpp"
#include "standard_output.hpp"
#include "timeline.hpp"
#include "tool_errors.hpp"
#include "verdict.hpp"
#include "watch_log.hpp"
#include "watch_protocol.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace
{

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

// The watch's records of a captured narration's run, brought back with it
// from a machine where this tool cannot run.
narration::watch_log read_watch_log(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw tool_error(error_text("cannot read " + shown(path), errno));
    }
    narration::watch_log watch;
    std::array<char, 65536> buffer{};
    for (;;) {
        stop_if_interrupted();
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            close(fd);
            throw tool_error(error_text("cannot read " + shown(path), error));
        }
        if (n == 0) {
            break;
        }
        watch.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    close(fd);
    if (watch.finding() && watch.finding()->kind == narration::watch_finding::unreadable) {
        throw tool_error("cannot read the watch's records in " + shown(path) + ": " +
                         watch.finding()->what);
    }
    if (!watch.greeted()) {
        throw tool_error(shown(path) + " holds no records of the watch (was the program built "
                                       "with the watch linked in, and RWLOCK_WATCH_LOG set?)");
    }
    return watch;
}

// A capture judged as its run would be, by its watch's records too: every
// verdict but those only a run shows, how the program ended (a stall, a
// crash, its exit status).
void judge_with_watch_log(narration_source &source, const std::string &path)
{
    const narration::watch_log watch = read_watch_log(path);
    if (watch.blind()) {
        std::fprintf(stderr,
                     "rwlock_report: %s: the watch saw %s before any lock call: it did not see "
                     "the program's lock, and the narration is judged by its lines alone\n",
                     shown(path).c_str(), watch.blind()->c_str());
        return;
    }
    source.watch_log = path;
    report::run_record record{
        source.checked, live_run::end{},
        false,          std::nullopt,
        &watch,         watch.exit_hold_ms().value_or(RWLOCK_WATCH_DEFAULT_HOLD_MS),
        std::nullopt};
    record.end_known = false;
    source.verdict = report::judge_run(record);
    const bool call_open = watch.inside(narration::thread_id::main).has_value() ||
                           watch.inside(narration::thread_id::writer).has_value();
    if (source.verdict.kind == report::break_kind::narration && call_open) {
        source.verdict.details.emplace_back(
            "a capture does not show whether the program crashed or stalled there: a run of it "
            "does (rwlock_report --run)");
    }
    narration::take_from_watch(source.summary, watch);
    source.exit_hold_granted = watch.exit_hold_granted();
    if (source.exit_hold_granted == true) {
        source.grant_after_release_ms = watch.writer_grant_after_main_release_ms();
    }
}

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
    source.summary = narration::summarize(source.checked);
    source.verdict = report::judge_narration(source.checked);
    if (o.watch_log) {
        judge_with_watch_log(source, *o.watch_log);
    }
    return source;
}

void print_json(const narration_source &source)
{
    print(json_view::document({source.name, source.run}, source.verdict, source.checked,
                              source.summary));
}

// The summary's lines for a narration as it was read: its run line first for
// a run, and for a broken one where it broke, in place of the verdict.
std::vector<std::string> summary_of(const narration_source &source)
{
    const bool broken = source.verdict.kind != report::break_kind::none;
    std::vector<std::string> summary =
        narration::summary_lines(source.summary, source.checked.lines.size(), !broken);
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
        if (!broken && !source.run->schedule) {
            summary.emplace_back("what this pass is worth: no fault in the one interleaving this "
                                 "run had; --schedules all forces the ones that matter");
        }
    }
    if (source.watch_log) {
        summary.insert(summary.begin(),
                       "capture: judged with the watch's records in " + shown(*source.watch_log) +
                           "; a stall, a crash and the exit status are a run's to show");
        if (const auto held =
                report::exit_hold_line(source.exit_hold_granted, source.grant_after_release_ms)) {
            summary.push_back(*held);
        }
    }
    return summary;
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
        // A capture's break is its line alone, as it always was; a run's also
        // says where each thread was.
        print_verdict(source.name, source.verdict,
                      source.run.has_value() || source.watch_log.has_value());
    }
    if (o.json) {
        print_json(source);
    }
    // A narration read from a file is only judged; a run also shows how far
    // it came.
    if ((broken && !source.run) || (o.json && !svg)) {
        check_standard_output();
        return broken ? exit_breaks_rules : exit_keeps_rules;
    }
    const std::vector<std::string> summary = summary_of(source);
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
            print(o.help ? usage_text() : "rwlock_report (rwlock_exercise) " RWLOCK_VERSION "\n");
            check_standard_output();
            return exit_keeps_rules;
        }
        if (o.schedules || o.repeat) {
            return campaign::run(o);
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
