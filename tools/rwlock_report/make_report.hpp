// The one place where what was seen of a run becomes its report, for a run
// this tool made and for a capture alike: the summary (the lock calls'
// account where the watch saw them, else the lines'), the lines' call
// times, the verdict and the run line.
#pragma once

#include "observed_run.hpp"
#include "report.hpp"

namespace report
{

narration_report make_report(const observed_run &seen);

} // namespace report
