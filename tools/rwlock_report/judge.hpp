// The verdict on a narration read from a file, and on a run of the program
// with everything known of it: its narration, how it ended, whether it went
// quiet, and what the watch saw of its lock calls.
#pragma once

#include "live_run.hpp"
#include "narration.hpp"
#include "verdict.hpp"
#include "watch_log.hpp"

#include <optional>
#include <string>

namespace report
{

struct run_record {
    const narration::result &checked;
    live_run::end end;
    bool wrote_nothing = false;
    std::optional<double> quiet_ms; // the run was stopped after this long without a line
    const narration::watch_log *watch = nullptr; // with --watch
    double hold_ms = 0;                          // how long the watch holds main's end back
    // With a forced schedule: what the schedule still held main back for
    // ("the writer holds the lock") when the run ended, if it did.
    std::optional<std::string> main_held_until;
};

verdict judge_narration(const narration::result &checked);
verdict judge_run(const run_record &run);

// "exited with status 3", "was killed by SIGSEGV (Segmentation fault)"
std::string end_text(const live_run::end &end);

// A summary line for a run whose writer still waited at main's end and was
// granted while the watch held that end back, after main's last release;
// empty otherwise.
std::optional<std::string> exit_hold_line(std::optional<bool> granted, std::optional<double> after);

} // namespace report
