/*
 * Writes the tool's standard output and its messages on standard error. A failed print is not
 * reported at once: its cause is kept in first_write_error until check_standard_output, called
 * after the last print, flushes and throws.
 */
#include "standard_output.hpp"

#include "tool_errors.hpp"

#include <cerrno>
#include <cstdio>

namespace
{
// Why the first write that lost output failed, once one has.
int first_write_error = 0;
} // namespace

void print(const std::string &text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && first_write_error == 0) {
        first_write_error = errno;
    }
}

void check_standard_output()
{
    // Read before the flush, because a flush can succeed after an earlier write has already lost
    // output. If no cause was recorded, the message goes without one.
    const bool lost_earlier = std::ferror(stdout) != 0;
    errno = 0;
    if (std::fflush(stdout) != 0 || lost_earlier) {
        const int error = first_write_error != 0 ? first_write_error : errno;
        throw tool_error(error != 0 ? error_text("write error", error) : "write error");
    }
}

void print_verdict(const std::string &name, const report::verdict &v, bool with_details)
{
    std::fprintf(stderr, "rwlock_report: %s: %s\n", shown(name).c_str(), v.message.c_str());
    if (with_details) {
        for (const std::string &detail : v.details) {
            std::fprintf(stderr, "rwlock_report:   %s\n", detail.c_str());
        }
    }
}

void print_warning(const std::string &warning)
{
    std::fprintf(stderr, "rwlock_report: %s\n", warning.c_str());
}
