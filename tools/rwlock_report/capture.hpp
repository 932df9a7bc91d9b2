// A narration read from a file or standard input: a capture, checked as it
// is read, with its watch's records if they came with it; judged, as a run
// is, by make_report.
#pragma once

#include "observed_run.hpp"
#include "options.hpp"
#include "output_file.hpp"

#include <optional>

// What the narration that the options name (FILE, or standard input) shows,
// read up to its first broken line, with the watch's records of its run
// (--watch-log); the picture, if any, must not replace the narration. Throws tool_error when either
// cannot be read, interrupted when a termination signal arrives.
report::observed_run read_capture(const options &o, const std::optional<output_file> &svg);
