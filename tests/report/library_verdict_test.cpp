// rwlock_report's verdicts on a thread library, each proved on a lock that
// plants the one fault it names: the catalogue's replacement locks, each
// preloaded into the real program with --preload under a 4 ms tick (so that
// the writer asks in the middle of main's loop) and --watch. Each row asserts
// the exit status, the kind of break on the first line of standard error,
// the detail that says whose fault it is, and that the run ends well within
// the stall limit and the watch's hold. The two sound locks, one per policy,
// must come out sound, each with its policy.
//
// The tick alone lets the writer ask at any point of main's iteration, and
// where a row needs more it preloads the probe above the lock: "hold:50"
// makes the writer ask, and block, during main's read hold of iteration 50,
// where a policy shows; "start" has the writer take and release the lock
// before main's first read, so that main destroys a lock the writer is done
// with.
//
// The locks of unusual designs (unusual_lock.c) are judged by their design,
// not by what they do besides: a sleep inside a call, a constructor that
// uses the lock, threads or sleeps, a thread of the library's own, memory
// never given back, lines on standard error. And a library the loader
// leaves out, or one given to a statically linked program, is refused with
// the loader's reason, not passed.
#include "child.hpp"
#include "narration.hpp"
#include "report_files.hpp"
#include "row_name.hpp"
#include "unloadable_libraries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using test_support::child_options;
using test_support::child_result;
using test_support::describe_end;
using test_support::run_child;

struct verdict_row {
    const char *name;
    // A library, or one of unloadable_libraries' placeholders.
    const char *library;
    const char *writer_at; // the probe's schedule, or none
    int status;
    // The first line of standard error, after "rwlock_report: PROGRAM: "
    // (status 1) or "rwlock_report: " (status 2).
    const char *first_line;
    // A line of standard error (status 1) or standard output (status 0).
    const char *detail;
    // A sound lock that writes on standard error: how each of its lines begins.
    const char *own_lines = nullptr;
    // The program, if not the real one.
    const char *program = nullptr;
};

void PrintTo(const verdict_row &row, std::ostream *os)
{
    *os << row.name;
}

const std::vector<verdict_row> rows{
    {"sound_writer_first", BROKEN_LOCK_SOUND_WRITER_FIRST, "hold:50", 0, "",
     "policy: writer served first"},
    // Asked in main's second to last hold, so that only a stretch of 100 ms
    // between main's last requests could let the writer in while main loops.
    {"sound_reader_first", BROKEN_LOCK_SOUND_READER_FIRST, "hold:98", 0, "",
     "policy: writer not served while main looped"},
    {"sound_slow", BROKEN_LOCK_SOUND_SLOW, nullptr, 0, "",
     "narration: keeps the program's rules \\(\\d+ lines\\)"},
    {"lost_wakeup", BROKEN_LOCK_LOST_WAKEUP, nullptr, 1,
     "line \\d+: stall: no line for 2\\.0 s after this one",
     // Both threads, or main alone when the writer asked on a free lock.
     "rwlock_report:   .* a lost wake-up(, or a livelock,)? in the thread library"},
    // The writer asks before main's first request and is done long before
    // main's crashing release, which is then the only call under way.
    {"crash_in_unlock", BROKEN_LOCK_CRASH_IN_UNLOCK, "start", 1,
     "line \\d+: crash: the program was killed by SIGSEGV \\(Segmentation fault\\) after this line",
     "rwlock_report:   main was inside pthread_rwlock_unlock\\(\\): whose fault: the thread "
     "library's"},
    {"crash_at_first_request", BROKEN_LOCK_CRASH_AT_FIRST_REQUEST, nullptr, 1,
     "line [12]: crash: the program was killed by SIGSEGV \\(Segmentation fault\\) after this line",
     "rwlock_report:   main was inside pthread_rwlock_rdlock\\(\\): whose fault: the thread "
     "library's"},
    {"rdlock_eagain", BROKEN_LOCK_RDLOCK_EAGAIN, nullptr, 1,
     "line [12]: failed call: pthread_rwlock_rdlock\\(\\) returned EAGAIN \\(Resource temporarily "
     "unavailable\\) in main's iteration 0",
     "rwlock_report:   whose fault: the thread library's"},
    {"rdlock_edeadlk", BROKEN_LOCK_RDLOCK_EDEADLK, nullptr, 1,
     "line \\d+: failed call: pthread_rwlock_rdlock\\(\\) returned EDEADLK \\(Resource deadlock "
     "avoided\\) in main's iteration \\d+",
     "rwlock_report:   the program checks no result and goes on as if the call had succeeded: "
     "the lines after this one are not to be believed"},
    {"destroy_ebusy", BROKEN_LOCK_DESTROY_EBUSY, "start", 1,
     "line \\d+: failed destroy: pthread_rwlock_destroy\\(\\) returned EBUSY \\(Device or resource "
     "busy\\), though by its own grants no thread held the lock",
     "rwlock_report:   whose fault: the thread library's"},
    {"writer_never_granted", BROKEN_LOCK_WRITER_NEVER_GRANTED, nullptr, 1,
     "line \\d+: starved writer: the writer was not granted the lock in 1000 ms though no thread "
     "held it",
     "rwlock_report:   writer: requesting the write lock \\(since line \\d+\\); the watch saw it "
     "enter pthread_rwlock_wrlock\\(\\) and not return"},
    {"exclusion_broken", BROKEN_LOCK_EXCLUSION_BROKEN, nullptr, 1,
     "line \\d+: broken exclusion: main's read lock and the writer's write lock were granted to "
     "be held at once",
     "rwlock_report:   whose fault: the thread library's"},
    {"sleeps_in_request", BROKEN_LOCK_SLEEPS_IN_REQUEST, "hold:50", 0, "",
     "policy: writer served first"},
    {"waits_in_request", BROKEN_LOCK_WAITS_IN_REQUEST, "hold:50", 0, "",
     "policy: writer served first"},
    {"busy_constructor", BROKEN_LOCK_BUSY_CONSTRUCTOR, "hold:50", 0, "",
     "policy: writer served first"},
    {"helper_at_init", BROKEN_LOCK_HELPER_AT_INIT, nullptr, 0, "",
     "narration: keeps the program's rules \\(\\d+ lines\\)"},
    {"helper_at_first_wait", BROKEN_LOCK_HELPER_AT_FIRST_WAIT, nullptr, 0, "",
     "narration: keeps the program's rules \\(\\d+ lines\\)"},
    {"spins_in_call", BROKEN_LOCK_SPINS_IN_CALL, nullptr, 0, "",
     "narration: keeps the program's rules \\(\\d+ lines\\)"},
    {"untidy", BROKEN_LOCK_UNTIDY, "hold:50", 0, "", "policy: writer served first",
     "broken_lock_untidy: "},
    {"mutex_only", BROKEN_LOCK_MUTEX_ONLY, nullptr, 0, "",
     "narration: keeps the program's rules \\(\\d+ lines\\)"},
    // Its own thread neither hides the fault nor is taken for the writer.
    {"exclusion_broken_with_helper", BROKEN_LOCK_EXCLUSION_BROKEN_WITH_HELPER, nullptr, 1,
     "line \\d+: broken exclusion: main's read lock and the writer's write lock were granted to "
     "be held at once",
     "rwlock_report:   whose fault: the thread library's"},
    // main backs off with usleep inside its request: the lock's sleep, and
    // the lock's stall.
    {"livelock", BROKEN_LOCK_LIVELOCK, nullptr, 1,
     "line \\d+: stall: no line for 2\\.0 s after this one",
     "rwlock_report:   whose fault: the thread library's"},
    {"not_a_library", unloadable_libraries::not_a_library, nullptr, 2,
     "cannot run .* with the library .*: the loader did not preload it \\(its reason: file too "
     "short\\), and the run would have gone on without it",
     ""},
    {"library_of_the_other_class", unloadable_libraries::other_class, nullptr, 2,
     "cannot run .* with the library .*: the loader did not preload it \\(its reason: wrong ELF "
     "class: ELFCLASS(32|64)\\), and the run would have gone on without it",
     ""},
    {"statically_linked_program", BROKEN_LOCK_RDLOCK_EAGAIN, nullptr, 2,
     "cannot preload .*/libbroken_lock_rdlock_eagain\\.so into .*: it is statically linked, and "
     "no dynamic loader runs for it to preload anything",
     "", nullptr, STATIC_PROGRAM},
};

bool has_matching_line(const std::string &text, const std::string &pattern)
{
    const std::regex wanted(pattern);
    const std::vector<std::string> lines = test_support::lines_of(text);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return std::regex_match(line, wanted); });
}

class LibraryVerdict : public testing::TestWithParam<verdict_row>
{
};

TEST_P(LibraryVerdict, NamesItsKindOfBreakOrItsPolicy)
{
    const verdict_row &row = GetParam();
    child_options options;
    // The stall limit (2 s), the watch's hold (1 s) and a run (0.6 s) with
    // room to spare: a run past this has hung.
    options.timeout = std::chrono::milliseconds(30000);
    std::vector<std::string> command{RWLOCK_REPORT, "--run", "--tick", "4", "--watch"};
    if (row.program != nullptr) {
        command.insert(command.end(), {"--program", row.program});
    }
    const std::string log = report_files::temp_path(std::string(row.name) + ".log");
    if (row.writer_at != nullptr) {
        options.environment = {"RWLOCK_PROBE_WRITER_AT=" + std::string(row.writer_at),
                               "RWLOCK_PROBE_LOG=" + log};
        command.insert(command.end(), {"--preload", RWLOCK_PROBE});
    }
    command.insert(command.end(), {"--preload", unloadable_libraries::library_for(
                                                    row.library, BROKEN_LOCK_SOUND_WRITER_FIRST)});
    const child_result r = run_child(command, options);
    std::remove(log.c_str());
    ASSERT_FALSE(r.timed_out) << row.name;
    EXPECT_EQ(r.exit_status, row.status) << row.name << ": " << describe_end(r) << "\n" << r.err;
    if (row.status == 0) {
        for (const std::string &line : test_support::lines_of(r.err)) {
            EXPECT_TRUE(row.own_lines != nullptr && line.rfind(row.own_lines, 0) == 0)
                << row.name << ": " << line;
        }
        EXPECT_TRUE(has_matching_line(r.out, row.detail)) << row.name << ":\n" << r.out;
        return;
    }
    if (row.status == 2) {
        // Nothing is judged.
        EXPECT_TRUE(std::regex_match(unloadable_libraries::first_line_of_the_tool(r.err),
                                     std::regex("rwlock_report: " + std::string(row.first_line))))
            << row.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << row.name;
        return;
    }
    const std::string prefix = "rwlock_report: " + narration::printable(RWLOCK_EXERCISE) + ": ";
    const std::string first = r.err.substr(0, r.err.find('\n'));
    ASSERT_EQ(first.rfind(prefix, 0), 0U) << row.name << ": " << r.err;
    EXPECT_TRUE(std::regex_match(first.substr(prefix.size()), std::regex(row.first_line)))
        << row.name << ": " << first;
    EXPECT_TRUE(has_matching_line(r.err, row.detail)) << row.name << ":\n" << r.err;
    // Standard output still shows the run as far as it came.
    EXPECT_EQ(r.out.rfind("run: ", 0), 0U) << row.name << ": " << r.out;
    EXPECT_NE(r.out.find("\n line "), std::string::npos) << row.name << ": no timeline";
}

INSTANTIATE_TEST_SUITE_P(Catalogue, LibraryVerdict, testing::ValuesIn(rows),
                         test_support::row_name<verdict_row>);

// The watch holds the program to its own use of the lock too: default
// attributes, and a lock left alone once the writer could not start. The
// misuse fixture makes each mistake, started by a script, since --run passes
// no arguments; the probe, below the watch, makes pthread_create fail.
TEST(WatchedProgram, ItsLockInitialisationAndFailurePathAreChecked)
{
    struct program_row {
        std::string name;
        std::vector<std::string> program; // a command run by a script, or the real program
        bool fail_create;
        int status;
        std::string first_line;
    };
    const std::vector<program_row> programs{
        {"attributes",
         {RWLOCK_MISUSE, "init-with-attributes"},
         false,
         1,
         "program misuse: the program initialised its lock with attributes, not the defaults"},
        {"destroy after a failed start",
         {RWLOCK_MISUSE, "destroy-after-failed-start"},
         true,
         1,
         "program misuse: the program went on to pthread_rwlock_destroy() after pthread_create() "
         "had failed"},
        {"the program's own failed start", {}, true, 0, ""},
    };
    for (const program_row &row : programs) {
        std::string program = RWLOCK_EXERCISE;
        if (!row.program.empty()) {
            program = report_files::write_script(
                "watched_misuse.sh", "exec '" + row.program[0] + "' " + row.program[1] + "\n");
        }
        const std::string log = report_files::temp_path("watched_misuse.log");
        child_options options;
        options.environment = {"RWLOCK_PROBE_LOG=" + log};
        if (row.fail_create) {
            options.environment.emplace_back("RWLOCK_PROBE_FAIL_CREATE=1");
        }
        const child_result r = run_child(
            {RWLOCK_REPORT, "--run", "--program", program, "--watch", "--preload", RWLOCK_PROBE},
            options);
        std::remove(log.c_str());
        EXPECT_EQ(r.exit_status, row.status) << row.name << ": " << describe_end(r) << r.err;
        if (row.status == 0) {
            EXPECT_NE(r.out.find("writer: could not be created"), std::string::npos)
                << row.name << ": " << r.out;
            continue;
        }
        // The script's shell may be of another word size than the preloaded
        // libraries (the m32 build's), and its loader then says so first.
        const std::string verdict =
            r.err.substr(std::min(r.err.find("rwlock_report: "), r.err.size()));
        const std::string first = verdict.substr(0, verdict.find('\n'));
        EXPECT_NE(first.find(": " + row.first_line), std::string::npos)
            << row.name << ": " << r.err;
        EXPECT_NE(r.err.find("whose fault: the program's"), std::string::npos) << row.name;
    }
}

} // namespace
