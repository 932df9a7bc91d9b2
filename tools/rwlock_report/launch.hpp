// Makes one run of the program as its plan says, and follows it to its end:
// the narration checked as it comes, the channels of the preloaded
// libraries read, the program stopped at the first line, record or quiet
// stretch that ends what can be believed of it. Nothing is judged here.
#pragma once

#include "observed_run.hpp"
#include "run_plan.hpp"

// What was seen of the run. Throws tool_error when it cannot be run as
// asked, interrupted when a termination signal arrives.
report::observed_run run_program(const run_plan &plan);
