// The report on one narration, made once, as the narration is read: the
// lines that kept the rules with both threads' state after each, the
// summary, the verdict and, for --run, how the run was made and ended.
// Every view (the text, the timeline, the picture, the JSON, TAP and JUnit)
// reads this one object and works nothing out again.
#pragma once

#include "narration.hpp"
#include "schedules.hpp"
#include "verdict.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report
{

// How a run was asked to be made, as its report says it and judges it: what
// was preloaded, the clock and CPUs it ran under, the schedule forced, the
// watch; and the limits of a sound run under them.
struct run_conditions {
    std::string program;
    // The libraries preloaded, in order, the caller's own LD_PRELOAD last
    // ("LD_PRELOAD=..."), as the run line names them.
    std::vector<std::string> preloaded;
    bool watched = false;                      // --watch
    std::optional<std::string> watch_library;  // the preloaded one; none for a linked watch
    std::optional<schedules::forced> schedule; // the probe's point that forced the writer
    std::optional<int> tick_ms;                // the coarse tick it ran under, if any
    bool tick_built_in = false;                // kept by the program's own build
    std::optional<int> slack_ms;               // the kernel's timer slack it ran under, if any
    std::vector<int> cpus;                     // the CPUs it was kept to; empty for any
    bool to_file = false;                      // its standard output was a file, not a terminal
    // How long the watch holds main's end back while the writer waits.
    double hold_ms = 0;
    // The writer's delay as the tick and the slack make it, when nothing
    // forces the writer's schedule: a writer that never asks long after it
    // while main still loops has broken the run.
    std::optional<double> writer_delay_ms;
    // The longest a sound run writes no line: the writer's hold as the tick
    // and the slack make it, which main waits out in its next request.
    double sound_quiet_ms = 0;

    bool watch_linked() const { return watched && !watch_library; }
    bool spread() const { return schedule && schedule->cpus > 1; } // a CPU for each thread
};

// How --run made the program run, and how it ended.
struct run_made {
    run_conditions asked;
    program_end end;
    bool slack_confirmed = false; // the kernel's own record showed the slack
    bool watched = false;         // the watch reached it
    std::string line;             // the text's run line: "run: PROGRAM, ..., exit status 0"
};

struct narration_report {
    std::string name; // the file, "standard input", or the program that --run started
    narration::result checked;
    narration::summary summary;
    report::verdict verdict;
    // With --watch, for each line: when the lock call it announces was
    // entered, or the one it reports returned, in ms since the program
    // started, on the program's own clock; empty without the watch.
    std::vector<std::optional<double>> call_ms;
    std::optional<run_made> run; // --run only
    // --watch-log only: the file of the watch's records the capture was
    // judged with.
    std::optional<std::string> watch_log;
    // From the watch's records, when the writer still waited at main's end:
    // whether it was granted while the end was held back, and how long after
    // main's last release.
    std::optional<bool> exit_hold_granted;
    std::optional<double> grant_after_release_ms;
    // What standard error says of the report besides its verdict: a watch
    // that saw none of the lock's calls.
    std::vector<std::string> warnings;

    bool broken() const { return verdict.kind != break_kind::none; }
    // "keeps" or "breaks": the verdict in the word that scripts compare.
    std::string_view verdict_word() const { return broken() ? "breaks" : "keeps"; }
    // The policy's words, "not judged, the run broke" once it broke.
    std::string_view policy() const { return narration::policy_words(summary, !broken()); }
};

} // namespace report
