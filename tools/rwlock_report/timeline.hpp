// The two lanes of a checked narration, main's and the writer's, and the two
// ways of drawing them: text for a terminal, SVG for a browser.
#pragma once

#include "narration.hpp"

#include <optional>
#include <string>
#include <vector>

namespace timeline
{

// What a thread is doing after a line.
enum class activity { absent, idle, sleeping, waiting, holding, ended };

struct step {
    narration::line line;
    activity main = activity::absent;
    activity writer = activity::absent;
    std::optional<double> ms; // arrival time, when known
};

// Each line of the narration with both threads' activity after it; arrival_ms
// is empty or holds one time per line.
std::vector<step> steps_of(const narration::result &checked, const std::vector<double> &arrival_ms);

// The lanes as text: one row per line, with the quiet iterations folded.
std::string terminal_view(const std::vector<step> &steps);

// The lanes as an SVG picture: holds, waits and the writer's sleep as bars,
// the writer's lines and main's lines around them labelled, and the caption's
// lines (the summary) above.
std::string svg_view(const std::vector<step> &steps, const std::vector<std::string> &caption);

} // namespace timeline
