// Proves that each checker of this build reports the fault it exists for.
//
// A checker that stays silent passes every run, so a clean sanitizer or
// valgrind stage means something only if the same checker, with the same
// settings, fails a program that has the fault. Each row runs one fixture with
// one fault under the checker of this build (CHECKER_BUILD: "thread",
// "address" or "valgrind") and expects the checker's report on stderr and its
// failing exit status. ThreadSanitizer's settings come from the environment
// the suite runs in, as they do for the rest of the suite.

#include "child.hpp"
#include "probe_log.hpp"
#include "row_name.hpp"
#include "scratch.hpp"
#include "valgrind_command.hpp"
#include "watch_log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace
{

struct fault {
    const char *name;  // Checker_Fault
    const char *build; // the CHECKER_BUILD whose checker this is
    const char *tool;  // the valgrind tool, or nullptr for a sanitizer
    std::vector<std::string> fixture;
    int status;
    const char *report;
};
void PrintTo(const fault &row, std::ostream *os)
{
    *os << row.name;
}

// Exit statuses: ThreadSanitizer's default exitcode, and the 1 with which
// AddressSanitizer ends a run (UBSan's reports too, built not to recover).
constexpr int tsan_status = 66;
constexpr int asan_status = 1;

const fault faults[] = {
    {"ThreadSanitizer_DataRace",
     "thread",
     nullptr,
     {PLAIN_VARIABLE_RACE},
     tsan_status,
     "WARNING: ThreadSanitizer: data race"},
    {"ThreadSanitizer_DestroyWriteHeld",
     "thread",
     nullptr,
     {DESTROY_HELD_LOCK, "write"},
     tsan_status,
     "WARNING: ThreadSanitizer: destroy of a locked mutex"},
    {"AddressSanitizer_HeapOverflow",
     "address",
     nullptr,
     {HEAP_OVERFLOW},
     asan_status,
     "ERROR: AddressSanitizer: heap-buffer-overflow"},
    {"UndefinedBehaviorSanitizer_SignedOverflow",
     "address",
     nullptr,
     {SIGNED_OVERFLOW},
     asan_status,
     "runtime error: signed integer overflow"},
    {"Helgrind_DataRace",
     "valgrind",
     "helgrind",
     {PLAIN_VARIABLE_RACE},
     valgrind::error_status,
     "Possible data race"},
    {"Helgrind_DestroyReadHeld",
     "valgrind",
     "helgrind",
     {DESTROY_HELD_LOCK, "read"},
     valgrind::error_status,
     "pthread_rwlock_destroy of a locked mutex"},
    {"Helgrind_DestroyWriteHeld",
     "valgrind",
     "helgrind",
     {DESTROY_HELD_LOCK, "write"},
     valgrind::error_status,
     "pthread_rwlock_destroy of a locked mutex"},
    {"Helgrind_ThreadExitsHoldingALock",
     "valgrind",
     "helgrind",
     {THREAD_EXITS_HOLDING_LOCK},
     valgrind::error_status,
     "Exiting thread still holds 1 lock"},
    {"Drd_DataRace",
     "valgrind",
     "drd",
     {PLAIN_VARIABLE_RACE},
     valgrind::error_status,
     "Conflicting"},
    {"Drd_DestroyReadHeld",
     "valgrind",
     "drd",
     {DESTROY_HELD_LOCK, "read"},
     valgrind::error_status,
     "Destroying locked rwlock"},
    {"Drd_DestroyWriteHeld",
     "valgrind",
     "drd",
     {DESTROY_HELD_LOCK, "write"},
     valgrind::error_status,
     "Destroying locked rwlock"},
};

bool is_this_build(const char *build)
{
    return std::strcmp(build, CHECKER_BUILD) == 0;
}

std::vector<fault> faults_of_this_build()
{
    std::vector<fault> rows;
    std::copy_if(std::begin(faults), std::end(faults), std::back_inserter(rows),
                 [](const fault &row) { return is_this_build(row.build); });
    return rows;
}

class CheckerFires : public testing::TestWithParam<fault>
{
};

TEST_P(CheckerFires, OnItsFault)
{
    const fault &row = GetParam();
    const std::vector<std::string> command =
        row.tool == nullptr ? row.fixture : valgrind::command(row.tool, row.fixture);
    const test_support::child_result child = test_support::run_child(command);
    EXPECT_EQ(child.exit_status, row.status) << test_support::describe_end(child);
    EXPECT_NE(child.err.find(row.report), std::string::npos) << child.err;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CheckerFires, testing::ValuesIn(faults_of_this_build()),
                         test_support::row_name<fault>);

// --- through the watch and the probe ----------------------------------------------

// The bench runs the program watched and probed, so that a checker's silence
// on it means something only if neither library orders the program's threads
// for the checker, which would then prove the library's order instead of the
// program's. Each row is a fault that only the order of the program's own
// calls shows, run watched and probed exactly as tests/scenarios runs the
// program: the checker must report it, and stay silent on the sound twin
// under the same settings. Either run must show the watch armed and the
// probe's events up to the fault, and the sound twin's run the event after it.
//
// helgrind and DRD have no row with the relaxed program: they take no atomic
// operation for an order, the relaxed program's machine code is the sound
// one's on x86, and both are silent on either (valgrind.supp says why their
// reports on the program's atomics are false).

// A fault, its sound twin, and the probe's settings and events of the run that
// shows it.
struct watched_case {
    std::vector<std::string> faulty;
    std::vector<std::string> sound;
    std::vector<std::string> settings; // the probe's, besides its log
    std::vector<std::string> events;   // the probe logs these, in this order, before the fault
    const char *sound_goes_on_to;      // and the sound twin's run this after them
};

// The writer releases the lock between main's exit line and its close, which
// the relaxed protocol no longer orders before main's destroy.
const watched_case relaxed_claim_and_close = {
    {RELAXED_CLAIM_AND_CLOSE},
    {RWLOCK_EXERCISE},
    {"RWLOCK_PROBE_WRITER_AT=end", "RWLOCK_PROBE_PARK_UNLOCK=until-exit"},
    {"writer released end", "writer parked until main's exit line", "main wrote its exit line",
     "writer released the lock", "writer begins its last line"},
    "destroy"};
// The fixtures say which former order of the libraries' hid each of these.
const watched_case destroy_unordered_after_unlock = {{DESTROY_UNORDERED_AFTER_UNLOCK},
                                                     {DESTROY_UNORDERED_AFTER_UNLOCK, "ordered"},
                                                     {},
                                                     {"writer released the lock"},
                                                     "destroy"};
const watched_case read_unordered_during_hold = {{READ_UNORDERED_DURING_HOLD},
                                                 {READ_UNORDERED_DURING_HOLD, "ordered"},
                                                 {"RWLOCK_PROBE_WRITER_AT=hold:0"},
                                                 {"writer released hold", "writer asked"},
                                                 "writer released the lock"};

// A race detector: its report on a race and its failing status.
struct race_checker {
    const char *build; // the CHECKER_BUILD whose checker this is
    const char *tool;  // the valgrind tool, or nullptr for ThreadSanitizer
    int status;
    const char *report;
};
const race_checker thread_sanitizer = {"thread", nullptr, tsan_status,
                                       "WARNING: ThreadSanitizer: data race"};
const race_checker helgrind = {"valgrind", "helgrind", valgrind::error_status,
                               "Possible data race during read"};
const race_checker drd = {"valgrind", "drd", valgrind::error_status, "Conflicting load"};

struct watched_fault {
    const char *name; // Checker_Fault
    const race_checker *checker;
    const watched_case *fault;
};
void PrintTo(const watched_fault &row, std::ostream *os)
{
    *os << row.name;
}

const watched_fault watched_faults[] = {
    {"ThreadSanitizer_RelaxedClaimAndClose", &thread_sanitizer, &relaxed_claim_and_close},
    {"ThreadSanitizer_DestroyUnorderedAfterUnlock", &thread_sanitizer,
     &destroy_unordered_after_unlock},
    {"ThreadSanitizer_ReadUnorderedDuringHold", &thread_sanitizer, &read_unordered_during_hold},
    {"Helgrind_DestroyUnorderedAfterUnlock", &helgrind, &destroy_unordered_after_unlock},
    {"Helgrind_ReadUnorderedDuringHold", &helgrind, &read_unordered_during_hold},
    {"Drd_DestroyUnorderedAfterUnlock", &drd, &destroy_unordered_after_unlock},
    {"Drd_ReadUnorderedDuringHold", &drd, &read_unordered_during_hold},
};

std::vector<watched_fault> watched_faults_of_this_build()
{
    std::vector<watched_fault> rows;
    std::copy_if(std::begin(watched_faults), std::end(watched_faults), std::back_inserter(rows),
                 [](const watched_fault &row) { return is_this_build(row.checker->build); });
    return rows;
}

struct watched_run {
    test_support::child_result child;
    std::vector<std::string> probe_log;
    narration::watch_log watch;
};

watched_run run_watched(const watched_fault &row, const std::vector<std::string> &program)
{
    static int run_number = 0;
    const std::string name = std::to_string(++run_number) + ".log";
    const std::string probe_log = test_support::scratch_path("probe." + name);
    const std::string watch_log = test_support::scratch_path("watch." + name);
    std::remove(probe_log.c_str());
    std::remove(watch_log.c_str());
    test_support::child_options options;
    options.environment = row.fault->settings;
    options.environment.push_back(
        test_support::preload({RWLOCK_WATCH, RWLOCK_PROBE, COARSE_TIMER}));
    options.environment.push_back("RWLOCK_PROBE_LOG=" + probe_log);
    options.environment.push_back("RWLOCK_WATCH_LOG=" + watch_log);
    // Ten times what a valgrind run takes on a busy 2-core machine.
    options.timeout = std::chrono::seconds(30);
    const std::vector<std::string> command =
        row.checker->tool == nullptr ? program : valgrind::command(row.checker->tool, program);
    watched_run run;
    run.child = test_support::run_child(command, options);
    run.probe_log = probe_log::read(probe_log);
    run.watch.feed(test_support::read_file(watch_log));
    std::remove(probe_log.c_str());
    std::remove(watch_log.c_str());
    return run;
}

std::string joined(const std::vector<std::string> &log)
{
    std::string text;
    for (const std::string &event : log) {
        text += event + "\n";
    }
    return text;
}

// The run was watched, and the probe logged these events in this order
// (others may come between).
void expect_watched_and_probed(const watched_run &run, const std::vector<std::string> &events)
{
    EXPECT_TRUE(run.watch.greeted()) << "the watch did not reach the program";
    auto from = run.probe_log.begin();
    for (const std::string &event : events) {
        const auto found = std::find(from, run.probe_log.end(), event);
        ASSERT_TRUE(found != run.probe_log.end())
            << "\"" << event << "\" missing, or too early, in\n"
            << joined(run.probe_log);
        from = found + 1;
    }
}

class CheckerFiresThroughTheWatch : public testing::TestWithParam<watched_fault>
{
};

TEST_P(CheckerFiresThroughTheWatch, OnItsFault)
{
    const watched_fault &row = GetParam();
    const watched_run run = run_watched(row, row.fault->faulty);
    EXPECT_EQ(run.child.exit_status, row.checker->status) << test_support::describe_end(run.child);
    EXPECT_NE(run.child.err.find(row.checker->report), std::string::npos) << run.child.err;
    expect_watched_and_probed(run, row.fault->events);
}

TEST_P(CheckerFiresThroughTheWatch, NotOnItsSoundTwin)
{
    const watched_fault &row = GetParam();
    const watched_run run = run_watched(row, row.fault->sound);
    EXPECT_EQ(run.child.exit_status, 0) << test_support::describe_end(run.child);
    EXPECT_EQ(run.child.err, "");
    EXPECT_FALSE(run.watch.finding().has_value()) << run.watch.finding()->what;
    std::vector<std::string> events = row.fault->events;
    events.emplace_back(row.fault->sound_goes_on_to);
    expect_watched_and_probed(run, events);
}

// AddressSanitizer has no row: it sees no order between threads.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CheckerFiresThroughTheWatch);
INSTANTIATE_TEST_SUITE_P(Fixtures, CheckerFiresThroughTheWatch,
                         testing::ValuesIn(watched_faults_of_this_build()),
                         test_support::row_name<watched_fault>);

} // namespace
