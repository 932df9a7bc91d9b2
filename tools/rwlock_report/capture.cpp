#include "capture.hpp"

#include "judge.hpp"
#include "tool_errors.hpp"
#include "watch_log.hpp"
#include "watch_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string_view>

namespace
{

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

// Reads fd chunk by chunk until its end or until take wants no more.
void read_chunks(int fd, const std::string &name, const std::function<bool(std::string_view)> &take)
{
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
        if (n == 0 || !take(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            return;
        }
    }
}

// Reads a narration from fd, checking it as it comes, and stops at the first
// broken line: however much more there is, none of it is read.
narration::result check_stream(int fd, const std::string &name)
{
    narration::stream_checker checker;
    read_chunks(fd, name, [&checker](std::string_view bytes) { return checker.feed(bytes); });
    return checker.finish();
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
    try {
        // Records the watch does not write end the reading: however much
        // more there is (/dev/zero has no end), none of it is read.
        read_chunks(fd, path, [&watch](std::string_view bytes) {
            watch.feed(bytes);
            return !watch.finding() ||
                   watch.finding()->kind != narration::watch_finding::unreadable;
        });
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    if (watch.finding() && watch.finding()->kind == narration::watch_finding::unreadable) {
        throw tool_error("cannot read the watch's records in " + shown(path) + ": line " +
                         std::to_string(watch.finding()->record_line) + ": " +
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
void judge_with_watch_log(report::narration_report &source, const std::string &path)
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
    // Nothing but the records and the lines is known: how the program ended,
    // whether it went quiet or was stopped, and its timing are a run's. The
    // writer's hold is taken as the program's 100 ms, whatever tick the run
    // had: a wait on a free lock ten times that is a late grant under any.
    constexpr double writer_hold_ms = 100;
    const report::run_record record{
        source.checked, live_run::end{},
        false,          std::nullopt,
        &watch,         watch.exit_hold_ms().value_or(RWLOCK_WATCH_DEFAULT_HOLD_MS),
        std::nullopt,   std::nullopt,
        std::nullopt,   std::nullopt,
        writer_hold_ms, false};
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
    source.grant_after_release_ms = watch.writer_grant_after_main_release_ms();
}

} // namespace

report::narration_report read_capture(const options &o, const std::optional<output_file> &svg)
{
    report::narration_report source;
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
