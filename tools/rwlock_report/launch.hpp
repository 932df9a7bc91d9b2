// How rwlock_report runs the program: the libraries it preloads and the
// settings it gives them, the CPUs and timer slack of the program's process,
// and what the run makes of everything it sees until the program's end.
#pragma once

#include "json_view.hpp"
#include "narration.hpp"
#include "options.hpp"
#include "schedules.hpp"
#include "verdict.hpp"

#include <optional>
#include <string>
#include <vector>

// A narration, where it came from, what it shows and the verdict on it.
struct narration_source {
    std::string name; // for messages
    narration::result checked;
    narration::summary summary;
    report::verdict verdict;
    std::optional<json_view::run_end> run; // --run only: how it was made and how it ended
    // --watch-log only: the file of the watch's records, and what they said
    // of the writer at main's end.
    std::optional<std::string> watch_log;
    std::optional<bool> exit_hold_granted;
    std::optional<double> grant_after_release_ms;
};

// A run whose schedule the probe forces, on CPUs of its own.
struct forced_run {
    schedules::forced schedule;
    std::vector<int> cpus; // as many as the schedule's CPUs
};

// Runs the program as the options ask, forced to a schedule if one is given.
// Throws tool_error when it cannot be run as asked, interrupted when a
// termination signal arrives.
narration_source run_program(const options &o, const forced_run *forced = nullptr);

// The CPUs this tool may run on, in order.
std::vector<int> own_cpus();

// The CPUs of a --cpus list, in order: each must be one this tool may run on.
std::vector<int> cpus_for_the_program(const std::vector<cpu_range> &list);

// "0-3,8", as the kernel and taskset write a list of CPUs.
std::string cpu_list_text(const std::vector<int> &cpus);
