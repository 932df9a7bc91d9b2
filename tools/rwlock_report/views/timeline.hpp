// The two lanes of a checked narration, main's and the writer's, and the two
// ways of drawing them: text for a terminal, SVG for a browser.
#pragma once

#include "narration.hpp"

#include <optional>
#include <string>
#include <vector>

namespace timeline
{

struct step {
    narration::line line;
    narration::state state; // both threads' state after the line
    // With the watch: the program's own time of the lock call the line
    // announces or reports (see narration::call_times), in ms.
    std::optional<double> call_ms;
};

// How long from one step's line to another's: by the program's own clock
// where the watch saw both calls, else by the lines' arrival; none when
// neither was timed. Every duration the views show comes from here.
std::optional<double> duration(const step &from, const step &to);

struct lanes {
    std::vector<step> steps;
    bool timed = false; // every line has its arrival time
};

// Each line of the narration with both threads' state after it, and its
// call's time, when call_ms (one per line) has them.
lanes lanes_of(const narration::result &checked,
               const std::vector<std::optional<double>> &call_ms = {});

// The lanes as text, no wider than 100 columns: one row per line, with the
// quiet iterations folded.
std::string terminal_view(const lanes &lanes);

// The lanes as an SVG picture: holds, waits and the writer's sleep as bars,
// the writer's lines and main's lines around them labelled, and the caption's
// lines (the summary) above.
std::string svg_view(const lanes &lanes, const std::vector<std::string> &caption);

} // namespace timeline
