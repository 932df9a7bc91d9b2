// Runs the program under helgrind and under DRD, on its own, with the writer
// taking the lock in the middle of main's loop, and under the probe's forced
// writer schedules, and expects neither tool to find an error.
//
// Both tools see every lock operation and every memory access of both
// threads, so they would see a lock destroyed while the writer holds or
// awaits it, or the writer's and main's use of the lock or of stdout
// unordered. Each run must also keep the narration's rules, end with status
// 0, and show the line that proves it went as planned, so that a run in which
// the writer never came cannot pass for the mid-loop one.

#include "child.hpp"
#include "coarse_tick_rule.h"
#include "narration.hpp"
#include "scratch.hpp"
#include "valgrind_command.hpp"
#include "watch_log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace
{

struct run_case {
    const char *name;
    std::vector<std::string> settings; // for the coarse timer or the probe
    const char *reached;               // a line of the narration that shows the run went as planned
    const char *writer_at = nullptr;   // the probe's schedule point, if the probe forces one
};

// The probe's schedules, where the writer takes or claims the lock. Where the
// writer still holds the lock when the process ends (on its own under a slow
// enough run, and by force at hold:99 and parked before its unlock), helgrind
// would report it as a thread exiting with a lock held; valgrind.supp says why
// that report is false.
const run_case cases[] = {
    {"OnItsOwn", {}, "[main] Exit"},
    // Each 1 ms hold lasts a 4 ms tick, so the writer takes the lock mid-loop
    // by the program's own timing, and main's next read request waits.
    {"CoarseTimer",
     {std::string(RWLOCK_COARSE_TICK_SETTING) + "=4000"},
     "[Thread] pthread_rwlock_wrlock() - done"},
    {"BeforeIterationZero", {}, "[Thread] pthread_rwlock_unlock() - done, exit thread", "start"},
    {"DuringHoldOfIterationZero",
     {},
     "[Thread] pthread_rwlock_unlock() - done, exit thread",
     "hold:0"},
    {"DuringHoldOfAMiddleIteration",
     {},
     "[Thread] pthread_rwlock_unlock() - done, exit thread",
     "hold:50"},
    {"DuringHoldOfTheLastIteration", {"RWLOCK_PROBE_KEEP_WRITE_HOLD=1"}, "[main] Exit", "hold:99"},
    {"BetweenTwoIterations", {}, "[Thread] pthread_rwlock_unlock() - done, exit thread", "gap:50"},
    {"ParkedBeforeItsUnlockAtMainsClose",
     {"RWLOCK_PROBE_PARK_UNLOCK=before"},
     "[Thread] call pthread_rwlock_unlock()",
     "end"},
    {"ParkedAfterItsUnlockAtMainsClose",
     {"RWLOCK_PROBE_PARK_UNLOCK=after"},
     "[Thread] call pthread_rwlock_unlock()",
     "end"},
    {"UnlocksBetweenExitAndClose",
     {"RWLOCK_PROBE_PARK_UNLOCK=until-exit"},
     "[Thread] call pthread_rwlock_unlock()",
     "end"},
    {"RightAfterMainExit", {}, "[main] Exit", "exit"},
    {"AfterTheLockIsDestroyed", {}, "[main] Exit", "destroy"},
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
    const std::string name = std::string(run.tool) + "." + run.what.name;
    const std::string probe_log = test_support::scratch_path("probe." + name);
    const std::string watch_log = test_support::scratch_path("watch." + name);
    std::remove(probe_log.c_str());
    std::remove(watch_log.c_str());
    if (run.what.writer_at != nullptr) {
        options.environment.push_back(
            test_support::preload({RWLOCK_WATCH, RWLOCK_PROBE, COARSE_TIMER}));
        options.environment.push_back("RWLOCK_PROBE_LOG=" + probe_log);
        options.environment.push_back("RWLOCK_WATCH_LOG=" + watch_log);
        options.environment.push_back(std::string("RWLOCK_PROBE_WRITER_AT=") + run.what.writer_at);
    } else if (!run.what.settings.empty()) {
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

    if (run.what.writer_at != nullptr) {
        const std::string events = test_support::read_file(probe_log);
        const std::string point(run.what.writer_at);
        EXPECT_NE(events.find("writer released " + point.substr(0, point.find(':')) + "\n"),
                  std::string::npos)
            << events;
        narration::watch_log watch;
        watch.feed(test_support::read_file(watch_log));
        EXPECT_TRUE(watch.greeted()) << "the watch did not reach the program";
        EXPECT_FALSE(watch.finding().has_value()) << watch.finding()->what;
        std::remove(probe_log.c_str());
        std::remove(watch_log.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Program, UnderValgrind, testing::ValuesIn(every_tool_run()),
                         [](const testing::TestParamInfo<tool_run> &row) {
                             const std::string tool = row.param.tool;
                             return std::string(tool == "drd" ? "Drd" : "Helgrind") + "_" +
                                    row.param.what.name;
                         });

} // namespace
