// The report as JUnit XML, which CI servers show as a table of test cases:
// each run is a <testcase>, with a <failure> that says what the text says
// when it broke (the kind of break as its type, the diagnostic as its
// message, that line's text, each thread's state and whose fault it is),
// and the policy it showed as its output. A run that could not be made is
// an <error>. docs/report-formats.md lists its fields beside the JSON's and
// TAP's; tests/report/junit.xsd is the schema the tests hold it to.
#pragma once

#include "report.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace junit_view
{

// One run's <testcase>, named name ("hold:50 on 2 CPUs", a program, a
// file), with how long it took when that is known.
std::string test_case(std::string_view name, std::optional<double> seconds,
                      const report::narration_report &r);

// The <testcase> of a run that could not be made: an <error> with why.
std::string error_case(std::string_view name, std::string_view reason);

struct suite {
    std::string name;
    std::vector<std::string> cases; // test_case's and error_case's
    std::size_t failures = 0;       // the cases that broke
    std::size_t errors = 0;         // those that could not be made
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::string> output; // the lines that sum up the whole
};

// The document of one suite.
std::string document(const suite &s);

// A single narration's document: a suite of its one case.
std::string document(const report::narration_report &r);

// The document of a narration that could not be read, or a run that could
// not be made: a suite of one case in error.
std::string error_document(std::string_view reason);

} // namespace junit_view
