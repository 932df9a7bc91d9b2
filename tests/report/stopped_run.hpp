// A run of the report tool during which the test stops the tool itself,
// for the tests of how the tool takes its own stop.
#pragma once

#include "child.hpp"
#include "narrations.hpp"
#include "report_files.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace report_files
{

// A run during which the tool itself is stopped: its program, and the
// tool's output, with "exit N" last on standard output.
struct stopped_run {
    std::string program;
    test_support::child_result result;
};

// Runs the tool with the options (--run --program PROGRAM follow them) on a
// program that does `first`, writes the first `lines_before` lines of a
// sound narration and waits for the test, which stops the tool with SIGSTOP
// for `seconds` (as sleep(1) takes them), lets it go on with SIGCONT, and
// lets the program write the rest and exit 0.
inline stopped_run run_with_the_tool_stopped(const std::string &tool, const std::string &options,
                                             const std::string &seconds, int lines_before,
                                             const std::string &first = "")
{
    const std::vector<std::string> lines = test_narrations::writer_first(48);
    const auto split = lines.begin() + lines_before;
    const std::string first_part = write_temp(
        "stopped.first", test_narrations::join(std::vector<std::string>(lines.begin(), split)));
    const std::string second_part = write_temp(
        "stopped.second", test_narrations::join(std::vector<std::string>(split, lines.end())));
    const std::string ready = temp_path("stopped.ready");
    const std::string go = temp_path("stopped.go");
    std::remove(ready.c_str());
    std::remove(go.c_str());
    stopped_run run;
    run.program = write_script("waits-for-the-test.sh",
                               first + "cat \"$FIRST_PART\"\n"
                                       ": > \"$READY\"\n"
                                       "while [ ! -e \"$GO\" ]; do sleep 0.01; done\n"
                                       "cat \"$SECOND_PART\"\n");
    run.result = test_support::run_child(
        {"/bin/sh", "-c",
         "FIRST_PART=\"$1\" SECOND_PART=\"$2\" READY=\"$3\" GO=\"$4\" \"$0\" " + options +
             " --run --program \"$5\" & report=$!\n"
             "i=0; while [ ! -e \"$3\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done\n"
             "kill -STOP $report; sleep " +
             seconds +
             "; kill -CONT $report; : > \"$4\"\n"
             "wait $report; echo \"exit $?\"",
         tool, first_part, second_part, ready, go, run.program});
    return run;
}

} // namespace report_files
