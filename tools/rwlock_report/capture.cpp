#include "capture.hpp"

#include "process/signals.hpp"
#include "tool_errors.hpp"
#include "watch_log.hpp"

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

} // namespace

report::observed_run read_capture(const options &o, const std::optional<output_file> &svg)
{
    report::observed_run seen;
    if (!o.capture.file || *o.capture.file == "-") {
        seen.name = "standard input";
        refuse_input_as_output(STDIN_FILENO, svg, seen.name);
        if (isatty(STDIN_FILENO) != 0) {
            std::fputs("rwlock_report: reading a narration from standard input (end it with "
                       "Ctrl-D)\n",
                       stderr);
        }
        seen.checked = check_stream(STDIN_FILENO, seen.name);
    } else {
        seen.name = *o.capture.file;
        const int fd = open(o.capture.file->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw tool_error(error_text("cannot read " + shown(*o.capture.file), errno));
        }
        try {
            refuse_input_as_output(fd, svg, seen.name);
            seen.checked = check_stream(fd, *o.capture.file);
        } catch (...) {
            close(fd);
            throw;
        }
        close(fd);
    }
    if (o.capture.watch_log) {
        seen.watch = read_watch_log(*o.capture.watch_log);
        seen.watch_log = *o.capture.watch_log;
    }
    return seen;
}
