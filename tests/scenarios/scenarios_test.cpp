// Drives the real rwlock_exercise binary through every writer schedule that
// matters and checks its narration, exit status, use of the lock and the
// length of its sleeps.
//
// The program's own timing decides little on a fast machine: main's loop is
// over before the writer's 200 ms delay ends. So the probe library, preloaded
// into the child, holds the writer's delay until a chosen point of main's run
// and, where that point is one of main's read holds, keeps the hold going
// until the writer is blocked in its request. Each interleaving below is thus
// forced, not hoped for, and each row asserts only orders that the probe or
// the lock itself forces. The probe's event log tells how often the lock was
// destroyed, in which order the threads reached the schedule's points, and
// how long each stretch of the run lasted.
//
// Ahead of the probe, the watch of the lock (preload/watch.c, each of its
// checks proved in tests/watch) is armed in every probed run, as
// rwlock_report --watch arms it in a user's: it fails the child with its own
// exit status on each misuse, and its records, read by the same rules the
// report reads them by, must show every call succeed and the grants never
// overlap.

#include "child.hpp"
#include "coarse_tick_rule.h"
#include "narration.hpp"
#include "probe_log.hpp"
#include "probe_protocol.h"
#include "row_name.hpp"
#include "scratch.hpp"
#include "watch_log.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using narration::kind;
using narration::last_iteration;
using test_support::child_options;
using test_support::child_result;
using test_support::run_child;
using test_support::unusable_stack_limit;

struct exercise_run {
    child_result child;
    narration::result narration;
    std::vector<std::string> probe_log;
    narration::watch_log watch;
};

// Runs the program, with the given arguments, watched, and the probe armed
// by the given settings.
exercise_run run_probed(std::vector<std::string> settings,
                        const std::vector<std::string> &arguments = {})
{
    static int run_number = 0;
    const std::string name = std::to_string(++run_number) + ".log";
    const std::string log = test_support::scratch_path("probe." + name);
    const std::string watch_log = test_support::scratch_path("watch." + name);
    std::remove(log.c_str());
    std::remove(watch_log.c_str());
    settings.push_back(test_support::preload({RWLOCK_WATCH, RWLOCK_PROBE, COARSE_TIMER}));
    settings.push_back("RWLOCK_PROBE_LOG=" + log);
    settings.push_back("RWLOCK_WATCH_LOG=" + watch_log);
    child_options options;
    options.environment = std::move(settings);
    std::vector<std::string> command = {RWLOCK_EXERCISE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    exercise_run run;
    run.child = run_child(command, options);
    run.narration = narration::check(run.child.out);
    run.probe_log = probe_log::read(log);
    run.watch.feed(test_support::read_file(watch_log));
    std::remove(log.c_str());
    std::remove(watch_log.c_str());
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
        if (narration::is_writer(l.kind)) {
            kinds.push_back(l.kind);
        }
    }
    return kinds;
}

std::string joined(const std::vector<std::string> &log)
{
    std::string text;
    for (const auto &event : log) {
        text += event + "\n";
    }
    return text;
}

// Line a comes strictly before line b, both present.
void expect_before(std::optional<int> a, std::optional<int> b, const char *what)
{
    ASSERT_TRUE(a.has_value() && b.has_value()) << what << ": a line is missing";
    EXPECT_LT(*a, *b) << what;
}

// The probe logged these events, in this order (others may come between);
// an event that ends in '*' is any that begins as it does.
void expect_events_in_order(const std::vector<std::string> &log,
                            const std::vector<std::string> &events)
{
    auto from = log.begin();
    for (const auto &event : events) {
        const bool prefix = !event.empty() && event.back() == '*';
        const std::string wanted = prefix ? event.substr(0, event.size() - 1) : event;
        const auto found = std::find_if(from, log.end(), [&](const std::string &logged) {
            return prefix ? logged.rfind(wanted, 0) == 0 : logged == wanted;
        });
        ASSERT_TRUE(found != log.end()) << "\"" << event << "\" missing, or too early, in\n"
                                        << joined(log);
        from = found + 1;
    }
}

void expect_clean_end(const exercise_run &run)
{
    EXPECT_EQ(run.child.exit_status, 0) << test_support::describe_end(run.child);
    EXPECT_EQ(run.child.err, "");
    EXPECT_FALSE(run.narration.fault.has_value())
        << narration::describe(*run.narration.fault) << "\n"
        << run.child.out;
    EXPECT_TRUE(run.watch.greeted()) << "the watch did not reach the program";
    EXPECT_FALSE(run.watch.finding().has_value()) << run.watch.finding()->what;
}

// Each stretch lasts at least as long as the program's sleeps inside it ask
// for, since a sleep never ends early. No upper bound is checked: how much
// longer a sleep lasts is the machine's business (timer slack, load, a
// sanitizer or valgrind underneath), so an upper bound could fail a sound
// program on a busy machine and would tell nothing about the program.
void expect_at_least(const exercise_run &run, const probe_log::stretch &s)
{
    const std::optional<long> measured = probe_log::measured_us(run.probe_log, s);
    ASSERT_TRUE(measured.has_value()) << s.name << " not measured:\n" << joined(run.probe_log);
    EXPECT_GE(*measured, s.least_us) << s.name;
}

void expect_main_sleeps(const exercise_run &run)
{
    expect_at_least(run, probe_log::main_loop);
    expect_at_least(run, probe_log::main_hold);
}

// Test names, and what a failure prints of a row, come from the row's name.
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

TEST(NormalRun, UsesTheLockSafelyAndSleepsItsFullTimeUnderTheProbe)
{
    const exercise_run run = run_probed({});
    expect_clean_end(run);
    EXPECT_EQ(probe_log::count_of(run.probe_log, "init"), 1);
    EXPECT_LE(probe_log::count_of(run.probe_log, "destroy"), 1);
    expect_main_sleeps(run);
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
                                      // Root is exempt from the process limit.
                                      options.unprivileged_user = test_support::nobody;
                                      options.limits = {{RLIMIT_NPROC, 0}};
                                      return options;
                                  }},
                    start_failure{"Interposed",
                                  [] {
                                      child_options options;
                                      // The watch fails the run if the program
                                      // goes on to use the lock.
                                      options.environment = {
                                          test_support::preload({RWLOCK_WATCH, RWLOCK_PROBE}),
                                          "RWLOCK_WATCH_LOG=/dev/null",
                                          "RWLOCK_PROBE_LOG=/dev/null",
                                          "RWLOCK_PROBE_FAIL_CREATE=1"};
                                      return options;
                                  }}),
    test_support::row_name<start_failure>);

// --- forced writer schedules -----------------------------------------------------

struct schedule {
    const char *name;
    const char *forces; // the interleaving, in one sentence
    std::vector<std::string> settings;
    long destroys;                   // how often main destroyed the lock
    std::size_t fewest_writer_lines; // the writer's lines are a prefix of its
    std::size_t most_writer_lines;   // five, of a length in this range
    std::vector<std::string> events; // the probe logs these, in this order
    std::function<void(const narration::result &)> order;
    bool needs_two_cpus = false;
    // Logged in the writer's hold, after the events: cut off with it when
    // main's close comes first.
    std::vector<std::string> hold_events = {};
};
void PrintTo(const schedule &row, std::ostream *os)
{
    *os << row.name;
}

void no_order(const narration::result & /*unused*/) {}

std::string writer_at(const std::string &point)
{
    return std::string(RWLOCK_PROBE_WRITER_AT_SETTING) + "=" + point;
}

std::string writer_at(const std::string &point, int iteration)
{
    return writer_at(point + ":" + std::to_string(iteration));
}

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

// The writer's request line comes while main is inside its release of
// iteration n: main goes on only once the writer has asked.
std::function<void(const narration::result &)> writer_asks_within_release(int n)
{
    return [n](const narration::result &r) {
        expect_before(line_of(r, kind::main_unlock_call, n), line_of(r, kind::writer_wrlock_call),
                      "writer asks once main is in its release");
        expect_before(line_of(r, kind::writer_wrlock_call), line_of(r, kind::main_unlock_done, n),
                      "main's release returns only after the writer asked");
    };
}

// The writer asks after main's last release, and has asked to release the
// lock itself before main goes on from there.
void writer_within_main_last_release(const narration::result &r)
{
    expect_before(line_of(r, kind::main_unlock_call, last_iteration),
                  line_of(r, kind::writer_wrlock_call), "writer asks after main's last release");
    expect_before(line_of(r, kind::writer_unlock_call),
                  line_of(r, kind::main_unlock_done, last_iteration),
                  "writer at its release before main goes on");
}

const schedule schedules[] = {
    {"BeforeIterationZero",
     "The writer holds the lock before main first asks, and main's first request waits for the "
     "whole write hold.",
     {writer_at("start")},
     1,
     5,
     5,
     {"writer released start", "writer granted"},
     [](const narration::result &r) {
         // main goes on once the writer is granted, which may be before the
         // writer has written so: its request line is what comes first.
         expect_before(line_of(r, kind::writer_wrlock_call), line_of(r, kind::main_rdlock_call, 0),
                       "writer asks before main's first request");
         expect_before(line_of(r, kind::writer_unlock_call), line_of(r, kind::main_rdlock_done, 0),
                       "main's first read grant after the write hold");
     }},
    {"DuringHoldOfIterationZero",
     "The writer asks and blocks while main holds its first read lock.",
     {writer_at("hold", 0)},
     1,
     5,
     5,
     {"writer released hold", "writer asked"},
     writer_asks_during_hold(0)},
    {"DuringHoldOfAMiddleIteration",
     "The writer asks and blocks while main holds its read lock in iteration 50.",
     {writer_at("hold", 50)},
     1,
     5,
     5,
     {"writer released hold", "writer asked"},
     writer_asks_during_hold(50)},
    {"DuringHoldOfTheLastIteration",
     "The writer asks during main's last hold and then holds the lock for ever: main must end the "
     "process without waiting for it and without destroying the lock it holds.",
     {writer_at("hold", last_iteration), "RWLOCK_PROBE_KEEP_WRITE_HOLD=1"},
     0,
     2,
     3,
     {"writer released hold", "writer asked"},
     writer_asks_during_hold(last_iteration)},
    {"BetweenTwoIterations",
     "The writer takes the free lock between main's release of iteration 49 and its request of "
     "iteration 50, which waits behind the write hold.",
     {writer_at("gap", 50)},
     1,
     5,
     5,
     {"writer released gap", "writer granted"},
     [](const narration::result &r) {
         expect_before(line_of(r, kind::main_unlock_done, 49), line_of(r, kind::writer_wrlock_call),
                       "writer asks after main's release");
         expect_before(line_of(r, kind::main_rdlock_call, 50), line_of(r, kind::writer_wrlock_done),
                       "writer granted while main's request is made");
         expect_before(line_of(r, kind::writer_unlock_call), line_of(r, kind::main_rdlock_done, 50),
                       "main's read grant after the write hold");
     }},
    {"InsideAMiddleRelease",
     "The writer asks while main is inside its release of iteration 50: main makes its real "
     "unlock only once the writer has made its request, so that the two calls are made together.",
     {writer_at("release", 50)},
     1,
     5,
     5,
     {"writer released release", "writer asked"},
     writer_asks_within_release(50)},
    {"RightAfterAMiddleRelease",
     "The writer asks once main's real unlock of iteration 50 has returned, before main's next "
     "request: main goes on only once the writer has made its request.",
     {writer_at("after", 50)},
     1,
     5,
     5,
     {"writer released after", "writer asked"},
     writer_asks_within_release(50)},
    {"RequestLineLongBeforeTheRequest",
     "The writer writes its request line during main's hold of iteration 50 and makes the "
     "request only once main's read of iteration 51 has been granted, which the lines then show "
     "overtaking it.",
     {writer_at("late", 50)},
     1,
     5,
     5,
     {"writer released late", "writer wrote its request line", "main granted its next read"},
     [](const narration::result &r) {
         writer_asks_during_hold(50)(r);
         if (line_of(r, kind::writer_wrlock_done)) {
             expect_before(line_of(r, kind::main_rdlock_done, 51),
                           line_of(r, kind::writer_wrlock_done),
                           "main's next read granted before the writer's request");
         }
     }},
    {"OnCPUsOfTheirOwn",
     "The writer asks and blocks during main's hold of iteration 50, each thread kept to a CPU of "
     "its own.",
     {writer_at("hold", 50), "RWLOCK_PROBE_SPREAD=1"},
     1,
     5,
     5,
     {"main on CPU *", "writer released hold", "writer asked"},
     writer_asks_during_hold(50),
     true},
    {"InsideAMiddleReadRequest",
     "The writer asks while main is inside its read request of iteration 50, stopped there if "
     "the call lasts long enough, else just after it: either way before main says it is granted.",
     {writer_at("in-rdlock", 50)},
     1,
     5,
     5,
     {"writer released in-rdlock", "writer goes on: *", "writer asked"},
     [](const narration::result &r) {
         expect_before(line_of(r, kind::main_rdlock_call, 50), line_of(r, kind::writer_wrlock_call),
                       "writer asks once main is in its request");
         expect_before(line_of(r, kind::writer_wrlock_call), line_of(r, kind::main_rdlock_done, 50),
                       "main says it is granted only after the writer asked");
     }},
    {"InsideTheWritersRequest",
     "main asks for its read lock of iteration 50 while the writer is inside its write request, "
     "stopped there if the call lasts long enough, else holding the lock.",
     {writer_at("in-wrlock", 50)},
     1,
     5,
     5,
     {"writer released in-wrlock", "writer asked", "main goes on: *"},
     [](const narration::result &r) {
         expect_before(line_of(r, kind::main_rdlock_call, 50), line_of(r, kind::writer_wrlock_call),
                       "writer asks once main is at its request");
         expect_before(line_of(r, kind::writer_wrlock_call), line_of(r, kind::main_rdlock_done, 50),
                       "main's grant only after the writer asked");
     }},
    {"RequestsMadeTogether",
     "main's read request of iteration 50 and the writer's request are made at one instant, each "
     "thread on a CPU of its own.",
     {writer_at("together", 50), "RWLOCK_PROBE_SPREAD=1"},
     1,
     5,
     5,
     {"main on CPU *", "writer released together", "writer asked"},
     [](const narration::result &r) {
         expect_before(line_of(r, kind::main_rdlock_call, 50), line_of(r, kind::writer_wrlock_call),
                       "writer asks once main is at its request");
     },
     true},
    {"ThreadsMovedDuringTheirHolds",
     "The threads swap CPUs during main's hold of iteration 50, in which the writer asks and "
     "blocks, and swap back during the writer's hold.",
     {writer_at("migrate", 50), "RWLOCK_PROBE_SPREAD=1"},
     1,
     5,
     5,
     {"main on CPU *", "main moved to CPU *", "writer released migrate", "writer asked"},
     writer_asks_during_hold(50),
     true,
     {"the writer moved to CPU *"}},
    {"TheProgramsOwnClock",
     "The writer's delay is its own 200 ms while each of main's holds lasts a 4 ms tick, so the "
     "writer asks in the middle of main's loop.",
     {writer_at("clock")},
     1,
     5,
     5,
     {"writer released clock", "writer asked"},
     [](const narration::result &r) {
         expect_before(line_of(r, kind::main_rdlock_done, 10), line_of(r, kind::writer_wrlock_call),
                       "writer asks after its own delay, not at once");
         expect_before(line_of(r, kind::writer_wrlock_call),
                       line_of(r, kind::main_rdlock_call, last_iteration),
                       "writer asks while main's loop runs");
     }},
    {"LockFilledBeforeItsInit",
     "The lock object is filled with other bytes than zero before main initialises it, and the "
     "writer asks and blocks during main's hold of iteration 50.",
     {writer_at("filled", 50)},
     1,
     5,
     5,
     {"the lock filled with 0xa5 bytes before its init", "init", "writer released filled",
      "writer asked"},
     writer_asks_during_hold(50)},
    {"ParkedBeforeItsUnlockAtMainsClose",
     "The writer takes the lock after main's last release and stops inside its unlock, before the "
     "real one, while main writes \"[main] Exit\" and closes: main must leave the write-held lock "
     "alone.",
     {writer_at("end"), "RWLOCK_PROBE_PARK_UNLOCK=before"},
     0,
     4,
     4,
     {"writer released end", "writer granted", "writer parked before its unlock"},
     writer_within_main_last_release},
    {"ParkedAfterItsUnlockAtMainsClose",
     "The writer takes the lock after main's last release and stops inside its unlock, after the "
     "real one returned but before it can say it has finished, while main writes \"[main] Exit\" "
     "and closes: main must leave the lock alone, since it cannot know the writer is done.",
     {writer_at("end"), "RWLOCK_PROBE_PARK_UNLOCK=after"},
     0,
     4,
     4,
     {"writer released end", "writer granted", "writer released the lock",
      "writer parked after its unlock"},
     writer_within_main_last_release},
    {"UnlocksBetweenExitAndClose",
     "The writer takes the lock after main's last release and releases it only after main has "
     "written \"[main] Exit\", but before main closes; the probe orders the two with nothing a "
     "race detector sees, so under ThreadSanitizer only the program's own atomics order the "
     "writer's unlock before main's destroy.",
     {writer_at("end"), "RWLOCK_PROBE_PARK_UNLOCK=until-exit"},
     1,
     4,
     4,
     {"writer released end", "writer parked until main's exit line", "main wrote its exit line",
      "writer released the lock", "writer begins its last line", "destroy"},
     writer_within_main_last_release},
    {"RightAfterMainExit",
     "The writer claims the lock after \"[main] Exit\": main leaves the lock alone, and the writer "
     "can write nothing after main's last line.",
     {writer_at("exit")},
     0,
     1,
     1,
     {"writer released exit", "writer writes its request"},
     no_order},
    {"AfterTheLockIsDestroyed",
     "The writer's delay ends after main destroyed the lock, and the writer must end without "
     "touching it.",
     {writer_at("destroy")},
     1,
     1,
     1,
     {"destroy", "writer released destroy", "writer ended"},
     no_order},
    {"Never",
     "The writer never asks, and main destroys the lock it never shared.",
     {writer_at("never")},
     1,
     0,
     1,
     {},
     no_order},
};

// Every expectation of a row, for a run of the program with these arguments.
void expect_schedule(const schedule &s, const std::vector<std::string> &arguments = {})
{
    SCOPED_TRACE(s.forces);
    const exercise_run run = run_probed(s.settings, arguments);
    expect_clean_end(run);
    s.order(run.narration);
    const std::vector<kind> writer = writer_lines(run.narration);
    // A writer that wrote its unlock-call line has been through its hold.
    std::vector<std::string> events = s.events;
    if (writer.size() >= 4) {
        events.insert(events.end(), s.hold_events.begin(), s.hold_events.end());
    }
    expect_events_in_order(run.probe_log, events);
    const long destroys = probe_log::count_of(run.probe_log, "destroy");

    // A row's writer lines and destroy are those of a writer served while
    // main loops. A library may instead let main's requests overtake a
    // waiting writer to the end of the loop (musl's does, often, when the
    // woken writer loses each gap to main's next request); then main's close
    // decides: the writer is cut off at main's exit line, and main destroys
    // the lock only if the writer said it was done before that line.
    const narration::result &r = run.narration;
    const auto granted = line_of(r, kind::writer_wrlock_done);
    const auto last_read = line_of(r, kind::main_rdlock_done, last_iteration);
    const bool overtaken_to_the_end =
        s.fewest_writer_lines == 5 && last_read && (!granted || *granted > *last_read);
    if (overtaken_to_the_end) {
        SCOPED_TRACE("main's requests overtook the waiting writer to the end of the loop");
        EXPECT_GE(writer.size(), 2U) << run.child.out;
        if (writer.size() == 5) {
            EXPECT_EQ(destroys, 1);
        } else if (writer.size() <= 3) {
            EXPECT_EQ(destroys, 0);
        }
    } else {
        EXPECT_EQ(destroys, s.destroys);
        EXPECT_GE(writer.size(), s.fewest_writer_lines) << run.child.out;
        EXPECT_LE(writer.size(), s.most_writer_lines) << run.child.out;
    }

    expect_main_sleeps(run);
    // The probe times the writer's whole 100 ms hold as it enters its unlock.
    if (writer.size() >= 4) {
        expect_at_least(run, probe_log::writer_hold);
    }
}

class WriterSchedule : public testing::TestWithParam<schedule>
{
};

TEST_P(WriterSchedule, KeepsTheNarrationTheLocksLifetimeAndTheSleeps)
{
    cpu_set_t cpus;
    if (GetParam().needs_two_cpus &&
        (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)) {
        GTEST_SKIP() << "the threads cannot each have a CPU of their own here";
    }
    expect_schedule(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Points, WriterSchedule, testing::ValuesIn(schedules),
                         test_support::row_name<schedule>);

// --- arguments ----------------------------------------------------------------------

struct arguments {
    const char *name;
    std::vector<std::string> given;
};
void PrintTo(const arguments &row, std::ostream *os)
{
    *os << row.name;
}

const arguments argument_lists[] = {
    {"Help", {"--help"}},
    {"Version", {"--version"}},
    {"ShortOptions", {"-h", "-v", "--"}},
    {"Operands", {"1", "2", "three", "-"}},
    {"Empty", {""}},
    {"Long", {std::string(100000, 'x')}},
};

const schedule &schedule_named(const std::string &name)
{
    return *std::find_if(std::begin(schedules), std::end(schedules),
                         [&](const schedule &s) { return s.name == name; });
}

class ArgumentsIgnored : public testing::TestWithParam<arguments>
{
};

// The program reads no arguments: given some, it runs as it does without
// them, through the schedule where the writer takes part from the start.
TEST_P(ArgumentsIgnored, TheRunIsTheOneWithout)
{
    expect_schedule(schedule_named("BeforeIterationZero"), GetParam().given);
}

INSTANTIATE_TEST_SUITE_P(Lists, ArgumentsIgnored, testing::ValuesIn(argument_lists),
                         test_support::row_name<arguments>);

// --- a coarse timer ----------------------------------------------------------------

// With a 4 ms tick each of main's 1 ms holds lasts a whole tick, so the loop
// takes at least 400 ms and the writer's 200 ms delay ends in the middle of
// it, by the program's own timing alone. The coarse timer only rounds sleeps
// up, so the writer's delay, the one stretch no forced schedule leaves to the
// program, is timed here. Whether the writer is then served while main loops
// is the thread library's policy (musl's lets main's requests overtake it,
// sometimes for the whole loop); once it is granted before main's last
// request, that request is made during the 100 ms write hold and must wait.
TEST(CoarseTimer, WriterAsksMidLoopAndMainWaitsBehindTheWriteHold)
{
    const exercise_run run = run_probed({std::string(RWLOCK_COARSE_TICK_SETTING) + "=4000"});
    expect_clean_end(run);
    const narration::result &r = run.narration;
    expect_before(line_of(r, kind::main_rdlock_done, 0), line_of(r, kind::writer_wrlock_call),
                  "writer asks after main's loop has begun");

    const auto granted = line_of(r, kind::writer_wrlock_done);
    const auto last_request = line_of(r, kind::main_rdlock_call, last_iteration);
    ASSERT_TRUE(last_request.has_value());
    if (granted && *granted < *last_request) {
        // Some read request of main's is made before the writer lets go and
        // granted only after: it waited behind the write hold.
        const auto release = line_of(r, kind::writer_unlock_call);
        ASSERT_TRUE(release.has_value()) << run.child.out;
        bool waited = false;
        for (int n = 0; n <= last_iteration && !waited; ++n) {
            const auto asked = line_of(r, kind::main_rdlock_call, n);
            const auto read = line_of(r, kind::main_rdlock_done, n);
            waited = asked && read && *asked < *release && *release < *read;
        }
        EXPECT_TRUE(waited) << run.child.out;
    }
    // A writer that said it is done before main's end has let go of the
    // lock, which main then destroys (the watch fails the run on any
    // destroy of a lock in use, whatever the writer did).
    const auto done = line_of(r, kind::writer_unlock_done);
    const bool done_in_the_loop = done && *done < *line_of(r, kind::main_exit);
    if (done_in_the_loop) {
        EXPECT_EQ(probe_log::count_of(run.probe_log, "destroy"), 1);
        expect_at_least(run, probe_log::writer_hold);
    }
    expect_main_sleeps(run);
    expect_at_least(run, probe_log::writer_delay);
}

} // namespace
