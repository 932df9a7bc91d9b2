// Proves that each library of the catalogue of broken locks plants its fault
// in the real program, seen from outside: how the run ends, the narration's
// rules and what it shows of the policy, and the last line each thread wrote.
//
// The narration goes to a terminal, so that a run that crashes or is killed
// still shows every line it wrote. Most rows preload the coarse timer
// with a 4 ms tick: main's loop then lasts about 400 ms, and the writer asks
// in the middle of it, which is where most faults show. Rows that need a
// schedule preload the probe above the lock: "hold:50" makes the writer ask
// and block during main's read hold of iteration 50, "end" holds main after
// its last release until the writer holds the lock.
// A refused call whose narration looks sound (destroy_ebusy) is only shown to
// load and run here; the report's watch judges its results. The faults that
// need one interleaving are each shown under the schedule that has it:
// "gap:50" has the writer take the free lock before main's request of
// iteration 50, "after:50" has it ask right after main's release of
// iteration 50, and "spread" keeps each thread to a CPU of its own.

#include "child.hpp"
#include "coarse_tick_rule.h"
#include "narration.hpp"
#include "row_name.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using narration::kind;
using std::chrono::milliseconds;

// A sound run of any row is over within about 600 ms (slow grants, or a tick
// and the write hold); a run still going after ten times that has stalled.
constexpr milliseconds stall_bound{6000};

// sound_slow's least run: each of main's 100 iterations takes its read grant's
// 3 ms delay and its 1 ms hold, at least.
constexpr milliseconds slow_least{100 * (3 + 1)};

enum class ending {
    sound,            // exit 0, the narration keeps every rule
    exclusion_broken, // exit 0, the narration shows the read and write holds overlapping
    stalled,          // still running at stall_bound, then killed
    crashed,          // killed by SIGSEGV
};

struct last_line {
    kind line;
    int iteration = -1; // main's lines only; -1 for any
};

struct row {
    std::string name;
    const char *library;
    bool tick;             // a 4 ms coarse tick
    const char *writer_at; // the probe's schedule, or nullptr for no probe
    ending expected;
    std::optional<narration::policy> policy = std::nullopt;
    std::optional<last_line> main_last = std::nullopt;
    std::optional<last_line> writer_last = std::nullopt;
    milliseconds least = milliseconds{0};
    bool spread = false; // each thread on a CPU of its own
};

std::ostream &operator<<(std::ostream &out, const row &r)
{
    return out << r.name;
}

struct run {
    test_support::child_result child;
    narration::result checked;
    milliseconds took{};
};

run run_with(const row &r)
{
    std::vector<std::string> libraries;
    test_support::child_options options;
    std::string log;
    if (r.writer_at != nullptr) {
        log = test_support::scratch_path(std::string(r.name) + ".log");
        libraries.emplace_back(RWLOCK_PROBE);
        options.environment.push_back("RWLOCK_PROBE_LOG=" + log);
        options.environment.push_back(std::string("RWLOCK_PROBE_WRITER_AT=") + r.writer_at);
    }
    if (r.spread) {
        options.environment.emplace_back("RWLOCK_PROBE_SPREAD=1");
    }
    libraries.emplace_back(r.library);
    if (r.tick) {
        libraries.emplace_back(COARSE_TIMER);
        options.environment.emplace_back(std::string(RWLOCK_COARSE_TICK_SETTING) + "=4000");
    }
    options.environment.push_back(test_support::preload(libraries));
    options.timeout = stall_bound;
    options.stdout_terminal = true;

    run result;
    const auto began = std::chrono::steady_clock::now();
    result.child = test_support::run_child({RWLOCK_EXERCISE}, options);
    result.took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    if (!log.empty()) {
        std::remove(log.c_str());
    }
    result.checked = narration::check(result.child.out);
    return result;
}

std::string line_text(kind k, int iteration = -1)
{
    return narration::text_of(narration::line{0, k, iteration, std::nullopt});
}

// The last line that main, or the writer, wrote, whatever rules the
// narration broke; "" if none.
std::string last_line_of(const std::string &out, bool writer)
{
    const std::string tag = writer ? "[Thread] " : "[main] ";
    std::string last;
    for (const std::string &line : test_support::lines_of(out)) {
        if (line.compare(0, tag.size(), tag) == 0) {
            last = line;
        }
    }
    return last;
}

bool is_line(const std::string &text, const last_line &expected)
{
    if (expected.iteration >= 0 || !narration::traits(expected.line).per_iteration) {
        return text == line_text(expected.line, expected.iteration);
    }
    for (int n = 0; n <= narration::last_iteration; ++n) {
        if (text == line_text(expected.line, n)) {
            return true;
        }
    }
    return false;
}

void expect_last(const std::string &out, bool writer, const std::optional<last_line> &expected)
{
    if (expected) {
        EXPECT_TRUE(is_line(last_line_of(out, writer), *expected))
            << (writer ? "the writer's" : "main's") << " last line is not "
            << narration::text_of(expected->line) << ":\n"
            << out;
    }
}

// The line a broken narration's check stopped at shows main's read hold and
// the writer's write hold overlapping: a read granted while the writer holds
// the lock, or the writer granted while main holds it.
void expect_holds_overlap(const std::string &out, const narration::result &checked)
{
    ASSERT_TRUE(checked.fault.has_value()) << out;
    const std::vector<std::string> lines = test_support::lines_of(out);
    const auto at = static_cast<std::size_t>(checked.fault->line) - 1;
    ASSERT_LT(at, lines.size()) << narration::describe(*checked.fault);
    int iteration = -1;
    for (const narration::line &l : checked.lines) {
        if (!narration::is_writer(l.kind)) {
            iteration = l.iteration;
        }
    }
    EXPECT_TRUE(lines[at] == line_text(kind::main_rdlock_done, iteration) ||
                lines[at] == line_text(kind::writer_wrlock_done))
        << narration::describe(*checked.fault) << ": " << lines[at];
}

class broken_lock : public testing::TestWithParam<row>
{
};

TEST_P(broken_lock, plants_its_fault_in_the_real_program)
{
    const row &r = GetParam();
    cpu_set_t cpus;
    if (r.spread && (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)) {
        GTEST_SKIP() << "the threads cannot each have a CPU of their own here";
    }
    const run result = run_with(r);
    const std::string &out = result.child.out;
    const std::string how = test_support::describe_end(result.child) + "\n" + result.child.err;

    switch (r.expected) {
    case ending::sound:
        EXPECT_EQ(result.child.exit_status, 0) << how;
        EXPECT_FALSE(result.checked.fault.has_value())
            << narration::describe(*result.checked.fault) << "\n"
            << out;
        break;
    case ending::exclusion_broken:
        EXPECT_EQ(result.child.exit_status, 0) << how;
        expect_holds_overlap(out, result.checked);
        break;
    case ending::stalled:
        EXPECT_TRUE(result.child.timed_out) << how;
        break;
    case ending::crashed:
        EXPECT_EQ(result.child.signal, SIGSEGV) << how;
        break;
    }
    if (r.policy) {
        EXPECT_EQ(narration::policy_text(narration::summarize(result.checked).policy),
                  narration::policy_text(*r.policy))
            << out;
    }
    expect_last(out, false, r.main_last);
    expect_last(out, true, r.writer_last);
    EXPECT_GE(result.took, r.least);
}

using narration::policy;

INSTANTIATE_TEST_SUITE_P(
    catalogue, broken_lock,
    testing::Values(
        // The tick of the fault rows below, on a sound lock.
        row{"sound_writer_first", BROKEN_LOCK_SOUND_WRITER_FIRST, true, nullptr, ending::sound},
        // The policy, where the writer is made to ask during a read hold: by
        // the tick alone it may ask while main releases, which shows none.
        row{"sound_writer_first_policy", BROKEN_LOCK_SOUND_WRITER_FIRST, false, "hold:50",
            ending::sound, policy::writer_served_first},
        row{"sound_reader_first_policy", BROKEN_LOCK_SOUND_READER_FIRST, false, "hold:50",
            ending::sound, policy::writer_not_served},
        // Once main stops asking, the waiting writer is granted: the probe
        // holds main after its last release until the writer holds the lock.
        row{"sound_reader_first_after_the_loop", BROKEN_LOCK_SOUND_READER_FIRST, false, "end",
            ending::sound},
        row{"sound_slow", BROKEN_LOCK_SOUND_SLOW, false, nullptr, ending::sound, std::nullopt,
            std::nullopt, std::nullopt, slow_least},
        // Main waits behind a writer that waits for a wake-up no release gives.
        row{"lost_wakeup", BROKEN_LOCK_LOST_WAKEUP, true, nullptr, ending::stalled, std::nullopt,
            last_line{kind::main_rdlock_call, -1}},
        row{"crash_in_unlock", BROKEN_LOCK_CRASH_IN_UNLOCK, false, nullptr, ending::crashed,
            std::nullopt, last_line{kind::main_unlock_call, 48}},
        row{"crash_at_first_request", BROKEN_LOCK_CRASH_AT_FIRST_REQUEST, false, nullptr,
            ending::crashed, std::nullopt, last_line{kind::main_rdlock_call, 0}},
        // A refused request prints "done" like a granted one, and main then
        // "holds" a lock that the writer is granted or holds.
        row{"rdlock_eagain", BROKEN_LOCK_RDLOCK_EAGAIN, true, nullptr, ending::exclusion_broken},
        row{"rdlock_edeadlk", BROKEN_LOCK_RDLOCK_EDEADLK, true, nullptr, ending::exclusion_broken},
        row{"destroy_ebusy", BROKEN_LOCK_DESTROY_EBUSY, false, nullptr, ending::sound},
        // The schedule of sound_reader_first_after_the_loop: main, held after
        // its loop until the writer holds the free lock, never goes on.
        row{"writer_never_granted", BROKEN_LOCK_WRITER_NEVER_GRANTED, false, "end", ending::stalled,
            std::nullopt, last_line{kind::main_unlock_call, 99},
            last_line{kind::writer_wrlock_call}},
        row{"exclusion_broken", BROKEN_LOCK_EXCLUSION_BROKEN, true, nullptr,
            ending::exclusion_broken},
        // Sound locks of other designs, each with the policy a hold shows.
        row{"sound_fair_policy", BROKEN_LOCK_SOUND_FAIR, false, "hold:50", ending::sound,
            policy::writer_served_first},
        row{"sound_spinning_policy", BROKEN_LOCK_SOUND_SPINNING, false, "hold:50", ending::sound,
            policy::writer_served_first},
        // Who gets the room at main's release is a race: any policy.
        row{"sound_semaphore", BROKEN_LOCK_SOUND_SEMAPHORE, false, "hold:50", ending::sound},
        // main's request of iteration 50 finds the writer holding the lock.
        row{"reader_first_edeadlk", BROKEN_LOCK_READER_FIRST_EDEADLK, false, "gap:50",
            ending::exclusion_broken},
        // The writer asks in the window after main's release and parks for
        // good; main goes on and ends as if nothing had happened.
        row{"release_window", BROKEN_LOCK_RELEASE_WINDOW, false, "after:50", ending::sound,
            std::nullopt, last_line{kind::main_exit}, last_line{kind::writer_wrlock_call}},
        row{"exclusion_across_cpus", BROKEN_LOCK_EXCLUSION_ACROSS_CPUS, false, "hold:50",
            ending::exclusion_broken, std::nullopt, std::nullopt, std::nullopt, milliseconds{0},
            true},
        // The writer, asking in main's hold of iteration 6, holds the lock
        // when main's request of iteration 7 is "granted".
        row{"fake_read_grant", BROKEN_LOCK_FAKE_READ_GRANT, false, "hold:6",
            ending::exclusion_broken}),
    test_support::row_name<row>);

} // namespace
