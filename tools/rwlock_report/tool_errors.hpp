// What ends rwlock_report before its report is done, but for a signal
// (process/signals.hpp), shared by every part of the tool, and how names are
// shown in its messages.
#pragma once

#include "printable.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

// The tool's exit statuses: the narration (or every run) keeps the
// program's rules, it breaks them, or the tool could not do as asked.
constexpr int exit_keeps_rules = 0;
constexpr int exit_breaks_rules = 1;
constexpr int exit_error = 2;

// An option that cannot be used as given: exit status 2 and a pointer to
// --help. An empty message means getopt has said what is wrong already.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Input that cannot be read, output that cannot be written, a program that
// cannot be run as asked: exit status 2.
struct tool_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file or program name in a message, with no byte that could drive the terminal.
inline std::string shown(const std::string &name)
{
    return narration::printable(name);
}

inline std::string error_text(const std::string &what, int error)
{
    return what + ": " + std::strerror(error);
}
