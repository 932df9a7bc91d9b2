#include "capture.hpp"

#include "judge.hpp"
#include "tool_errors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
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
    return source;
}
