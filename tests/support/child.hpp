// Runs a program as a child process and collects what it did: exit status,
// standard output and standard error. Tests drive the real binaries through
// this, never through an in-process call.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support
{

// The user "nobody", whom a test run as root can switch a child to.
constexpr uid_t nobody = 65534;

struct child_options {
    // NAME=VALUE pairs added to (or replacing in) the test's own environment.
    std::vector<std::string> environment;
    // Resource limits set in the child before it starts the program.
    std::vector<std::pair<int, rlim_t>> limits;
    // When the test runs as root, the user the child runs as, so that limits
    // that root is exempt from hold for it. The program is opened before the
    // switch, so that user need not be able to reach its path.
    std::optional<uid_t> unprivileged_user;
    // The child's standard output goes to this file (/dev/full, say) instead
    // of being captured; or, with stdout_closed, nowhere at all.
    std::optional<std::string> stdout_file;
    bool stdout_closed = false;
    // The child's standard output is a terminal that passes its bytes on
    // unchanged, so that the C library writes each line as it is made, as for
    // a user: a child that crashes or is killed has shown every line it wrote.
    bool stdout_terminal = false;
    // The child's standard input is a terminal on which the user ends input
    // at once; otherwise it is /dev/null.
    bool stdin_terminal = false;
    // The only CPUs the child may run on; empty for those of the test.
    std::vector<int> cpus;
    // A child still running after this long is killed and reported as timed out.
    std::chrono::milliseconds timeout{30000};
};

struct child_result {
    int exit_status = -1; // -1 when the child did not exit by itself
    int signal = 0;       // the signal that ended it, if one did
    bool timed_out = false;
    std::string out;
    std::string err;
};

child_result run_child(const std::vector<std::string> &argv, const child_options &options = {});

// The environment entry that preloads the given shared libraries, in order,
// into a program this process starts, itself or through another program,
// whatever their paths hold.
std::string preload(const std::vector<std::string> &libraries);

// A stack limit so large that the address space has no room for a thread
// stack of that size: a C library that sizes thread stacks by RLIMIT_STACK
// (glibc) cannot start a thread under it.
constexpr rlim_t unusable_stack_limit()
{
    return sizeof(void *) == 4 ? rlim_t{3} << 30 : rlim_t{100} << 40;
}

// "exit 3", "signal 9", "timed out": for failure messages.
std::string describe_end(const child_result &result);

// A file's whole content, or "" if it cannot be read.
std::string read_file(const std::string &path);

// A child's output split into its lines, without their line feeds.
std::vector<std::string> lines_of(const std::string &text);

} // namespace test_support
