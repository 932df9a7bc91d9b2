// What was seen of one run of the program, nothing judged yet: its lines,
// the watch's records of its lock calls, and, for a run that this tool made
// (launch), how it was asked to run and how it went and ended. A capture
// (capture) is the same, read from a file with no run to see. make_report
// turns either into the report.
#pragma once

#include "narration.hpp"
#include "probe_log.hpp"
#include "report.hpp"
#include "watch_log.hpp"

#include <optional>
#include <string>

namespace report
{

// What only a run that this tool made shows.
struct run_seen {
    run_conditions asked;
    program_end end;
    bool wrote_nothing = false;
    std::optional<double> quiet_ms; // it was stopped after this long without a line
    // When it went quiet: the signal that had stopped the program (SIGSTOP,
    // ...), if one had, and with a preloaded watch whether the watch library
    // was in the program's process by then.
    std::optional<int> stop_signal;
    std::optional<bool> watch_loaded;
    // The probe's log of a run forced to a schedule.
    std::optional<probe_log::forced_run> probe;
    // What the coarse-timer library said of the tick it keeps.
    std::string tick_announcement;
    // Why the kernel's record of the timer slack could not be read, if it
    // could not.
    std::optional<std::string> slack_unconfirmed;
    double started_ms = 0; // on the monotonic clock, the watch's records' clock too
    double ended_ms = 0;   // since its start
};

struct observed_run {
    std::string name; // the file, "standard input", or the program that --run started
    narration::result checked;
    // The watch's records: those of a watched run, or of a capture's run
    // (--watch-log), read from the file watch_log.
    std::optional<narration::watch_log> watch;
    std::optional<std::string> watch_log;
    std::optional<run_seen> run; // a run this tool made
};

} // namespace report
