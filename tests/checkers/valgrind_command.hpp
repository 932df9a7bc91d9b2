// The one command line with which the suite runs a program under helgrind
// or DRD, so that the program and the fixtures that prove the tools are
// checked with the same settings. VALGRIND and VALGRIND_SUPPRESSIONS come
// from the build.
#pragma once

#include <string>
#include <vector>

namespace valgrind
{

// The status with which valgrind ends a run in which its tool found an error.
constexpr int error_status = 99;

inline std::vector<std::string> command(const std::string &tool,
                                        const std::vector<std::string> &program)
{
    std::vector<std::string> line = {VALGRIND, "--tool=" + tool, "--quiet",
                                     "--error-exitcode=" + std::to_string(error_status),
                                     std::string("--suppressions=") + VALGRIND_SUPPRESSIONS};
    line.insert(line.end(), program.begin(), program.end());
    return line;
}

} // namespace valgrind
