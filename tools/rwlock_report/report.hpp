// The report on one narration, made once, as the narration is read: the
// lines that kept the rules with both threads' state after each, the
// summary, the verdict and, for --run, how the run was made and ended.
// Every view (the text, the timeline, the picture, the JSON, TAP and JUnit)
// reads this one object and works nothing out again.
#pragma once

#include "narration.hpp"
#include "verdict.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report
{

// How --run made the program run, and how it ended.
struct run_made {
    int exit_status = -1; // -1 when a signal ended it
    int signal = 0;
    std::optional<int> tick_ms;          // the coarse tick it ran under, if any
    std::optional<int> slack_ms;         // the kernel's timer slack it ran under, if any
    bool slack_confirmed = false;        // the kernel's own record showed that slack
    std::vector<int> cpus;               // the CPUs it was kept to; empty for any
    std::optional<std::string> schedule; // the probe's point that forced the writer, if any
    bool spread = false;                 // each thread kept to a CPU of its own
    bool to_file = false;                // its standard output was a file, not a terminal
    bool watched = false;                // the watch reached it
    bool stopped = false;                // the tool ended it
    std::string line;                    // the text's run line: "run: PROGRAM, ..., exit status 0"
    // Processes still running when the program had ended by itself, which
    // the tool killed.
    int left_running = 0;
    // Each time the tool itself was stopped during the run: for how long,
    // and after which line (none: before the first). Arrival times of the
    // lines after it are the tool's, not the program's.
    struct suspension {
        std::optional<int> after_line;
        double ms = 0;
    };
    std::vector<suspension> suspensions;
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

    bool broken() const { return verdict.kind != break_kind::none; }
    // "keeps" or "breaks": the verdict in the word that scripts compare.
    std::string_view verdict_word() const { return broken() ? "breaks" : "keeps"; }
    // The policy's words, "not judged, the run broke" once it broke.
    std::string_view policy() const { return narration::policy_words(summary, !broken()); }
};

} // namespace report
