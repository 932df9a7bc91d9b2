// How rwlock_report runs the program: the libraries it preloads and the
// settings it gives them, the CPUs and timer slack of the program's process,
// and what the run makes of everything it sees until the program's end.
#pragma once

#include "options.hpp"
#include "report.hpp"
#include "schedules.hpp"

#include <optional>
#include <string>
#include <vector>

// A run whose schedule the probe forces, on CPUs of its own.
struct forced_run {
    schedules::forced schedule;
    std::vector<int> cpus; // as many as the schedule's CPUs
};

// Runs the program as the options ask, forced to a schedule if one is given.
// Throws tool_error when it cannot be run as asked, interrupted when a
// termination signal arrives.
report::narration_report run_program(const options &o, const forced_run *forced = nullptr);
