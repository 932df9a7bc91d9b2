// Many runs of the program in one command: --schedules forces each
// interleaving that matters, one run each, and --repeat leaves N runs to
// chance. Each run is made by a copy of the tool of its own (a forked
// worker), so that runs can go side by side on CPUs of their own and each
// run's processes are its worker's alone; one line per run, then the whole.
#pragma once

#include "options.hpp"

namespace campaign
{

// Makes the runs and reports on them: exit_keeps_rules when every run kept
// the program's rules, exit_breaks_rules when one broke. Throws tool_error
// and interrupted as a single run does.
int make_and_report(const options &o);

} // namespace campaign
