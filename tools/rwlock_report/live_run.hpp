// Runs rwlock_exercise with its standard output on a pseudo-terminal, so
// that each line arrives as the program writes it, and stamps each arrival.
#pragma once

#include <string>
#include <vector>

namespace live_run
{

struct capture {
    std::string text;               // everything the program wrote on stdout
    std::vector<double> arrival_ms; // per line: when it arrived, since the start
    int exit_status = -1;           // -1 when a signal ended the program
    int signal = 0;
};

// Runs program with the given NAME=VALUE entries added to the environment.
// Throws std::runtime_error, saying what failed, when it cannot be started.
capture run(const std::string &program, const std::vector<std::string> &environment);

} // namespace live_run
