// Runs the program under helgrind and under DRD, on its own and with the
// writer taking the lock in the middle of main's loop, and expects neither
// tool to find an error.
//
// Both tools see every lock operation and every memory access of both
// threads, so they would see a lock destroyed while the writer holds or
// awaits it, or the writer's and main's use of the lock or of stdout
// unordered. Each run must also keep the narration's rules, end with status
// 0, and show the line that proves it went as planned, so that a run in which
// the writer never came cannot pass for the mid-loop one.

#include "child.hpp"
#include "narration.hpp"
#include "valgrind_command.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

struct run_case {
    const char *name;
    std::vector<std::string> settings; // for the coarse timer
    const char *reached;               // a line of the narration that shows the run went as planned
};

const run_case cases[] = {
    {"OnItsOwn", {}, "[main] Exit"},
    // Each 1 ms hold lasts a 4 ms tick, so the writer takes the lock mid-loop
    // by the program's own timing, and main's next read request waits.
    {"CoarseTimer", {"COARSE_TIMER_TICK_US=4000"}, "[Thread] pthread_rwlock_wrlock() - done"},
};

const char *const tools[] = {"helgrind", "drd"};

struct tool_run {
    const char *tool;
    run_case what;
};
void PrintTo(const tool_run &row, std::ostream *os)
{
    *os << row.tool << " " << row.what.name;
}

std::vector<tool_run> every_tool_run()
{
    std::vector<tool_run> runs;
    for (const char *tool : tools) {
        for (const run_case &what : cases) {
            runs.push_back({tool, what});
        }
    }
    return runs;
}

class UnderValgrind : public testing::TestWithParam<tool_run>
{
};

TEST_P(UnderValgrind, NoErrorAndTheNarrationKeepsItsRules)
{
    const tool_run &run = GetParam();
    test_support::child_options options;
    // Ten times what the slower of these runs takes under either tool on a
    // busy 2-core machine (about 3 s).
    options.timeout = std::chrono::seconds(30);
    options.environment = run.what.settings;
    if (!run.what.settings.empty()) {
        options.environment.push_back(test_support::preload({COARSE_TIMER}));
    }

    const test_support::child_result child =
        test_support::run_child(valgrind::command(run.tool, {RWLOCK_EXERCISE}), options);

    EXPECT_EQ(child.exit_status, 0) << test_support::describe_end(child);
    EXPECT_EQ(child.err, "");
    const narration::result narration = narration::check(child.out);
    EXPECT_FALSE(narration.fault.has_value()) << narration::describe(*narration.fault) << "\n"
                                              << child.out;
    EXPECT_NE(child.out.find(std::string(run.what.reached) + "\n"), std::string::npos) << child.out;
}

INSTANTIATE_TEST_SUITE_P(Program, UnderValgrind, testing::ValuesIn(every_tool_run()),
                         [](const testing::TestParamInfo<tool_run> &row) {
                             const std::string tool = row.param.tool;
                             return std::string(tool == "drd" ? "Drd" : "Helgrind") + "_" +
                                    row.param.what.name;
                         });

} // namespace
