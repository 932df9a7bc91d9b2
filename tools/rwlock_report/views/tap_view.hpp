// The report as TAP, the Test Anything Protocol (version 14), for a test
// harness (prove, meson's protocol 'tap', a kernel selftest's runner): each
// run is a test point, "ok" when it kept the program's rules, and its YAML
// block says what the text says of it: the kind of break, its line and that
// line's text, each thread's state and whose fault it is, or the policy.
// docs/report-formats.md lists its fields beside the JSON's and JUnit's.
#pragma once

#include "report.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tap_view
{

// One run's test point, numbered from 1 and named name ("hold:50 on 2
// CPUs", a program, a file): its line and its YAML block.
std::string point(std::size_t number, std::string_view name, const report::narration_report &r);

// A single narration's document: a plan of one, and its point.
std::string document(const report::narration_report &r);

// Many runs' document: a plan of as many points as runs were made, the
// points in order, then the lines that sum up the whole as diagnostics.
std::string document(const std::vector<std::string> &points, const std::vector<std::string> &whole);

// The document of runs that could not be made as asked: the points of
// those that were, then "Bail out!" and why.
std::string bail_out(const std::vector<std::string> &points, std::string_view reason);

} // namespace tap_view
