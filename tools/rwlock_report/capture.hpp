// A narration read from a file or standard input: a capture, checked as it
// is read and judged by its lines alone, or with its watch's records too.
#pragma once

#include "options.hpp"
#include "output_file.hpp"
#include "report.hpp"

#include <optional>

// The report on the narration that the options name (FILE, or standard
// input), which the picture, if any, must not replace. Throws tool_error
// when it cannot be read, interrupted when a termination signal arrives.
report::narration_report read_capture(const options &o, const std::optional<output_file> &svg);
