// Whom rwlock_report blames when a preloaded library, the program or its
// environment does the run harm: each explanation names the thread and the
// call it was in, as the watch saw them, and whose fault it is: the thread
// library's, a preloaded library's or the loader's before main, the
// program's, the tool's or the environment's; never a lost wake-up while a
// thread is inside its release, never the program before it started, never
// the thread library on the lines alone, and a thread inside a lock call at
// a stall always the lock's. A program that stops itself for the tool as
// its tracer is a stopped program, not one that exited; a process limit that
// keeps the writer from starting is named, not blamed on the probe.
//
// Each row runs the real program under the tool, most with one hostile
// library of hostile_library.c preloaded after the watch, and asserts the
// exit status, the kind of break and its line on the first line of standard
// error, the line that names the call (or what the lines show), the line
// that names whose fault it is, words that must not be said, and that no
// process of the run is left once the tool has ended.
//
// Where the harm needs an interleaving, the row forces it: the probe's
// hold:50 has the writer ask, and stop, while main sleeps in its hold, so
// main is in no call of its own when the process stops; the fake grant of
// iteration 7 is seen on one CPU, where the writer handed the lock at main's
// release of iteration 6 runs as soon as main sleeps holding the fake grant
// (a 4 ms tick's sleep).
// Stall limits are ten times the longest quiet stretch of a sound run that
// the row allows (the writer's 200 ms delay, or a forced run's 100 ms hold)
// or more; the stuck calls and hangs last for ever, or 100 s.
#include "child.hpp"
#include "forced_sets.hpp"
#include "narration.hpp"
#include "report_files.hpp"
#include "row_name.hpp"
#include "stray_catcher.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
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

// The program that writes one line of a run and then nothing.
std::string one_line_then_silence()
{
    return report_files::write_script(
        "one-line.sh",
        "echo '[main] Iteration: 0, call pthread_rwlock_rdlock()'\nexec sleep 100\n");
}

const char *const library_fault = "whose fault: the thread library's";

struct blame_row {
    const char *name;
    // After "rwlock_report --run"; "PROGRAM" stands for one_line_then_silence().
    std::vector<std::string> arguments;
    int status;
    // Status 1: the first line of standard error, after "rwlock_report:
    // PROGRAM: " (a pattern); status 2: after "rwlock_report: ". Status 0: a
    // line of standard output.
    const char *first_line;
    // Lines of standard error (patterns, after "rwlock_report:   "): the one
    // that names the call each thread was in, or what was seen instead, and
    // the one that names whose fault it is.
    const char *call;
    const char *fault;
    // What no line of the tool's output may say.
    const char *never;
    std::vector<std::pair<int, rlim_t>> limits;
    // The user the run is made as (the test as root): one with no process
    // but the run's, for a limit of the processes of a user.
    std::optional<uid_t> user = std::nullopt;
};

// A user whose processes are the run's alone.
constexpr uid_t user_of_its_own = 61017;
void PrintTo(const blame_row &row, std::ostream *os)
{
    *os << row.name;
}

const std::vector<blame_row> rows{
    // The watch books main's release at its start: main, stuck inside it,
    // may still hold the lock the writer waits for.
    {"unlock_stuck",
     {"--watch", "--preload", HOSTILE_UNLOCK_STUCK},
     1,
     "line \\d+: stall: no line for 2\\.0 s after this one",
     "main is stuck inside pthread_rwlock_unlock\\(\\) in its iteration 10, and the writer waits "
     "for the lock, which main may still hold: a release is done only when it returns",
     library_fault,
     "lost wake-up",
     {}},
    {"constructor_deadlock",
     {"--watch", "--stall-limit", "400", "--preload", HOSTILE_CONSTRUCTOR_DEADLOCK},
     1,
     "stall: no line in the first 2\\.0 s of the run",
     "main never started: the watch saw no start of main, though it was in the program's "
     "process: the loader or a preloaded library's constructor held it before main",
     "whose fault: a preloaded library's or the loader's, before the program's first line",
     "the program itself went quiet",
     {}},
    {"constructor_exits",
     {"--watch", "--tick", "4", "--preload", HOSTILE_CONSTRUCTOR_EXITS},
     1,
     "the program exited with status 0 and wrote nothing",
     "main never started: the watch saw no start of main: the loader or a preloaded library's "
     "constructor ended it before main",
     "whose fault: a preloaded library's or the loader's, before the program's first line",
     "did not (load into|reach) it",
     {}},
    // The tool keeps its side of the terminal open until the program has
    // ended, so the hangup is never the tool's.
    {"constructor_closes_output",
     {"--watch", "--preload", HOSTILE_CONSTRUCTOR_CLOSES_OUTPUT},
     1,
     "the program exited with status 2 and wrote nothing, its own write error: it lost its "
     "standard output",
     "main had started before its end \\(the watch saw it start\\), and wrote no line",
     "whose fault: not shown: the lock calls do not show what took the program's output",
     "SIGHUP",
     {}},
    {"writer_request_stops",
     {"--stall-limit", "1000", "--schedules", "hold:50", "--preload", HOSTILE_WRITER_REQUEST_STOPS},
     1,
     "hold:50 on [12] CPUs?: line \\d+: stall: no line for 1\\.0 s after this one: the program is "
     "stopped, by SIGSTOP \\(Stopped \\(signal\\)\\)",
     "the writer was inside pthread_rwlock_wrlock\\(\\) when the program stopped",
     "whose fault: the thread library's, which stopped it inside its call, unless the stop was "
     "sent from outside \\(the environment's\\)",
     "does not go on",
     {}},
    // main waits behind the writer's hold in its next request when the
    // writer's release aborts.
    {"writer_unlock_aborts",
     {"--watch", "--tick", "4", "--preload", HOSTILE_WRITER_UNLOCK_ABORTS},
     1,
     "line \\d+: crash: the program was killed by SIGABRT \\(Aborted\\) after this line",
     "main was already inside pthread_rwlock_rdlock\\(\\) when the writer entered "
     "pthread_rwlock_unlock\\(\\)",
     "the writer was inside pthread_rwlock_unlock\\(\\): whose fault: the thread library's",
     "main was inside",
     {}},
    {"read_request_exits",
     {"--watch", "--preload", HOSTILE_READ_REQUEST_EXITS},
     1,
     "line \\d+: the program exited with status 3 inside pthread_rwlock_rdlock\\(\\) in main's "
     "iteration 60, which the watch saw enter and not return",
     "main: requesting its read lock in iteration 60 \\(since line \\d+\\); the watch saw it enter "
     "pthread_rwlock_rdlock\\(\\) and not return",
     "whose fault: the thread library's: the process ended inside its call",
     "narration cut short",
     {}},
    {"lock_closes_output",
     {"--watch", "--preload", HOSTILE_LOCK_CLOSES_OUTPUT},
     1,
     "line \\d+: the program exited with status 2 after this line, its own write error: it lost "
     "its standard output",
     "main: requesting its read lock in iteration 10 \\(since line \\d+\\); the watch saw its lock "
     "calls go on past its last line, to pthread_rwlock_destroy\\(\\)",
     "whose fault: not shown: the lock calls do not show what took the program's output",
     "narration cut short",
     {}},
    // One verdict, at no line, however many lines came before the run was
    // stopped.
    {"init_fails",
     {"--watch", "--preload", HOSTILE_INIT_FAILS},
     1,
     "failed call: pthread_rwlock_init\\(\\) returned ENOMEM \\(Cannot allocate memory\\) to main, "
     "before the program's first line",
     "main: has written no line",
     library_fault,
     "after this line",
     {}},
    // main's loop lasts 100 ticks of 4 ms, twice the writer's delay.
    {"writes_past_lock",
     {"--watch", "--tick", "4", "--preload", HOSTILE_WRITES_PAST_LOCK},
     1,
     "line \\d+: silent writer: the writer never asked for the lock, though main went on "
     "\\d+\\.\\d ms past the end of its 200 ms delay",
     "the watch saw the writer make no lock call at all, and main's calls go on past its delay, "
     "by the program's own clock",
     "whose fault: not shown: .*",
     "keeps the program's rules",
     {}},
    // The coarse timer speaks at the first sleep, which this run never makes.
    {"coarse_clock_under_a_stack_limit",
     {"--tick", "4"},
     0,
     "writer: could not be created; main wrote \"pthread_create\\(\\) failed\" and ran no "
     "iteration",
     "",
     "",
     "did not load into it",
     {{RLIMIT_STACK, test_support::unusable_stack_limit()}}},
    {"one_line_then_silence_unwatched",
     {"--program", "PROGRAM", "--stall-limit", "500"},
     1,
     "line 1: stall: no line for 0\\.5 s after this one",
     "the lines show main in its read request, and no more: only --watch shows which call does "
     "not return, and whose fault that is",
     "",
     "thread library",
     {}},
    // main waits out the writer's 100 ms hold in its next request, writing
    // no line: a stall limit shorter than that is the tool's.
    {"stall_limit_shorter_than_a_hold",
     {"--tick", "4", "--stall-limit", "50"},
     1,
     "line \\d+: stall: no line for 0\\.1 s after this one",
     "the stall limit, 50 ms, is shorter than the writer's 100 ms hold, in which a sound run "
     "writes no line",
     "whose fault: the tool's, as it was set \\(--stall-limit\\)",
     "thread library",
     {}},
    // The writer's request, then main's of iteration 10, stops for the tool,
    // which it has made its tracer: the tool lets it go with its stop, and
    // the program is stopped inside that call. Traced, a stop would have
    // looked like the program's end, and a traced thread would have kept
    // its process from being reaped.
    {"writer_request_traced",
     {"--watch", "--tick", "4", "--preload", HOSTILE_WRITER_REQUEST_TRACED},
     1,
     "line \\d+: stall: no line for 2\\.0 s after this one: the program is stopped, by SIGSTOP "
     "\\(Stopped \\(signal\\)\\)",
     "the writer was inside pthread_rwlock_wrlock\\(\\) when the program stopped",
     "whose fault: the thread library's, which stopped it inside its call, unless the stop was "
     "sent from outside \\(the environment's\\)",
     "exit status|left running",
     {}},
    {"read_request_traced",
     {"--watch", "--tick", "4", "--preload", HOSTILE_READ_REQUEST_TRACED},
     1,
     "line \\d+: stall: no line for 2\\.0 s after this one: the program is stopped, by SIGSTOP "
     "\\(Stopped \\(signal\\)\\)",
     "main was inside pthread_rwlock_rdlock\\(\\) when the program stopped",
     "whose fault: the thread library's, which stopped it inside its call, unless the stop was "
     "sent from outside \\(the environment's\\)",
     "exit status|left running",
     {}},
    {"writer_request_traced_in_every_schedule",
     {"--stall-limit", "1000", "--schedules", "all", "--preload", HOSTILE_WRITER_REQUEST_TRACED},
     1,
     "start on 1 CPU: line \\d+: stall: no line for 1\\.0 s after this one: the program is "
     "stopped, by SIGSTOP \\(Stopped \\(signal\\)\\)",
     "the writer was inside pthread_rwlock_wrlock\\(\\) when the program stopped",
     "whose fault: the thread library's, which stopped it inside its call, unless the stop was "
     "sent from outside \\(the environment's\\)",
     "exit status|left running",
     {}},
    // main backs off with usleep inside its request while the writer waits
    // for it to stop trying: both are inside their requests, the lock's.
    {"livelock",
     {"--watch", "--tick", "4", "--preload", BROKEN_LOCK_LIVELOCK},
     1,
     "line \\d+: stall: no line for 2\\.0 s after this one",
     "both threads wait for a lock that neither holds: a lost wake-up, or a livelock, in the "
     "thread "
     "library",
     library_fault,
     "not the lock's|misuse|sleeps",
     {}},
    // A forced schedule needs the writer: one that cannot be started leaves
    // nothing to force, and that is said, the limit named where it is the
    // user's process limit; the probe is not blamed.
    {"writer_not_started_under_a_stack_limit",
     {"--schedules", "start", "--cpus", "CPU"},
     2,
     "start on 1 CPU: the schedule start cannot be forced: the program could not create its writer "
     "thread \\(it wrote \"pthread_create\\(\\) failed\"\\), short of threads or memory",
     "",
     "",
     "probe",
     {{RLIMIT_STACK, test_support::unusable_stack_limit()}}},
    // The tool, its copy that makes the run, the program: no room for a thread.
    {"process_limit_in_a_schedule",
     {"--schedules", "start", "--cpus", "CPU"},
     2,
     "start on 1 CPU: the schedule start cannot be forced: the program could not create its writer "
     "thread \\(it wrote \"pthread_create\\(\\) failed\"\\), under a limit of 3 processes and "
     "threads for its user \\(ulimit -u\\)",
     "",
     "",
     "probe",
     {{RLIMIT_NPROC, 3}},
     user_of_its_own},
    // The writer asks before main's first request, on a lock nobody has
    // held: nothing was ever released that could have woken it.
    {"writer_never_granted_from_the_start",
     {"--stall-limit", "1000", "--schedules", "start", "--cpus", "CPU", "--preload",
      BROKEN_LOCK_WRITER_NEVER_GRANTED},
     1,
     "start on 1 CPU: line \\d+: stall: no line for 1\\.0 s after this one",
     "the writer asked for the lock while no thread held it, and was never granted it",
     library_fault,
     "lost wake-up",
     {}},
    // The verdict's line is that of the later request of the two grants,
    // main's of iteration 7, whatever line the run was stopped after. The
    // tick makes main's hold of the fake grant 4 ms, in which the writer,
    // handed the lock at main's release, returns from its request.
    {"fake_read_grant_names_its_line",
     {"--stall-limit", "1000", "--tick", "4", "--schedules", "hold:6", "--cpus", "CPU", "--preload",
      BROKEN_LOCK_FAKE_READ_GRANT},
     1,
     "hold:6 on 1 CPU: line (\\d+): broken exclusion: main's read lock and the writer's write lock "
     "were granted to be held at once",
     "main: requesting its read lock in iteration 7 \\(since line LINE\\)",
     library_fault,
     "after this line",
     {}},
};

// Whether the user may run the programs: a child switched to it looks.
bool user_reaches(uid_t user, const std::vector<std::string> &programs)
{
    const pid_t child = fork();
    if (child == 0) {
        bool reaches = setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
        for (const std::string &program : programs) {
            reaches = reaches && access(program.c_str(), X_OK) == 0;
        }
        _exit(reaches ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool has_matching_line(const std::vector<std::string> &lines, const std::string &pattern)
{
    const std::regex wanted(pattern);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return std::regex_match(line, wanted); });
}

class Blame : public testing::TestWithParam<blame_row>
{
};

TEST_P(Blame, NamesTheCallAndWhoseFaultAndLeavesNothingRunning)
{
    const report_files::stray_catcher catcher;
    const blame_row &row = GetParam();
    const std::string script = one_line_then_silence();
    std::vector<std::string> command{RWLOCK_REPORT, "--run"};
    for (const std::string &argument : row.arguments) {
        command.push_back(argument == "PROGRAM" ? script
                          : argument == "CPU"   ? forced_sets::first_cpu()
                                                : argument);
    }
    child_options options;
    options.limits = row.limits;
    if (row.user && geteuid() != 0) {
        GTEST_SKIP() << "only root can make the run as a user of its own";
    }
    if (row.user && !user_reaches(*row.user, {RWLOCK_EXERCISE, RWLOCK_REPORT})) {
        GTEST_SKIP() << "a user of its own cannot reach this build's files";
    }
    options.unprivileged_user = row.user;
    // Five stall limits of 0.4 s for the first line is the longest a row
    // waits; a run past this has hung.
    options.timeout = std::chrono::milliseconds(30000);
    const child_result r = run_child(command, options);
    ASSERT_FALSE(r.timed_out) << row.name;
    EXPECT_EQ(r.exit_status, row.status) << row.name << ": " << describe_end(r) << "\n" << r.err;
    EXPECT_EQ(catcher.strays(), "") << row.name << ": a process of the run was left";
    const std::regex never(std::string(".*(") + row.never + ").*");
    for (const std::string &line : lines_of(r.out + r.err)) {
        EXPECT_FALSE(std::regex_match(line, never)) << row.name << ": " << line;
    }
    if (row.status == 0) {
        EXPECT_EQ(r.err, "") << row.name;
        EXPECT_TRUE(has_matching_line(lines_of(r.out), row.first_line)) << row.name << r.out;
        return;
    }
    if (row.status == 2) {
        // A sanitizer of the program may say why it could not do its part too.
        const std::vector<std::string> err = lines_of(r.err);
        EXPECT_EQ(std::count_if(err.begin(), err.end(),
                                [](const std::string &line) {
                                    return line.rfind("rwlock_report: ", 0) == 0;
                                }),
                  1)
            << row.name << ": " << r.err;
        EXPECT_TRUE(has_matching_line(err, "rwlock_report: " + std::string(row.first_line)))
            << row.name << ": " << r.err;
        return;
    }
    const bool real_program =
        std::find(row.arguments.begin(), row.arguments.end(), "PROGRAM") == row.arguments.end();
    const std::string prefix =
        "rwlock_report: " + narration::printable(real_program ? RWLOCK_EXERCISE : script) + ": ";
    // The program's own message of a write error may come first.
    std::vector<std::string> err = lines_of(r.err);
    err.erase(err.begin(), std::find_if(err.begin(), err.end(), [](const std::string &line) {
                  return line.rfind("rwlock_report: ", 0) == 0;
              }));
    ASSERT_FALSE(err.empty()) << row.name << ": " << r.err;
    ASSERT_EQ(err.front().rfind(prefix, 0), 0U) << row.name << ": " << r.err;
    std::smatch first;
    const std::string said = err.front().substr(prefix.size());
    ASSERT_TRUE(std::regex_match(said, first, std::regex(row.first_line)))
        << row.name << ": " << said;
    // A row whose first line captures the break's line names it in its call line.
    const std::string call = std::regex_replace(
        row.call, std::regex("LINE"), first.size() > 1 ? first[1].str() : std::string("LINE"));
    const std::vector<std::string> details(err.begin() + 1, err.end());
    EXPECT_TRUE(has_matching_line(details, "rwlock_report:   " + call))
        << row.name << ": no line says " << call << "\n"
        << r.err;
    if (*row.fault != '\0') {
        EXPECT_TRUE(has_matching_line(details, "rwlock_report:   " + std::string(row.fault)))
            << row.name << ": no line says " << row.fault << "\n"
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, Blame, testing::ValuesIn(rows),
                         test_support::row_name<blame_row>);

} // namespace

// Times from the program's own clock: with the watch, the writer's hold in
// the timeline's note and in the JSON is the time between its grant and its
// release as the program made them, though the tool was stopped all through
// the hold and read both lines at once when it went on. The writer's hold
// is a 100 ms sleep, which never lasts less.
TEST(ProgramClock, TheWritersHoldIsTheProgramsThoughTheToolWasStopped)
{
    const report_files::stray_catcher catcher;
    const std::vector<std::string> command{RWLOCK_REPORT,
                                           "--run",
                                           "--tick",
                                           "4",
                                           "--watch",
                                           "--preload",
                                           HOSTILE_TOOL_STOPPED_IN_WRITE_HOLD};
    const child_result text = run_child(command);
    ASSERT_EQ(text.exit_status, 0) << describe_end(text) << text.err;
    std::smatch held;
    ASSERT_TRUE(std::regex_search(text.out, held,
                                  std::regex("\n *\\d+ +[0-9.]+ +~~ +## call unlock +held "
                                             "([0-9.]+) ms\n")))
        << text.out;
    EXPECT_GE(std::stod(held[1].str()), 100.0) << text.out;

    std::vector<std::string> json_command = command;
    json_command.insert(json_command.end(), {"--format", "json"});
    const child_result json = run_child(json_command);
    ASSERT_EQ(json.exit_status, 0) << describe_end(json) << json.err;
    const auto times_of = [&](const std::string &kind) {
        std::smatch m;
        const bool found = std::regex_search(
            json.out, m,
            std::regex("\"kind\": \"" + kind +
                       "\", \"iteration\": null, \"arrival_ms\": ([0-9.]+), \"call_ms\": "
                       "([0-9.]+)"));
        EXPECT_TRUE(found) << kind << "\n" << json.out;
        return found ? std::pair{std::stod(m[1].str()), std::stod(m[2].str())}
                     : std::pair{0.0, 0.0};
    };
    const auto [granted_arrival, granted_call] = times_of("writer_wrlock_done");
    const auto [release_arrival, release_call] = times_of("writer_unlock_call");
    EXPECT_GE(release_call - granted_call, 100.0);
    // The proof that the tool was stopped: both lines arrived at its SIGCONT.
    EXPECT_LT(release_arrival - granted_arrival, 100.0);
    EXPECT_EQ(catcher.strays(), "");
}
