// rwlock_report's many-run verdicts: --schedules forces each interleaving
// that matters on the catalogue of locks (tests/broken_locks), and --repeat
// counts what runs left to chance showed.
//
// The schedules table runs `--schedules all` on every lock of the catalogue.
// Each broken lock must be named in every run, by the first schedule that
// breaks it in the set's fixed order and with the kind of its break; each
// sound lock must keep the rules in every schedule, and show its policy
// where the writer asks during a read hold (hold:0 and hold:50; at hold:99
// no next request of main's follows). The faults that need one interleaving
// (a refusal only while the writer holds, a window after a release, a fault
// only across CPUs, a window inside a request, a move to another CPU, the
// program's own clock, a release while the writer is inside its request, an
// init that leaves the lock unset) are among them, each beside a sound lock
// of its kind that every point must pass; and so are faults only the sweep
// finds: a fake read grant in iteration 7, which `all` passes and
// `--schedules sweep` names at the hold before it, and a window so short
// that only two requests made together see it. So are the locks of unusual
// designs (unusual_lock.c): those that sleep, yield or spin inside a call,
// start a thread of their own, do all that in their constructor, or write
// on standard error must pass; a broken one with a thread of its own is
// named by its fault. And a library that never ran (one the loader leaves
// out, or any library for a statically linked program) must be refused,
// with the loader's reason, never passed.
//
// A forced run's longest quiet stretch is the writer's 100 ms hold, so a
// stall limit of 1 s is ten times that, and a stalled schedule costs 1 s. A
// lock whose reader waits 1.5 s on a free lock gets 3 s, so that the wait
// ends and is named for what it is.
//
// --repeat's runs are of a script that writes canned narrations, so that the
// count and the word (policy or race) are forced too.
#include "child.hpp"
#include "forced_sets.hpp"
#include "narration.hpp"
#include "narrations.hpp"
#include "report_files.hpp"
#include "row_name.hpp"
#include "unloadable_libraries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace
{

using forced_sets::names_of_all;
using forced_sets::tool_has_two_cpus;
using test_narrations::join;
using test_support::child_options;
using test_support::child_result;
using test_support::describe_end;
using test_support::lines_of;
using test_support::run_child;

// Ten times the slowest row's run on a busy 2-CPU machine (the lost wake-up:
// 14 stalled schedules of 1 s, two at a time).
constexpr std::chrono::milliseconds campaign_bound{100000};

child_result schedules(const std::string &set, const std::string &library,
                       const std::vector<std::string> &more = {}, const char *stall_limit = "1000")
{
    child_options options;
    options.timeout = campaign_bound;
    std::vector<std::string> argv{RWLOCK_REPORT, "--run", "--stall-limit", stall_limit,
                                  "--schedules", set,     "--preload",     library};
    argv.insert(argv.end(), more.begin(), more.end());
    return run_child(argv, options);
}

// The line "schedule NAME: ..." of the run of that schedule, or "".
std::string line_of_schedule(const std::string &out, const std::string &name)
{
    const std::string prefix = "schedule " + name + ": ";
    for (const std::string &line : lines_of(out)) {
        if (line.rfind(prefix, 0) == 0) {
            return line;
        }
    }
    return "";
}

struct catalogue_row {
    const char *name;
    // A library, or one of unloadable_libraries' placeholders.
    const char *library;
    // A sound lock: the policy (a pattern) of each hold that a next request
    // follows. A broken one: nullptr.
    const char *hold_policy;
    // A broken lock: the first schedule that breaks it (a pattern), and the
    // kind.
    const char *first_break;
    const char *kind;
    bool needs_two_cpus = false;
    // A sound lock that writes on standard error: how each of its lines begins.
    const char *own_lines = nullptr;
    // A run that is refused: its program, if not the real one, and its
    // first line of standard error after "rwlock_report: " (a pattern).
    const char *program = nullptr;
    const char *refusal = nullptr;
    // How long a run may be quiet: a lock whose reader waits long on a free
    // lock needs longer than a stall, for the wait to end and be named.
    const char *stall_limit = "1000";
};

const char *const writer_first = "writer served first";
const char *const any_policy =
    "writer served first|reader served while the writer waited|writer not served while main looped";

const catalogue_row catalogue[] = {
    {"sound_writer_first", BROKEN_LOCK_SOUND_WRITER_FIRST, writer_first, nullptr, nullptr},
    {"sound_reader_first", BROKEN_LOCK_SOUND_READER_FIRST, "writer not served while main looped",
     nullptr, nullptr},
    {"sound_slow", BROKEN_LOCK_SOUND_SLOW, writer_first, nullptr, nullptr},
    {"sound_fair", BROKEN_LOCK_SOUND_FAIR, writer_first, nullptr, nullptr},
    {"sound_spinning", BROKEN_LOCK_SOUND_SPINNING, writer_first, nullptr, nullptr},
    // Who takes the room at main's release is a race, sound either way.
    {"sound_semaphore", BROKEN_LOCK_SOUND_SEMAPHORE, any_policy, nullptr, nullptr},
    // Only the sweep finds it (below); every schedule of all passes it.
    {"fake_read_grant", BROKEN_LOCK_FAKE_READ_GRANT, writer_first, nullptr, nullptr},
    {"lost_wakeup", BROKEN_LOCK_LOST_WAKEUP, nullptr, "start on 1 CPU", "stall"},
    {"crash_in_unlock", BROKEN_LOCK_CRASH_IN_UNLOCK, nullptr, "start on 1 CPU", "crash"},
    {"crash_at_first_request", BROKEN_LOCK_CRASH_AT_FIRST_REQUEST, nullptr, "start on 1 CPU",
     "crash"},
    {"rdlock_eagain", BROKEN_LOCK_RDLOCK_EAGAIN, nullptr, "start on 1 CPU", "failed call"},
    {"rdlock_edeadlk", BROKEN_LOCK_RDLOCK_EDEADLK, nullptr, "start on 1 CPU", "failed call"},
    {"destroy_ebusy", BROKEN_LOCK_DESTROY_EBUSY, nullptr, "start on 1 CPU", "failed destroy"},
    {"writer_never_granted", BROKEN_LOCK_WRITER_NEVER_GRANTED, nullptr, "start on 1 CPU", "stall"},
    {"exclusion_broken", BROKEN_LOCK_EXCLUSION_BROKEN, nullptr, "start on 1 CPU",
     "broken exclusion"},
    // The writer holds the lock before main's first request.
    {"reader_first_edeadlk", BROKEN_LOCK_READER_FIRST_EDEADLK, nullptr, "start on 1 CPU",
     "failed call"},
    // The writer asks right after main's release of iteration 49, before its
    // next request has finished that release: at gap:50, or at in-rdlock:50
    // where main is stopped on its way in, before the finish; the writer
    // then parks, and main goes on to its end.
    {"release_window", BROKEN_LOCK_RELEASE_WINDOW, nullptr,
     "(in-rdlock:50 on [12] CPUs?|gap:50 on 1 CPU)", "(starved writer|stall)"},
    {"exclusion_across_cpus", BROKEN_LOCK_EXCLUSION_ACROSS_CPUS, nullptr, "hold:0 on 2 CPUs",
     "broken exclusion", true},
    // A sleep, a yield or a wait made inside a lock call is the library's.
    {"sleeps_in_request", BROKEN_LOCK_SLEEPS_IN_REQUEST, writer_first, nullptr, nullptr},
    {"waits_in_request", BROKEN_LOCK_WAITS_IN_REQUEST, writer_first, nullptr, nullptr},
    // What a library does before main is not the program's, and is served.
    {"busy_constructor", BROKEN_LOCK_BUSY_CONSTRUCTOR, writer_first, nullptr, nullptr},
    // A thread of the library's own is neither the writer nor held.
    {"helper_at_init", BROKEN_LOCK_HELPER_AT_INIT, writer_first, nullptr, nullptr},
    {"helper_at_first_wait", BROKEN_LOCK_HELPER_AT_FIRST_WAIT, writer_first, nullptr, nullptr},
    {"spins_in_call", BROKEN_LOCK_SPINS_IN_CALL, writer_first, nullptr, nullptr},
    {"untidy", BROKEN_LOCK_UNTIDY, writer_first, nullptr, nullptr, false, "broken_lock_untidy: "},
    {"mutex_only", BROKEN_LOCK_MUTEX_ONLY, any_policy, nullptr, nullptr},
    // The writer holds the lock before main's first request; the helper
    // thread of the library's does not hide the fault.
    {"exclusion_broken_with_helper", BROKEN_LOCK_EXCLUSION_BROKEN_WITH_HELPER, nullptr,
     "start on 1 CPU", "broken exclusion"},
    // The writer asks during main's hold and waits for a quiet spell that
    // main, backing off inside its next request, never leaves it.
    {"livelock", BROKEN_LOCK_LIVELOCK, nullptr, "hold:0 on 1 CPU", "stall"},
    {"not_a_library", unloadable_libraries::not_a_library, nullptr, nullptr, nullptr, false,
     nullptr, nullptr,
     "start on 1 CPU: cannot run .* with the library .*: the loader did not preload it \\(its "
     "reason: file too short\\), and the run would have gone on without it"},
    {"library_of_the_other_class", unloadable_libraries::other_class, nullptr, nullptr, nullptr,
     false, nullptr, nullptr,
     "start on 1 CPU: cannot run .* with the library .*: the loader did not preload it \\(its "
     "reason: wrong ELF class: ELFCLASS(32|64)\\), and the run would have gone on without it"},
    {"statically_linked_program", BROKEN_LOCK_RDLOCK_EAGAIN, nullptr, nullptr, nullptr, false,
     nullptr, STATIC_PROGRAM,
     "start on 1 CPU: cannot preload .*/libbroken_lock_rdlock_eagain\\.so into .*: it is "
     "statically linked, and no dynamic loader runs for it to preload anything"},
    // The writer asks while main is stopped inside its read request, in
    // the pause before it counts itself in, busy or asleep; and the mirror.
    // The stop is a timer's signal, which a machine busy enough may bring
    // only after the pause on one CPU of the two runs: either names it.
    {"read_window", BROKEN_LOCK_READ_WINDOW, nullptr, "in-rdlock:50 on [12] CPUs?",
     "broken exclusion"},
    {"read_window_asleep", BROKEN_LOCK_READ_WINDOW_ASLEEP, nullptr, "in-rdlock:50 on [12] CPUs?",
     "broken exclusion"},
    {"write_window", BROKEN_LOCK_WRITE_WINDOW, nullptr, "in-wrlock:50 on [12] CPUs?",
     "broken exclusion"},
    // Only the program's own clock has the writer ask 150 ms after init.
    {"late_fast_path", BROKEN_LOCK_LATE_FAST_PATH, nullptr, "clock on 1 CPU", "broken exclusion"},
    // A thread moved to another CPU during its hold; a sound per-CPU lock.
    {"readers_released_on_cpu", BROKEN_LOCK_READERS_RELEASED_ON_CPU, nullptr,
     "migrate:50 on 2 CPUs", "stall", true},
    {"writer_held_on_cpu", BROKEN_LOCK_WRITER_HELD_ON_CPU, nullptr, "migrate:50 on 2 CPUs", "stall",
     true},
    {"sound_per_cpu", BROKEN_LOCK_SOUND_PER_CPU, writer_first, nullptr, nullptr},
    // main's first request waits out the writer's hold, and 1.5 s more.
    {"timed_reader_wakeup", BROKEN_LOCK_TIMED_READER_WAKEUP, nullptr, "start on 1 CPU",
     "late grant", false, nullptr, nullptr, nullptr, "3000"},
    {"unlock_minus_one", BROKEN_LOCK_UNLOCK_MINUS_ONE, nullptr, "start on 1 CPU", "failed call"},
    {"rdlock_minus_eintr", BROKEN_LOCK_RDLOCK_MINUS_EINTR, nullptr, "start on 1 CPU",
     "failed call"},
    // main's release made while the writer spins inside its request; a
    // writer stopped at in-wrlock:50 on its cold way into the lock, before
    // its first look, looks only once main holds, and may spin in main's
    // release too (ScheduleRelease shows release:50 alone). So may a writer
    // that asks at in-rdlock:50 once main's request has returned, when its
    // looks outlast main's hold, as on a machine that slows each look.
    {"release_while_spinning", BROKEN_LOCK_RELEASE_WHILE_SPINNING, nullptr,
     "(in-rdlock:50 on [12] CPUs?|in-wrlock:50 on [12] CPUs?|release:50 on 1 CPU)",
     "starved writer"},
    // A lock kept in its object, whose init sets nothing; and one whose
    // init sets it, which fills cannot harm.
    {"unset_init", BROKEN_LOCK_UNSET_INIT, nullptr, "filled:50 on 1 CPU", "unset init"},
    {"sound_word", BROKEN_LOCK_SOUND_WORD, any_policy, nullptr, nullptr},
    // Dekker's flags with full fences: requests made together pass.
    {"sound_dekker", BROKEN_LOCK_SOUND_DEKKER, writer_first, nullptr, nullptr},
};

void PrintTo(const catalogue_row &row, std::ostream *os)
{
    *os << row.name;
}

class ScheduleCatalogue : public testing::TestWithParam<catalogue_row>
{
};

TEST_P(ScheduleCatalogue, AllNamesEachBrokenLockAndPassesEachSoundOne)
{
    const catalogue_row &row = GetParam();
    if (row.needs_two_cpus && !tool_has_two_cpus()) {
        GTEST_SKIP() << "the threads cannot each have a CPU of their own here";
    }
    std::vector<std::string> more;
    if (row.program != nullptr) {
        more = {"--program", row.program};
    }
    const child_result r = schedules(
        "all", unloadable_libraries::library_for(row.library, BROKEN_LOCK_SOUND_WRITER_FIRST), more,
        row.stall_limit);
    ASSERT_FALSE(r.timed_out) << row.name;
    if (row.refusal != nullptr) {
        EXPECT_EQ(r.exit_status, 2) << row.name << ": " << describe_end(r) << "\n" << r.err;
        EXPECT_TRUE(std::regex_match(unloadable_libraries::first_line_of_the_tool(r.err),
                                     std::regex("rwlock_report: " + std::string(row.refusal))))
            << row.name << ": " << r.err;
        EXPECT_EQ(r.out.find("kept the program's rules"), std::string::npos) << r.out;
        return;
    }
    if (row.hold_policy != nullptr) {
        EXPECT_EQ(r.exit_status, 0) << row.name << ": " << describe_end(r) << "\n" << r.err;
        for (const std::string &line : lines_of(r.err)) {
            EXPECT_TRUE(row.own_lines != nullptr && line.rfind(row.own_lines, 0) == 0)
                << row.name << ": " << line;
        }
        for (const std::string &name : names_of_all()) {
            const std::string line = line_of_schedule(r.out, name);
            EXPECT_NE(line.find(": keeps the rules; "), std::string::npos)
                << row.name << ", " << name << ":\n"
                << r.out;
            if (name.rfind("hold:0 ", 0) == 0 || name.rfind("hold:50 ", 0) == 0) {
                EXPECT_TRUE(std::regex_search(
                    line, std::regex("; policy: (" + std::string(row.hold_policy) + "); ")))
                    << row.name << ": " << line;
            }
        }
        EXPECT_NE(r.out.find("\nschedules: all " + std::to_string(names_of_all().size()) +
                             " runs kept the program's rules\n"),
                  std::string::npos)
            << r.out;
        return;
    }
    EXPECT_EQ(r.exit_status, 1) << row.name << ": " << describe_end(r) << "\n" << r.err;
    // Standard error names the first break as a single run does, behind the
    // schedule's name.
    const std::string first = r.err.substr(0, r.err.find('\n'));
    const std::regex verdict("rwlock_report: .*: " + std::string(row.first_break) +
                             ": line \\d+: " + row.kind + ": .*");
    EXPECT_TRUE(std::regex_match(first, verdict)) << row.name << ": " << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nschedules: \\d+ runs, \\d+ kept the "
                                                    "program's rules, \\d+ broke; the first: " +
                                                    std::string(row.first_break) + ", " + row.kind +
                                                    " at line \\d+\n")))
        << row.name << ":\n"
        << r.out;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("(^|\n)schedule " + std::string(row.first_break) +
                                            ": " + row.kind + " at line \\d+; ")))
        << row.name << ":\n"
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ScheduleCatalogue, testing::ValuesIn(catalogue),
                         test_support::row_name<catalogue_row>);

// release:N makes main's real unlock only once the writer is inside its
// request, so a lock that loses a writer released while it spins loses it
// in every run, on one CPU and on two, busy or not.
TEST(ScheduleRelease, IsMadeWhileTheWriterIsInsideItsRequestEveryTime)
{
    const child_result r = schedules("release:50", BROKEN_LOCK_RELEASE_WHILE_SPINNING);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1) << describe_end(r) << "\n" << r.err;
    std::vector<std::string> names{"release:50 on 1 CPU"};
    if (tool_has_two_cpus()) {
        names.emplace_back("release:50 on 2 CPUs");
    }
    for (const std::string &name : names) {
        EXPECT_EQ(line_of_schedule(r.out, name).rfind("schedule " + name + ": starved writer", 0),
                  0U)
            << r.out;
    }
}

// The sweep runs hold:N, gap:N and, on two CPUs, together:N for each N in
// turn and stops at the first break. The fake grant of iteration 7 is
// certain to be seen at hold:7: main, holding nothing there, waits until the
// writer has asked, been granted the free lock and gone to sleep in its
// hold, so the watch has both grants by then. hold:6 and together:6 may see
// it first: the writer, waiting from main's hold of iteration 6, is handed
// the lock at main's release, and the fake grant of main's next request
// overlaps it if the writer returns from its request before main lets go
// again, which a loaded machine can miss.
TEST(ScheduleSweep, FindsTheFaultOfOneIterationAndStopsThere)
{
    const child_result r = schedules("sweep", BROKEN_LOCK_FAKE_READ_GRANT);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1) << describe_end(r) << "\n" << r.err;
    const bool two_cpus = tool_has_two_cpus();
    const std::string cpus = two_cpus ? "2 CPUs" : "1 CPU";
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(std::regex_match(first, std::regex("rwlock_report: .*: (hold:[67]|together:6) on " +
                                                   cpus + ": line \\d+: broken exclusion: .*")))
        << r.err;
    EXPECT_NE(r.out.find("schedule gap:5 on " + cpus + ": keeps the rules;"), std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nschedules: stopped at its first break, after \\d+ of its " +
                          std::string(two_cpus ? "300" : "200") + " runs\n")))
        << r.out;
    EXPECT_EQ(line_of_schedule(r.out, "hold:50 on " + cpus), "") << "ran past its first break";
}

// A read request that pauses 5 us before it counts itself in is over
// before a thread stopped inside its request has given the other the CPU,
// so only two requests made at one instant see it, and only when the
// writer's first look comes after main's: a race at each together:N, lost
// or won, which the sweep's hundred of them win. The pause is 5 us of
// main's own time: a busy machine that takes the CPU from main inside it
// can stretch it over the writer's request at another point first, which
// is the same fault.
TEST(ScheduleSweep, FindsAWindowThatOnlyRequestsMadeTogetherSee)
{
    if (!tool_has_two_cpus()) {
        GTEST_SKIP() << "the threads cannot each have a CPU of their own here";
    }
    const child_result r = schedules("sweep", BROKEN_LOCK_SHORT_READ_WINDOW);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1) << describe_end(r) << "\n" << r.err;
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(std::regex_match(first, std::regex("rwlock_report: .*: [a-z-]+:\\d+ on 2 CPUs: "
                                                   "line \\d+: broken exclusion: .*")))
        << r.err;
}

// A sound lock whose every release of main's takes over 300 ms: main's
// loop lasts over 30 s, and at hold:99 the writer waits as long for its
// point, on one CPU, where the run is cheapest. The wait goes on as long as
// the program's calls do.
// campaign_bound holds the run, which is made of sleeps that load does not
// stretch, three times over.
TEST(ScheduleOfASlowLock, WaitsAsLongAsTheProgramGoesOn)
{
    const child_result r =
        schedules("hold:99", BROKEN_LOCK_SLOW_RELEASE, {"--cpus", forced_sets::first_cpu()});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << describe_end(r) << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("schedule hold:99 on 1 CPU: keeps the rules; ", 0), 0U) << r.out;
}

TEST(ScheduleOptions, AreRefusedWhereTheyCannotBeUsed)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--schedules", "all"}, "--schedules goes with --run"},
        {{"--run", "--schedules", "hold:100"}, "--schedules takes all, sweep or a list"},
        {{"--run", "--schedules", "hold:50,,end"}, "not ''"},
        {{"--run", "--schedules", "exit"}, "not 'exit'"},
        {{"--run", "--schedules", "all", "--repeat", "2"}, "one at a time"},
        {{"--run", "--schedules", "all", "--svg", "x.svg"}, "--svg draws one run"},
        {{"--run", "--jobs", "2"}, "--jobs goes with --schedules"},
        {{"--run", "--repeat", "0"}, "--repeat takes a whole number from 1 to"},
        {{"--run", "--probe-library", "x.so"}, "--probe-library goes with --schedules"},
    };
    for (const auto &[args, message] : cases) {
        std::vector<std::string> argv{RWLOCK_REPORT};
        argv.insert(argv.end(), args.begin(), args.end());
        const child_result r = run_child(argv);
        EXPECT_EQ(r.exit_status, 2) << args.back() << ": " << describe_end(r);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// --repeat's runs of a program that writes, in turn, the narrations given.
child_result repeat(int runs, const std::vector<std::string> &narrations)
{
    child_options options;
    options.timeout = campaign_bound;
    return run_child({RWLOCK_REPORT, "--run", "--program",
                      report_files::canned_program("repeat", narrations), "--repeat",
                      std::to_string(runs)},
                     options);
}

TEST(Repeat, CountsThePoliciesAndCallsOneThatHoldsAPolicy)
{
    const child_result r = repeat(3, {join(test_narrations::writer_first(10))});
    EXPECT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_NE(r.out.find("run " + std::to_string(i) +
                             " of 3: keeps the rules; policy: writer served first; "),
                  std::string::npos)
            << r.out;
    }
    EXPECT_NE(r.out.find("\npolicies: writer served first 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nword: policy (writer served first in 3 of the 3 runs that showed an "
                         "order)\n"),
              std::string::npos)
        << r.out;
}

// The count of each policy and the word for the whole. A writer not served
// while main looped (the second narration of the race: the writer asks
// during main's hold of iteration 10) is an order, and one that moves from
// run to run is a race. Runs judged by their lines alone show no more of a
// read granted after the writer's request line: the writer may not have
// asked yet; they are counted apart, and are no vote against a policy.
TEST(Repeat, CountsEachPolicyAndGivesTheWordForTheRunsThatShowedAnOrder)
{
    struct repeat_row {
        const char *name;
        int runs;
        std::vector<std::string> narrations;
        const char *policies;
        const char *word;
    };
    const std::vector<repeat_row> rows{
        {"a race",
         4,
         {join(test_narrations::writer_first(10)), join(test_narrations::writer_points({0, 42})),
          join(test_narrations::plain_run())},
         "writer served first 2, writer not served while main looped 1, not shown 1",
         "race (writer served first in 2 of the 3 runs that showed an order)"},
        {"a read after the request line",
         3,
         {join(test_narrations::writer_first(10)), join(test_narrations::reader_first(20))},
         "writer served first 2, reader served after the writer's request line 1",
         "policy (writer served first in 2 of the 2 runs that showed an order)"},
    };
    for (const repeat_row &row : rows) {
        const child_result r = repeat(row.runs, row.narrations);
        EXPECT_EQ(r.exit_status, 0) << row.name << ": " << describe_end(r) << r.err;
        EXPECT_NE(r.out.find("\npolicies: " + std::string(row.policies) + "\n"), std::string::npos)
            << row.name << ":\n"
            << r.out;
        EXPECT_NE(r.out.find("\nword: " + std::string(row.word) + "\n"), std::string::npos)
            << row.name << ":\n"
            << r.out;
    }
}

TEST(Repeat, NamesTheFirstRunThatBrokeAndExitsOne)
{
    const child_result r = repeat(3, {join(test_narrations::plain_run()),
                                      "[main] Iteration: 0, call pthread_rwlock_rdlock()\n"});
    EXPECT_EQ(r.exit_status, 1) << describe_end(r) << r.err;
    EXPECT_EQ(r.err.rfind("rwlock_report: ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find(": run 2 of 3: line 2: narration cut short"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\nrepeat: 3 runs, 2 kept the program's rules, 1 broke; the first: run 2 "
                         "of 3, narration at line 2\n"),
              std::string::npos)
        << r.out;
}

} // namespace
