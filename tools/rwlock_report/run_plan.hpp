// From the options to what one run of the program needs: the program and
// what its process is given (the libraries preloaded, their settings and
// channels, its CPUs and timer slack), the conditions its report states and
// judges it by, and how long it may be quiet. Every file the run takes from
// beside this tool (the program, the preloaded libraries) is found here.
#pragma once

#include "options.hpp"
#include "process/live_run.hpp"
#include "report.hpp"
#include "schedules.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// A run whose schedule the probe forces, on CPUs of its own.
struct forced_run {
    schedules::forced schedule;
    std::vector<int> cpus; // as many as the schedule's CPUs
};

struct run_plan {
    live_run::setup setup;
    report::run_conditions conditions;
    // A run that writes no line for this long has stalled; the first line
    // may take first_line_allowance of it.
    long stall_limit_ms = 0;
    static constexpr double first_line_allowance = 5;
    // The libraries it preloads (absolute paths), each of which must be
    // seen to reach the program, and the setup's channel each speaks
    // through.
    std::optional<std::string> coarse_timer;
    std::optional<std::string> watch;
    std::optional<std::string> probe;
    std::vector<std::string> asked_libraries; // --preload's, as preloaded
    std::optional<std::size_t> tick_channel;
    std::optional<std::size_t> watch_channel; // also the linked watch's
    std::optional<std::size_t> probe_channel;
};

// The plan of a run as the options ask, forced to a schedule if one is
// given. Throws tool_error for a file it cannot find or read, or a CPU the
// run cannot have.
run_plan plan_run(const run_options &o, const forced_run *forced = nullptr);
