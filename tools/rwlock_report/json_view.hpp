// The report as one JSON object, for scripts: the verdict, the summary and
// every line with both threads' state after it. docs/report-json.md
// describes the object; its "format" changes whenever a field changes
// meaning or goes.
#pragma once

#include "narration.hpp"
#include "verdict.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_view
{

constexpr std::string_view format_version = "rwlock_report/1";

// A JSON string of any bytes: valid UTF-8 as it is (control characters, the
// quote and the backslash escaped), and each byte that is not part of valid
// UTF-8 as \u00XX of that byte, so that no input makes invalid JSON.
std::string quoted(std::string_view bytes);

// How --run made the program run, and how it ended.
struct run_end {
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
    // With --watch, when the writer still waited at main's end: whether it
    // was granted while the end was held back, and how long after main's
    // last release.
    std::optional<bool> exit_hold_granted;
    std::optional<double> grant_after_release_ms;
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

struct source {
    std::string name; // the file, "standard input", or the program that --run started
    std::optional<run_end> run;
};

// The whole object, ended by a newline; call_ms, with the watch, gives each
// line's call time on the program's clock (see narration::call_times).
std::string document(const source &from, const report::verdict &verdict,
                     const narration::result &checked, const narration::summary &summary,
                     const std::vector<std::optional<double>> &call_ms = {});

} // namespace json_view
