// The catalogue of broken locks linked into the program is judged as it is
// preloaded, row for row, and a capture of its run with the watch's records
// is judged as the run is.
//
// Each row is one lock of tests/broken_locks with one planted fault (or
// none), run three ways under a 4 ms tick, so that the writer asks in the
// middle of main's loop: preloaded into this build's own program with
// --watch; linked into a program with the watch (tests/linked_locks), this
// build's own or a port's (a Windows one, run by Wine), run with --watch
// --watch-library builtin (and, for two rows, --watch alone, which finds
// that watch itself); and that linked program run on its own, as on a
// machine where rwlock_report cannot run, its standard output in a file and
// its watch's records in another (RWLOCK_WATCH_LOG), the two judged with
// --watch-log. Every way must give the row's verdict: its exit status, the
// kind of break on the first line of the verdict and a detail of it. A
// capture cannot show a stall or a crash: for those rows it must say that its
// narration was cut short with a call under way, which a run tells apart.
//
// No forced schedule reaches a linked lock, so a row asserts only what the
// tick forces: a sound lock's policy shows when the writer asked during a
// read hold, and is "not shown" when it asked between two of them.
#include "child.hpp"
#include "narration.hpp"
#include "row_name.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace
{

using test_support::child_options;
using test_support::child_result;
using test_support::describe_end;
using test_support::lines_of;
using test_support::run_child;

constexpr const char *tick_ms = "4";
constexpr const char *tick_us = "4000";

struct verdict_row {
    const char *name;
    const char *library; // the preloaded twin
    int status;
    // A broken lock: the first line of the verdict, after "rwlock_report:
    // NAME: ", and a line of it below. A sound one: a line of the summary,
    // and the policy it shows when the writer asked during a read hold.
    const char *first_line;
    const char *detail;
    const char *policy_when_held = nullptr;
    bool needs_a_run = false; // a stall or a crash, which a capture cannot show
};

void PrintTo(const verdict_row &row, std::ostream *os)
{
    *os << row.name;
}

const char *const library_fault = "rwlock_report:   whose fault: the thread library's";

const std::vector<verdict_row> rows{
    {"sound_writer_first", BROKEN_LOCK_SOUND_WRITER_FIRST, 0, "",
     "narration: keeps the program's rules \\(\\d+ lines\\)", "writer served first"},
    // A pause of main's longer than the lock's quiet interval lets the
    // writer in mid-loop, after a reader overtook it: that is its policy too.
    {"sound_reader_first", BROKEN_LOCK_SOUND_READER_FIRST, 0, "",
     "narration: keeps the program's rules \\(\\d+ lines\\)",
     "writer not served while main looped|reader served while the writer waited"},
    {"sound_slow", BROKEN_LOCK_SOUND_SLOW, 0, "",
     "narration: keeps the program's rules \\(\\d+ lines\\)", "writer served first"},
    {"sound_fair", BROKEN_LOCK_SOUND_FAIR, 0, "",
     "narration: keeps the program's rules \\(\\d+ lines\\)", "writer served first"},
    {"lost_wakeup", BROKEN_LOCK_LOST_WAKEUP, 1,
     "line \\d+: stall: no line for 2\\.0 s after this one",
     // Both threads, or main alone when the writer asked on a free lock.
     "rwlock_report:   .* a lost wake-up(, or a livelock,)? in the thread library", nullptr, true},
    // Under the tick main's crashing release (iteration 48) and the writer's
    // request (at 200 ms) come within a few ms of each other, in either
    // order: the call entered later is the one blamed.
    {"crash_in_unlock", BROKEN_LOCK_CRASH_IN_UNLOCK, 1,
     "line \\d+: crash: the program was killed by SIGSEGV \\(Segmentation fault\\) after this line",
     "rwlock_report:   (main was inside pthread_rwlock_unlock\\(\\)|the writer was inside "
     "pthread_rwlock_wrlock\\(\\)): whose fault: the thread library's",
     nullptr, true},
    {"crash_at_first_request", BROKEN_LOCK_CRASH_AT_FIRST_REQUEST, 1,
     "line [12]: crash: the program was killed by SIGSEGV \\(Segmentation fault\\) after this line",
     "rwlock_report:   main was inside pthread_rwlock_rdlock\\(\\): whose fault: the thread "
     "library's",
     nullptr, true},
    {"rdlock_eagain", BROKEN_LOCK_RDLOCK_EAGAIN, 1,
     "line [12]: failed call: pthread_rwlock_rdlock\\(\\) returned EAGAIN \\(Resource temporarily "
     "unavailable\\) in main's iteration 0",
     library_fault},
    {"rdlock_edeadlk", BROKEN_LOCK_RDLOCK_EDEADLK, 1,
     "line \\d+: failed call: pthread_rwlock_rdlock\\(\\) returned EDEADLK \\(Resource deadlock "
     "avoided\\) in main's iteration \\d+",
     "rwlock_report:   the program checks no result and goes on as if the call had succeeded: "
     "the lines after this one are not to be believed"},
    // Under the tick the writer is done long before main's end, and main
    // destroys the lock.
    {"destroy_ebusy", BROKEN_LOCK_DESTROY_EBUSY, 1,
     "line \\d+: failed destroy: pthread_rwlock_destroy\\(\\) returned EBUSY \\(Device or resource "
     "busy\\), though by its own grants no thread held the lock",
     library_fault},
    {"writer_never_granted", BROKEN_LOCK_WRITER_NEVER_GRANTED, 1,
     "line \\d+: starved writer: the writer was not granted the lock in 1000 ms though no thread "
     "held it",
     "rwlock_report:   writer: requesting the write lock \\(since line \\d+\\); the watch saw it "
     "enter pthread_rwlock_wrlock\\(\\) and not return"},
    {"exclusion_broken", BROKEN_LOCK_EXCLUSION_BROKEN, 1,
     "line \\d+: broken exclusion: main's read lock and the writer's write lock were granted to "
     "be held at once",
     library_fault},
};

// What a capture of a run that stalled or crashed says instead: its
// narration ends early, or, where the C library kept all of it in its buffer
// when the program crashed, is empty.
const char *const cut_short = "line \\d+: (narration cut short|empty narration).*";
const char *const needs_a_run = "rwlock_report:   a capture does not show whether the program "
                                "crashed or stalled there: a run of it does \\(rwlock_report "
                                "--run\\)";

bool has_matching_line(const std::string &text, const std::string &pattern)
{
    const std::regex wanted(pattern);
    const std::vector<std::string> lines = lines_of(text);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return std::regex_match(line, wanted); });
}

std::string linked_program(const verdict_row &row)
{
    return std::string(LINKED_CATALOGUE) + "/linked_lock_" + row.name;
}

bool tick_built_in()
{
    return std::string(LINKED_TICK) == "builtin";
}

std::string scratch(const verdict_row &row, const char *what)
{
    return test_support::scratch_path(std::string(row.name) + "." + what);
}

// A run whose policy is the reader's though the row's lock serves the
// writer first: the writer was stopped between entering its request, where
// the watch sees it ask, and reaching the lock's own state, which lets
// main's next request in first whatever the policy, as a busy machine may
// for as long as it keeps the writer from running. The tick forces no
// more, so such a run is made once again; a lock whose policy lets the
// reader in does so again.
bool overtaken_against_its_policy(const verdict_row &row, const child_result &r)
{
    const std::string overtaken = "reader served while the writer waited";
    return row.status == 0 && !std::regex_match(overtaken, std::regex(row.policy_when_held)) &&
           has_matching_line(r.out, "policy: " + overtaken);
}

// One way's verdict, made by make_run, held to the row's: with how it was
// made, for messages.
void expect_verdict(const verdict_row &row, const std::string &way, const std::string &name,
                    const std::function<child_result()> &make_run, bool capture)
{
    const std::string what = std::string(row.name) + ", " + way;
    child_result r = make_run();
    if (overtaken_against_its_policy(row, r)) {
        r = make_run();
    }
    ASSERT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.exit_status, row.status) << what << ": " << describe_end(r) << "\n" << r.err;
    if (row.status == 0) {
        EXPECT_TRUE(has_matching_line(r.out, row.detail)) << what << ":\n" << r.out;
        const bool held = has_matching_line(
            r.out, "writer asked: in iteration \\d+, while main held its read lock");
        const std::string policy =
            std::string("policy: ") +
            (held ? "(" + std::string(row.policy_when_held) + ")" : "not shown");
        EXPECT_TRUE(has_matching_line(r.out, policy)) << what << ": " << policy << "\n" << r.out;
        EXPECT_TRUE(has_matching_line(r.out, "seen by the watch: .*")) << what << ":\n" << r.out;
        return;
    }
    // Wine says a line of its own of a crash first.
    const std::string prefix = "rwlock_report: " + narration::printable(name) + ": ";
    const std::string from = r.err.substr(std::min(r.err.find(prefix), r.err.size()));
    const std::string first = from.substr(0, from.find('\n'));
    ASSERT_EQ(first.rfind(prefix, 0), 0U) << what << ": " << r.err;
    const bool cut = capture && row.needs_a_run;
    EXPECT_TRUE(
        std::regex_match(first.substr(prefix.size()), std::regex(cut ? cut_short : row.first_line)))
        << what << ": " << first;
    EXPECT_TRUE(has_matching_line(from, cut ? needs_a_run : row.detail)) << what << ":\n" << r.err;
}

class LinkedLock : public testing::TestWithParam<verdict_row>
{
};

TEST_P(LinkedLock, IsJudgedAsPreloadedAndItsCaptureAsItsRun)
{
    const verdict_row &row = GetParam();
    child_options bounded;
    // The stall limit (2 s), the watch's hold (1 s) and a run (0.6 s, a few
    // under Wine) with room to spare: a run past this has hung. Both are the
    // tool's own: a Windows process under Wine may take a good part of a
    // second to end after main's last line on a busy machine.
    bounded.timeout = std::chrono::milliseconds(30000);

    expect_verdict(
        row, "preloaded", RWLOCK_EXERCISE,
        [&] {
            return run_child(
                {RWLOCK_REPORT, "--run", "--tick", tick_ms, "--watch", "--preload", row.library},
                bounded);
        },
        false);

    const std::string program = linked_program(row);
    expect_verdict(
        row, std::string("linked, ") + LINKED_BUILD, program,
        [&] {
            return run_child({RWLOCK_REPORT, "--run", "--program", program, "--tick", tick_ms,
                              "--coarse-timer", LINKED_TICK, "--watch", "--watch-library",
                              "builtin"},
                             bounded);
        },
        false);

    // The capture: the program alone, its narration in a file, as a shell's
    // redirection has it, and its watch's records in another. A stalled
    // one is ended well after its stall, which comes in its first second.
    const std::string narration = scratch(row, "txt");
    const std::string records = scratch(row, "watch");
    child_options alone;
    alone.stdout_file = narration;
    alone.timeout = std::chrono::milliseconds(row.needs_a_run ? 3000 : 30000);
    alone.environment = {"RWLOCK_WATCH_LOG=" + records,
                         std::string("RWLOCK_COARSE_TIMER_TICK_US=") + tick_us};
    if (!tick_built_in()) {
        alone.environment.push_back(test_support::preload({LINKED_TICK}));
    }
    expect_verdict(
        row, std::string("a capture, ") + LINKED_BUILD, narration,
        [&] {
            std::remove(records.c_str());
            const child_result ran = run_child({program}, alone);
            EXPECT_TRUE(row.needs_a_run || !ran.timed_out)
                << row.name << ": the capture's run hung";
            return run_child({RWLOCK_REPORT, "--watch-log", records, narration});
        },
        true);
    std::remove(narration.c_str());
    std::remove(records.c_str());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, LinkedLock, testing::ValuesIn(rows),
                         test_support::row_name<verdict_row>);

// --watch alone finds the watch linked into the program and arms it, on
// this build's linked programs and a port's (a Wine script names it too):
// a refused read request, which only the watch sees, is named, and a sound
// lock's summary comes from the watch.
TEST(LinkedWatch, IsFoundByWatchAlone)
{
    child_options bounded;
    bounded.timeout = std::chrono::milliseconds(30000);
    for (const verdict_row &row : rows) {
        const std::string name = row.name;
        if (name != "rdlock_eagain" && name != "sound_writer_first") {
            continue;
        }
        const std::string program = linked_program(row);
        child_result r;
        expect_verdict(
            row, std::string("linked, --watch alone, ") + LINKED_BUILD, program,
            [&] {
                r = run_child({RWLOCK_REPORT, "--run", "--program", program, "--tick", tick_ms,
                               "--coarse-timer", LINKED_TICK, "--watch"},
                              bounded);
                return r;
            },
            false);
        EXPECT_NE(r.out.find(", every lock call watched by the watch linked into the program"),
                  std::string::npos)
            << name << ": " << r.out.substr(0, r.out.find('\n'));
    }
}

} // namespace
