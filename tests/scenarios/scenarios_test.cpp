// Drives the real rwlock_exercise binary through every writer schedule that
// matters and checks its narration, exit status and use of the lock.
//
// The program's own timing decides little on a fast machine: main's loop is
// over before the writer's 200 ms delay ends. So the probe library, preloaded
// into the child, holds the writer's delay until a chosen point of main's run
// and, where that point is one of main's read holds, keeps the hold going
// until the writer is blocked in its request. Each interleaving below is thus
// forced, not hoped for. The same library watches the lock and fails the
// child with its own exit status on a destroy while the lock is held or
// awaited, a use after destroy, an unlock of a free lock, or a join or detach
// of the writer; its event log tells how often the lock was destroyed.

#include "child.hpp"
#include "narration.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using narration::kind;
using test_support::child_options;
using test_support::child_result;
using test_support::run_child;

struct exercise_run {
    child_result child;
    narration::result narration;
    std::vector<std::string> probe_log;
};

std::vector<std::string> read_lines(const std::string &path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Runs the program with the probe armed by the given settings.
exercise_run run_probed(std::vector<std::string> settings)
{
    static int run_number = 0;
    const std::string log = testing::TempDir() + "rwlock_probe." + std::to_string(getpid()) + "." +
                            std::to_string(++run_number) + ".log";
    std::remove(log.c_str());
    settings.push_back(test_support::preload({RWLOCK_PROBE, COARSE_TIMER}));
    settings.push_back("RWLOCK_PROBE_LOG=" + log);
    child_options options;
    options.environment = std::move(settings);
    exercise_run run;
    run.child = run_child({RWLOCK_EXERCISE}, options);
    run.narration = narration::check(run.child.out);
    run.probe_log = read_lines(log);
    std::remove(log.c_str());
    return run;
}

// The line number of the first line of this kind (and iteration), if any.
std::optional<int> line_of(const narration::result &result, kind k, int iteration = -1)
{
    const auto found =
        std::find_if(result.lines.begin(), result.lines.end(), [&](const narration::line &l) {
            return l.kind == k && (iteration < 0 || l.iteration == iteration);
        });
    if (found == result.lines.end()) {
        return std::nullopt;
    }
    return found->number;
}

std::vector<kind> writer_lines(const narration::result &result)
{
    std::vector<kind> kinds;
    for (const auto &l : result.lines) {
        if (l.kind >= kind::writer_start) {
            kinds.push_back(l.kind);
        }
    }
    return kinds;
}

long count_of(const std::vector<std::string> &log, const std::string &event)
{
    return std::count(log.begin(), log.end(), event);
}

// Line a comes strictly before line b, both present.
void expect_before(std::optional<int> a, std::optional<int> b, const char *what)
{
    ASSERT_TRUE(a.has_value() && b.has_value()) << what << ": a line is missing";
    EXPECT_LT(*a, *b) << what;
}

void expect_clean_end(const exercise_run &run)
{
    EXPECT_EQ(run.child.exit_status, 0) << test_support::describe_end(run.child);
    EXPECT_EQ(run.child.err, "");
    EXPECT_FALSE(run.narration.fault.has_value())
        << narration::describe(*run.narration.fault) << "\n"
        << run.child.out;
    for (const auto &event : run.probe_log) {
        EXPECT_EQ(event.rfind("violation", 0), std::string::npos) << event;
    }
}

// Test names, and what a failure prints of a row, come from the row's name.
template <typename Row> std::string param_name(const testing::TestParamInfo<Row> &row)
{
    return row.param.name;
}

// --- the program on its own ---------------------------------------------------

TEST(NormalRun, KeepsEveryRuleOfTheNarration)
{
    const child_result child = run_child({RWLOCK_EXERCISE});
    EXPECT_EQ(child.exit_status, 0) << test_support::describe_end(child);
    EXPECT_EQ(child.err, "");
    const narration::result result = narration::check(child.out);
    EXPECT_FALSE(result.fault.has_value()) << narration::describe(*result.fault) << "\n"
                                           << child.out;
}

TEST(NormalRun, UsesTheLockSafelyUnderTheProbe)
{
    const exercise_run run = run_probed({});
    expect_clean_end(run);
    EXPECT_EQ(count_of(run.probe_log, "init"), 1);
    EXPECT_LE(count_of(run.probe_log, "destroy"), 1);
}

// --- the writer cannot be started -----------------------------------------------

struct start_failure {
    const char *name;
    std::function<child_options()> options;
};
void PrintTo(const start_failure &row, std::ostream *os)
{
    *os << row.name;
}

// A stack limit this large leaves no room in the address space for a thread
// stack of that size, where the C library sizes thread stacks by it.
rlim_t unusable_stack_limit()
{
    return sizeof(void *) == 4 ? rlim_t{3} << 30 : rlim_t{100} << 40;
}

// The user "nobody": a root test run switches the child to it, since root is
// exempt from the process limit.
constexpr uid_t nobody = 65534;

class WriterCannotStart : public testing::TestWithParam<start_failure>
{
};

TEST_P(WriterCannotStart, ReportsItAloneWithStatusOne)
{
    if (GetParam().name == std::string("StackLimit") && !THREAD_STACK_FROM_RLIMIT) {
        GTEST_SKIP() << "the C library under test does not size thread stacks by RLIMIT_STACK";
    }
    const child_result child = run_child({RWLOCK_EXERCISE}, GetParam().options());
    EXPECT_EQ(child.exit_status, 1) << test_support::describe_end(child);
    EXPECT_EQ(child.out, "pthread_create() failed\n");
    EXPECT_EQ(child.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WriterCannotStart,
    testing::Values(start_failure{"StackLimit",
                                  [] {
                                      child_options options;
                                      options.limits = {{RLIMIT_STACK, unusable_stack_limit()}};
                                      return options;
                                  }},
                    start_failure{"ProcessLimit",
                                  [] {
                                      child_options options;
                                      options.unprivileged_user = nobody;
                                      options.limits = {{RLIMIT_NPROC, 0}};
                                      return options;
                                  }},
                    start_failure{"Interposed",
                                  [] {
                                      child_options options;
                                      options.environment = {test_support::preload({RWLOCK_PROBE}),
                                                             "RWLOCK_PROBE_LOG=/dev/null",
                                                             "RWLOCK_PROBE_FAIL_CREATE=1"};
                                      return options;
                                  }}),
    param_name<start_failure>);

// --- forced writer schedules -----------------------------------------------------

struct schedule {
    const char *name;
    const char *forces; // the interleaving, in one sentence
    std::string writer_at;
    bool keep_write_hold;
    long destroys;                   // how often main destroyed the lock
    std::size_t fewest_writer_lines; // the writer's lines are a prefix of its
    std::size_t most_writer_lines;   // five, of a length in this range
    std::function<void(const narration::result &)> order;
};
void PrintTo(const schedule &row, std::ostream *os)
{
    *os << row.name;
}

void no_order(const narration::result & /*unused*/) {}

// The writer asks while main holds its read lock in iteration n, and is
// granted only after main has let go.
std::function<void(const narration::result &)> writer_asks_during_hold(int n)
{
    return [n](const narration::result &r) {
        expect_before(line_of(r, kind::main_rdlock_done, n), line_of(r, kind::writer_wrlock_call),
                      "writer asks during main's hold");
        expect_before(line_of(r, kind::writer_wrlock_call), line_of(r, kind::main_unlock_call, n),
                      "writer asks during main's hold");
        if (line_of(r, kind::writer_wrlock_done)) {
            expect_before(line_of(r, kind::main_unlock_call, n),
                          line_of(r, kind::writer_wrlock_done),
                          "writer granted only after main's release");
        }
    };
}

const schedule schedules[] = {
    {"BeforeIterationZero",
     "The writer holds the lock before main first asks, and main's first request waits for the "
     "whole write hold.",
     "start", false, 1, 5, 5,
     [](const narration::result &r) {
         expect_before(line_of(r, kind::writer_wrlock_done), line_of(r, kind::main_rdlock_call, 0),
                       "writer granted before main's first request");
         expect_before(line_of(r, kind::writer_unlock_call), line_of(r, kind::main_rdlock_done, 0),
                       "main's first read grant after the write hold");
     }},
    {"DuringHoldOfIterationZero",
     "The writer asks and blocks while main holds its first read lock.", "hold:0", false, 1, 5, 5,
     writer_asks_during_hold(0)},
    {"DuringHoldOfAMiddleIteration",
     "The writer asks and blocks while main holds its read lock in iteration 50.", "hold:50", false,
     1, 5, 5, writer_asks_during_hold(50)},
    {"DuringHoldOfTheLastIteration",
     "The writer asks during main's last hold and then holds the lock for ever: main must end the "
     "process without waiting for it and without destroying the lock it holds.",
     "hold:99", true, 0, 2, 3, writer_asks_during_hold(99)},
    {"BetweenTwoIterations",
     "The writer takes the free lock between main's release of iteration 49 and its request of "
     "iteration 50, which waits behind the write hold.",
     "gap:50", false, 1, 5, 5,
     [](const narration::result &r) {
         expect_before(line_of(r, kind::main_unlock_done, 49), line_of(r, kind::writer_wrlock_call),
                       "writer asks after main's release");
         expect_before(line_of(r, kind::main_rdlock_call, 50), line_of(r, kind::writer_wrlock_done),
                       "writer granted while main's request is made");
         expect_before(line_of(r, kind::writer_unlock_call), line_of(r, kind::main_rdlock_done, 50),
                       "main's read grant after the write hold");
     }},
    {"RightAfterMainExit",
     "The writer claims the lock after \"[main] Exit\": main leaves the lock alone, and the writer "
     "can write nothing after main's last line.",
     "exit", false, 0, 1, 1, no_order},
    {"AfterTheLockIsDestroyed",
     "The writer's delay ends after main destroyed the lock, and the writer must leave it alone.",
     "destroy", false, 1, 1, 1, no_order},
    {"Never", "The writer never asks, and main destroys the lock it never shared.", "never", false,
     1, 0, 1, no_order},
};

class WriterSchedule : public testing::TestWithParam<schedule>
{
};

TEST_P(WriterSchedule, KeepsTheNarrationAndTheLocksLifetime)
{
    const schedule &s = GetParam();
    SCOPED_TRACE(s.forces);
    std::vector<std::string> settings = {"RWLOCK_PROBE_WRITER_AT=" + s.writer_at};
    if (s.keep_write_hold) {
        settings.emplace_back("RWLOCK_PROBE_KEEP_WRITE_HOLD=1");
    }
    const exercise_run run = run_probed(settings);
    expect_clean_end(run);

    EXPECT_EQ(
        count_of(run.probe_log, "writer released " + s.writer_at.substr(0, s.writer_at.find(':'))),
        s.writer_at == "never" ? 0 : 1)
        << "the schedule point was not reached";
    EXPECT_EQ(count_of(run.probe_log, "destroy"), s.destroys);

    const std::vector<kind> writer = writer_lines(run.narration);
    EXPECT_GE(writer.size(), s.fewest_writer_lines) << run.child.out;
    EXPECT_LE(writer.size(), s.most_writer_lines) << run.child.out;
    s.order(run.narration);
}

TEST(WriterSchedule, WriterAfterDestroyEndsWithoutTouchingTheLock)
{
    const exercise_run run = run_probed({"RWLOCK_PROBE_WRITER_AT=destroy"});
    expect_clean_end(run);
    const auto destroy = std::find(run.probe_log.begin(), run.probe_log.end(), "destroy");
    const auto ended = std::find(run.probe_log.begin(), run.probe_log.end(), "writer ended");
    ASSERT_NE(ended, run.probe_log.end()) << "the writer did not end after the destroy";
    EXPECT_LT(destroy, ended);
    EXPECT_EQ(count_of(run.probe_log, "writer asked"), 0);
}

TEST(WriterSchedule, WriterAfterExitHasClaimedTheLockMainLeftAlone)
{
    const exercise_run run = run_probed({"RWLOCK_PROBE_WRITER_AT=exit"});
    expect_clean_end(run);
    EXPECT_EQ(count_of(run.probe_log, "writer writes its request"), 1);
    EXPECT_EQ(run.narration.lines.back().kind, kind::main_exit);
}

INSTANTIATE_TEST_SUITE_P(Points, WriterSchedule, testing::ValuesIn(schedules),
                         param_name<schedule>);

// --- a coarse timer ----------------------------------------------------------------

// With a 4 ms tick each of main's 1 ms holds lasts a whole tick, so the loop
// takes at least 400 ms and the writer's 200 ms delay ends in the middle of
// it, by the program's own timing alone.
TEST(CoarseTimer, WriterAsksMidLoopAndMainWaitsBehindTheWriteHold)
{
    const exercise_run run = run_probed({"RWLOCK_COARSE_TIMER_TICK_US=4000"});
    expect_clean_end(run);
    const narration::result &r = run.narration;
    expect_before(line_of(r, kind::main_rdlock_done, 0), line_of(r, kind::writer_wrlock_call),
                  "writer asks after main's loop has begun");
    expect_before(line_of(r, kind::writer_unlock_done), line_of(r, kind::main_exit),
                  "writer done before main's loop ends");

    // Some read request of main's is made before the writer lets go and
    // granted only after: it waited behind the write hold.
    const auto release = line_of(r, kind::writer_unlock_call);
    ASSERT_TRUE(release.has_value());
    bool waited = false;
    for (int n = 0; n <= 99 && !waited; ++n) {
        const auto asked = line_of(r, kind::main_rdlock_call, n);
        const auto granted = line_of(r, kind::main_rdlock_done, n);
        waited = asked && granted && *asked < *release && *release < *granted;
    }
    EXPECT_TRUE(waited) << run.child.out;
    EXPECT_EQ(count_of(run.probe_log, "destroy"), 1);
}

// --- the probe itself --------------------------------------------------------------

struct mistake {
    const char *name;
    const char *argument;
    int status;
    const char *message;
};
void PrintTo(const mistake &row, std::ostream *os)
{
    *os << row.name;
}

const mistake mistakes[] = {
    {"DestroyReadHeld", "destroy-read-held", 81, "destroyed while it is held"},
    {"DestroyWriteHeld", "destroy-write-held", 81, "destroyed while it is held"},
    {"DestroyAwaited", "destroy-awaited", 82, "destroyed while a thread waits for it"},
    {"LockAfterDestroy", "lock-after-destroy", 83, "requested after it was destroyed"},
    {"UnlockAfterDestroy", "unlock-after-destroy", 83, "unlocked after it was destroyed"},
    {"DestroyTwice", "destroy-twice", 83, "destroyed a second time"},
    {"UnlockFree", "unlock-free", 84, "nobody holds is unlocked"},
    {"JoinWriter", "join-writer", 85, "joins the writer"},
    {"DetachWriter", "detach-writer", 85, "detaches the writer"},
    {"InitTwice", "init-twice", 86, "initialised again"},
    {"SleepHoldingNothing", "sleep-holding-nothing", 87, "sleeps while it holds no lock"},
};

// The fixture is this build's own, so it runs with this build's own probe.
class ProbeReports : public testing::TestWithParam<mistake>
{
};

TEST_P(ProbeReports, EachMistakeWithItsOwnStatus)
{
    child_options options;
    options.environment = {test_support::preload({MISUSE_PROBE}), "RWLOCK_PROBE_LOG=/dev/null"};
    const child_result child = run_child({RWLOCK_MISUSE, GetParam().argument}, options);
    EXPECT_EQ(child.exit_status, GetParam().status) << test_support::describe_end(child);
    EXPECT_NE(child.err.find(std::string("rwlock_probe: ")), std::string::npos) << child.err;
    EXPECT_NE(child.err.find(GetParam().message), std::string::npos) << child.err;
}

INSTANTIATE_TEST_SUITE_P(Mistakes, ProbeReports, testing::ValuesIn(mistakes), param_name<mistake>);

TEST(ProbeReports, NothingWhenTheLockIsUsedWell)
{
    child_options options;
    options.environment = {test_support::preload({MISUSE_PROBE}), "RWLOCK_PROBE_LOG=/dev/null"};
    const child_result child = run_child({RWLOCK_MISUSE, "clean"}, options);
    EXPECT_EQ(child.exit_status, 0) << test_support::describe_end(child);
    EXPECT_EQ(child.err, "");
}

TEST(ProbeReports, AScheduleThatCannotBeReadIsRefused)
{
    child_options options;
    options.environment = {test_support::preload({RWLOCK_PROBE}), "RWLOCK_PROBE_LOG=/dev/null",
                           "RWLOCK_PROBE_WRITER_AT=hold:x"};
    const child_result child = run_child({RWLOCK_EXERCISE}, options);
    EXPECT_EQ(child.exit_status, 80) << test_support::describe_end(child);
    EXPECT_EQ(child.out, "");
}

} // namespace
