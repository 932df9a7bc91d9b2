// One run of the program from its plan to its report: made and followed
// (launch), reported (make_report), and proven to have been made as its
// plan asked, every library it preloads seen to reach the program.
#pragma once

#include "report.hpp"
#include "run_plan.hpp"

// The report on a run made as the plan says. Says on standard error what
// the report warns of. Throws tool_error when the run cannot be made as
// asked, interrupted when a termination signal arrives.
report::narration_report report_on_run(const run_plan &plan);
