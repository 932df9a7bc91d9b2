// The verdict on a narration read from a file, and on a run of the program
// with everything known of it: its narration, how it ended, whether it went
// quiet, and what the watch saw of its lock calls.
#pragma once

#include "narration.hpp"
#include "verdict.hpp"
#include "watch_log.hpp"

#include <optional>
#include <string>

namespace report
{

struct run_record {
    const narration::result &checked;
    program_end end;
    bool wrote_nothing = false;
    std::optional<double> quiet_ms; // the run was stopped after this long without a line
    const narration::watch_log *watch = nullptr; // with --watch
    double hold_ms = 0;                          // how long the watch holds main's end back
    // With a forced schedule: what the schedule still held main back for
    // ("the writer holds the lock") when the run ended, if it did.
    std::optional<std::string> main_held_until;
    // When the run went quiet: the signal that had stopped the program
    // (SIGSTOP, ...), if one had, and with --watch whether the watch library
    // was in the program's process by then.
    std::optional<int> stop_signal;
    std::optional<bool> watch_loaded;
    // The writer's delay as the tick and the slack make it, when nothing
    // forces the writer's schedule: a writer that never asks long after it
    // while main still loops has broken the run.
    std::optional<double> writer_delay_ms;
    // The longest a sound run writes no line: the writer's hold as the tick
    // and the slack make it, which main waits out in its next request.
    double sound_quiet_ms = 0;
    // false for a capture judged with its watch's records: how the program
    // ended is not known, and end says nothing.
    bool end_known = true;
    // The forced schedule filled the lock object before the program's init:
    // a break of the run is then the init's.
    bool lock_filled = false;
};

// How many times the longest quiet stretch of a sound run (the writer's
// hold) a request may wait while no thread holds the lock before its grant
// is a late grant: a sound lock grants it within milliseconds of the
// release, and ten holds are room enough for a loaded machine.
constexpr double late_grant_holds = 10;

// How long after its delay a writer that never asked, while main looped on,
// is taken to have broken the run: a thread woken from its sleep runs within
// a few milliseconds even on a loaded machine, and this is ten times that and
// more, so that only a writer that will not ask is caught.
constexpr double silent_writer_margin_ms = 100;

verdict judge_narration(const narration::result &checked);
verdict judge_run(const run_record &run);

// "exited with status 3", "was killed by SIGSEGV (Segmentation fault)"
std::string end_text(const program_end &end);

} // namespace report
