// From what was seen of a run to its report, in process: the lines, the
// watch's records and how the program ended go in, and the kind of break
// and its line come out, as the end-to-end tests find them in a real run's
// report. A capture with its watch's records is judged as a run with the
// same records is, but for what only a run shows.
#include "make_report.hpp"
#include "narration.hpp"
#include "narrations.hpp"
#include "report_text.hpp"
#include "row_name.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using report::break_kind;
using test_narrations::index_of;
using test_narrations::join;

// The writer asks in main's read hold of iteration 10 and is served first.
const std::vector<std::string> whole_run = test_narrations::writer_first(10);

// The first n lines of a run, as a program that went no further wrote them.
std::vector<std::string> first(std::size_t n, const std::vector<std::string> &lines = whole_run)
{
    return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n)};
}

int line_of(const std::string &text, const std::vector<std::string> &lines = whole_run)
{
    return index_of(lines, text) + 1;
}

const std::string main_first_request = "[main] Iteration: 0, call pthread_rwlock_rdlock()";
const std::string writer_request = "[Thread] call pthread_rwlock_wrlock()";

// The watch's records: main's first read request fails with EAGAIN.
const std::string failed_first_read = "watch 1\n"
                                      "1 main enter rdlock\n"
                                      "2 main return rdlock 11 EAGAIN\n";
// main holds its read lock when the writer is granted its write lock.
const std::string both_granted = "watch 1\n"
                                 "1 main enter rdlock\n"
                                 "2 main return rdlock 0\n"
                                 "3 writer enter wrlock\n"
                                 "4 writer return wrlock 0\n";
// main's end held back for the writer, which was not granted the lock.
const std::string hold_refused = "watch 1\n"
                                 "5 main exit-hold refused 1000\n";
// main's second read request granted 1.5 s after it was made, though no
// thread held the lock: fifteen times the program's 100 ms writer hold.
const std::string slow_second_grant = "watch 1\n"
                                      "1000000 main enter rdlock\n"
                                      "1000100 main return rdlock 0\n"
                                      "2000000 main enter unlock\n"
                                      "2000100 main return unlock 0\n"
                                      "2000200 main enter rdlock\n"
                                      "1502000200 main return rdlock 0\n";
// A sleep before any lock call: the watch does not see the program's lock.
const std::string blind = "watch 1\n"
                          "1000 main blind usleep\n";

enum class seen_as { capture, run };

struct observed_case {
    const char *name;
    seen_as as;
    std::vector<std::string> narration;
    std::string records; // the watch's; empty: no watch
    report::program_end end;
    std::optional<double> quiet_ms;
    break_kind kind;
    std::optional<int> line;
};

void PrintTo(const observed_case &c, std::ostream *os)
{
    *os << c.name;
}

report::program_end exited(int status)
{
    return {status, 0, false, 0, {}};
}

report::program_end killed_by(int sig)
{
    return {-1, sig, false, 0, {}};
}

report::program_end stopped_by_the_tool()
{
    return {-1, SIGKILL, true, 0, {}};
}

report::observed_run observed(const observed_case &c)
{
    report::observed_run seen;
    seen.name = c.as == seen_as::run ? "rwlock_exercise" : "capture.txt";
    seen.checked = narration::check(join(c.narration));
    if (!c.records.empty()) {
        seen.watch.emplace();
        seen.watch->feed(c.records);
    }
    if (c.as == seen_as::capture) {
        seen.watch_log = seen.watch ? std::optional<std::string>("capture.watch") : std::nullopt;
        return seen;
    }
    report::run_seen &run = seen.run.emplace();
    run.asked.program = seen.name;
    run.asked.watched = seen.watch.has_value();
    if (run.asked.watched) {
        run.asked.watch_library = "watch.so";
        run.asked.preloaded = {"watch.so"};
    }
    run.asked.hold_ms = 1000;
    run.asked.writer_delay_ms = 200;
    run.asked.sound_quiet_ms = 100;
    run.end = c.end;
    run.wrote_nothing = c.narration.empty();
    run.quiet_ms = c.quiet_ms;
    return seen;
}

class ObservedRun : public testing::TestWithParam<observed_case>
{
};

TEST_P(ObservedRun, IsReportedWithItsKindOfBreakAndItsLine)
{
    const observed_case &c = GetParam();
    const report::narration_report r = report::make_report(observed(c));
    EXPECT_EQ(report::kind_text(r.verdict.kind), report::kind_text(c.kind)) << r.verdict.message;
    EXPECT_EQ(r.verdict.line, c.line) << r.verdict.message;
    if (c.line) {
        EXPECT_EQ(r.verdict.message.rfind("line " + std::to_string(*c.line) + ": ", 0), 0U)
            << r.verdict.message;
    }
    EXPECT_EQ(r.run.has_value(), c.as == seen_as::run);
}

const std::vector<std::string> writer_waits_to_the_end = test_narrations::writer_points({0, 100});

INSTANTIATE_TEST_SUITE_P(
    Rows, ObservedRun,
    testing::Values(
        observed_case{"run_kept", seen_as::run, whole_run, "", exited(0), {}, break_kind::none, {}},
        observed_case{"run_stalled", seen_as::run, first(40), "", stopped_by_the_tool(), 10000,
                      break_kind::stall, 40},
        observed_case{"run_crashed",
                      seen_as::run,
                      first(40),
                      "",
                      killed_by(SIGSEGV),
                      {},
                      break_kind::crash,
                      40},
        observed_case{"run_exited_3",
                      seen_as::run,
                      whole_run,
                      "",
                      exited(3),
                      {},
                      break_kind::exit_mismatch,
                      {}},
        observed_case{"run_cut_short",
                      seen_as::run,
                      first(40),
                      "",
                      exited(1),
                      {},
                      break_kind::exit_mismatch,
                      40},
        observed_case{"run_wrote_nothing",
                      seen_as::run,
                      {},
                      "",
                      exited(0),
                      {},
                      break_kind::exit_mismatch,
                      {}},
        observed_case{"capture_cut_short",
                      seen_as::capture,
                      first(40),
                      "",
                      {},
                      {},
                      break_kind::narration,
                      41},
        observed_case{"capture_failed_read",
                      seen_as::capture,
                      whole_run,
                      failed_first_read,
                      {},
                      {},
                      break_kind::failed_call,
                      line_of(main_first_request)},
        observed_case{"run_failed_read",
                      seen_as::run,
                      whole_run,
                      failed_first_read,
                      exited(0),
                      {},
                      break_kind::failed_call,
                      line_of(main_first_request)},
        observed_case{"capture_both_granted",
                      seen_as::capture,
                      whole_run,
                      both_granted,
                      {},
                      {},
                      break_kind::broken_exclusion,
                      line_of(writer_request)},
        observed_case{"run_both_granted",
                      seen_as::run,
                      whole_run,
                      both_granted,
                      exited(0),
                      {},
                      break_kind::broken_exclusion,
                      line_of(writer_request)},
        observed_case{"run_writer_starved",
                      seen_as::run,
                      writer_waits_to_the_end,
                      hold_refused,
                      exited(0),
                      {},
                      break_kind::starved_writer,
                      static_cast<int>(writer_waits_to_the_end.size())},
        // A capture's writer hold is taken as the program's, whatever tick
        // its run had.
        observed_case{"capture_late_grant",
                      seen_as::capture,
                      test_narrations::plain_run(),
                      slow_second_grant,
                      {},
                      {},
                      break_kind::late_grant,
                      line_of("[main] Iteration: 1, call pthread_rwlock_rdlock()",
                              test_narrations::plain_run())},
        observed_case{"capture_blind_watch",
                      seen_as::capture,
                      whole_run,
                      blind,
                      {},
                      {},
                      break_kind::none,
                      {}},
        observed_case{"run_blind_watch",
                      seen_as::run,
                      first(40),
                      blind,
                      killed_by(SIGSEGV),
                      {},
                      break_kind::crash,
                      40}),
    test_support::row_name<observed_case>);

// A watch that saw none of the lock's calls judged nothing: the report warns
// of it, the run line takes back what it would have said of the watch, and
// nothing of its records reaches the report.
TEST(ObservedRunWithABlindWatch, IsJudgedByItsLinesAloneAndSaysSo)
{
    for (const seen_as as : {seen_as::capture, seen_as::run}) {
        const report::narration_report r = report::make_report(
            observed({"blind", as, whole_run, blind, exited(0), {}, break_kind::none, {}}));
        EXPECT_EQ(r.warnings.size(), 1U);
        EXPECT_FALSE(r.watch_log.has_value());
        EXPECT_FALSE(r.summary.from_watch);
        EXPECT_TRUE(r.call_ms.empty());
        if (as == seen_as::run) {
            EXPECT_EQ(r.run->line.find("every lock call watched"), std::string::npos)
                << r.run->line;
            EXPECT_NE(r.run->line.find(", exit status 0; the watch saw usleep() before any lock "
                                       "call"),
                      std::string::npos)
                << r.run->line;
            EXPECT_FALSE(r.run->watched);
        }
    }
}

// A run whose schedule filled the lock object before the program's init:
// a break of it is the init's, and a run that kept the rules still passes.
TEST(ObservedRunOfAFilledLock, BreaksAsAnInitThatLeftTheLockUnset)
{
    const struct {
        const char *records;
        break_kind kind;
    } cases[] = {
        {"", break_kind::none},
        {both_granted.c_str(), break_kind::unset_init},
    };
    for (const auto &c : cases) {
        report::observed_run seen =
            observed({"filled", seen_as::run, whole_run, c.records, exited(0), {}, c.kind, {}});
        seen.run->asked.schedule = schedules::forced{{"filled:50"}, 1};
        const report::narration_report r = report::make_report(seen);
        EXPECT_EQ(report::kind_text(r.verdict.kind), report::kind_text(c.kind))
            << r.verdict.message;
        if (c.kind == break_kind::unset_init) {
            EXPECT_EQ(r.verdict.line, line_of(writer_request)) << r.verdict.message;
            EXPECT_NE(r.verdict.message.find("init leaves the lock unset"), std::string::npos)
                << r.verdict.message;
        }
    }
}

} // namespace
