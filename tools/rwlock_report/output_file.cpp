#include "output_file.hpp"

#include "process/signals.hpp"
#include "tool_errors.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace
{

// How much of the picture's name its new file's name keeps: a file system
// takes names of 255 bytes, and ".", ".XXXXXX" are added.
constexpr std::size_t longest_name_kept = 200;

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

} // namespace

output_file::output_file(const std::string &path) : path_(path)
{
    struct stat status {
    };
    const bool found = stat(path.c_str(), &status) == 0;
    if (found && !S_ISREG(status.st_mode)) {
        // A FIFO's open waits for its reader; a termination signal ends it.
        while ((fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
            stop_if_interrupted();
        }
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
    // Named after the picture, cut short enough that a name of the longest
    // a directory takes still leaves room for the rest.
    temporary_ = directory + "/." + name.substr(0, longest_name_kept) + ".XXXXXX";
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

output_file::~output_file()
{
    if (fd_ >= 0) {
        close(fd_);
    }
    discard();
}

bool output_file::is(const struct stat &input) const
{
    struct stat status {
    };
    return stat(path_.c_str(), &status) == 0 && S_ISREG(status.st_mode) && same_file(status, input);
}

void output_file::fill(const std::string &content)
{
    // The descriptor leaves the object first, so the destructor cannot close it again.
    const int fd = std::exchange(fd_, -1);
    int error = 0;
    for (std::size_t written = 0; error == 0 && written < content.size();) {
        const ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n == 0) {
            // A write of nothing sets no errno and would otherwise repeat for ever.
            error = EIO;
        }
    }
    // close can report a late write error, so it comes before the rename.
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && !temporary_.empty() && rename(temporary_.c_str(), target_.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        throw tool_error(error_text("cannot write " + shown(path_), error));
    }
    // The name now belongs to no file of ours, and discard must not unlink it.
    temporary_.clear();
}

void output_file::discard()
{
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
}

void refuse_input_as_output(int input_fd, const std::optional<output_file> &svg,
                            const std::string &name)
{
    struct stat input {
    };
    if (svg && fstat(input_fd, &input) == 0 && svg->is(input)) {
        throw tool_error("the picture would replace its own narration, " + shown(name));
    }
}

void refuse_inputs_as_output(const std::optional<output_file> &svg,
                             const std::vector<std::pair<std::string, std::string>> &inputs)
{
    for (const auto &[what, path] : inputs) {
        struct stat input {
        };
        if (svg && stat(path.c_str(), &input) == 0 && svg->is(input)) {
            throw tool_error("the picture would replace " + what + ", " + shown(path));
        }
    }
}
