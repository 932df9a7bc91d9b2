// The watch's own tests: it ends a run that misuses the lock, with the
// misuse's own status, said on stderr and as its last record, the one
// rwlock_report reads; it lets a sound use pass; it judges nothing of a
// program whose lock it does not see; and it refuses settings it cannot
// carry out. Its rules are the same preloaded and linked into the program,
// and each is shown both ways.
//
// A watch that stayed silent would let every scenario pass, so each check it
// makes is shown to fire here.

#include "child.hpp"
#include "preload_status.h"
#include "row_name.hpp"
#include "scratch.hpp"
#include "watch_log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using test_support::child_options;
using test_support::child_result;
using test_support::run_child;

struct watched_run {
    child_result child;
    narration::watch_log records;
};

// How the fixture gets its watch.
enum class watch_way { preloaded, linked };
void PrintTo(watch_way way, std::ostream *os)
{
    *os << (way == watch_way::linked ? "linked" : "preloaded");
}

// The misuse fixture under the watch, preloaded or linked into it, and below
// it the probe, which makes pthread_create fail when fail_create is set.
watched_run run_misuse(const char *mistake, bool fail_create = false,
                       watch_way way = watch_way::preloaded)
{
    static int run_number = 0;
    const std::string log = test_support::scratch_path(std::to_string(++run_number) + ".log");
    std::remove(log.c_str());
    child_options options;
    const bool linked = way == watch_way::linked;
    options.environment = {linked ? test_support::preload({MISUSE_PROBE})
                                  : test_support::preload({MISUSE_WATCH, MISUSE_PROBE}),
                           "RWLOCK_WATCH_LOG=" + log, "RWLOCK_PROBE_LOG=/dev/null"};
    if (fail_create) {
        options.environment.emplace_back("RWLOCK_PROBE_FAIL_CREATE=1");
    }
    watched_run run;
    run.child = run_child({linked ? RWLOCK_MISUSE_LINKED : RWLOCK_MISUSE, mistake}, options);
    run.records.feed(test_support::read_file(log));
    std::remove(log.c_str());
    return run;
}

// --- each misuse, with its own status -------------------------------------------

struct mistake {
    const char *name;
    const char *argument;
    int status;
    const char *message;
    bool fail_create;
};
void PrintTo(const mistake &row, std::ostream *os)
{
    *os << row.name;
}

const mistake mistakes[] = {
    {"DestroyReadHeld", "destroy-read-held", preload_status_destroy_held,
     "destroyed while it is held", false},
    {"DestroyWriteHeld", "destroy-write-held", preload_status_destroy_held,
     "destroyed while it is held", false},
    {"DestroyAwaited", "destroy-awaited", preload_status_destroy_awaited,
     "destroyed while a thread waits for it", false},
    {"LockAfterDestroy", "lock-after-destroy", preload_status_use_after_destroy,
     "requested after it was destroyed", false},
    {"UnlockAfterDestroy", "unlock-after-destroy", preload_status_use_after_destroy,
     "unlocked after it was destroyed", false},
    {"DestroyTwice", "destroy-twice", preload_status_use_after_destroy, "destroyed a second time",
     false},
    {"UnlockFree", "unlock-free", preload_status_unlock_free, "nobody holds is unlocked", false},
    {"JoinWriter", "join-writer", preload_status_writer_joined, "joins the writer", false},
    {"DetachWriter", "detach-writer", preload_status_writer_joined, "detaches the writer", false},
    {"InitTwice", "init-twice", preload_status_init_twice, "initialised again", false},
    {"InitWithAttributes", "init-with-attributes", preload_status_init_with_attributes,
     "initialised its lock with attributes, not the defaults", false},
    {"DestroyAfterFailedStart", "destroy-after-failed-start",
     preload_status_lock_after_failed_start,
     "went on to pthread_rwlock_destroy() after pthread_create() had failed", true},
    {"SleepHoldingNothing", "sleep-holding-nothing", preload_status_main_idle_sleep,
     "sleeps while it holds no lock", false},
    {"MainWrites", "main-writes", preload_status_main_writes, "main asks for the lock for writing",
     false},
    {"WriterReads", "writer-reads", preload_status_writer_reads,
     "the writer asks for the lock for reading", false},
};

class WatchReports : public testing::TestWithParam<std::tuple<mistake, watch_way>>
{
};

std::string mistake_and_way(const testing::TestParamInfo<std::tuple<mistake, watch_way>> &row)
{
    return std::string(std::get<0>(row.param).name) +
           (std::get<1>(row.param) == watch_way::linked ? "_Linked" : "_Preloaded");
}

TEST_P(WatchReports, EachMistakeWithItsOwnStatusOnStderrAndInItsRecords)
{
    const mistake &row = std::get<0>(GetParam());
    const watched_run run = run_misuse(row.argument, row.fail_create, std::get<1>(GetParam()));
    EXPECT_EQ(run.child.exit_status, row.status) << test_support::describe_end(run.child);
    EXPECT_EQ(run.child.err.rfind("watch: ", 0), 0U) << run.child.err;
    EXPECT_NE(run.child.err.find(row.message), std::string::npos) << run.child.err;
    // What rwlock_report --watch reads of it.
    ASSERT_TRUE(run.records.finding().has_value());
    EXPECT_EQ(run.records.finding()->kind, narration::watch_finding::program_misuse)
        << run.records.finding()->what;
    EXPECT_NE(run.records.finding()->what.find(row.message), std::string::npos)
        << run.records.finding()->what;
}

INSTANTIATE_TEST_SUITE_P(Mistakes, WatchReports,
                         testing::Combine(testing::ValuesIn(mistakes),
                                          testing::Values(watch_way::preloaded, watch_way::linked)),
                         mistake_and_way);

TEST(WatchReports, NothingWhenTheLockIsUsedWell)
{
    for (const watch_way way : {watch_way::preloaded, watch_way::linked}) {
        const watched_run run = run_misuse("clean", false, way);
        EXPECT_EQ(run.child.exit_status, 0) << test_support::describe_end(run.child);
        EXPECT_EQ(run.child.err, "");
        EXPECT_TRUE(run.records.greeted());
        EXPECT_FALSE(run.records.finding().has_value()) << run.records.finding()->what;
        // init, main's read, the writer's start, write and release, and the destroy.
        EXPECT_EQ(run.records.calls().size(), 7U);
    }
}

// A sleep before any lock call is what a preloaded watch sees of a program
// whose lock it cannot reach (gnulib's, linked in) or of a process that is
// not the program (Wine's): it says so, and judges nothing after, not even a
// destroy of a held lock, which it would end the run for.
TEST(WatchReports, BlindAndSilentOnceItSeesASleepBeforeTheLock)
{
    const watched_run run = run_misuse("sleep-before-lock");
    EXPECT_EQ(run.child.exit_status, 0) << test_support::describe_end(run.child);
    EXPECT_EQ(run.child.err, "");
    EXPECT_TRUE(run.records.greeted());
    ASSERT_TRUE(run.records.blind().has_value());
    EXPECT_EQ(*run.records.blind(), "usleep()");
    EXPECT_TRUE(run.records.calls().empty());
    EXPECT_FALSE(run.records.finding().has_value()) << run.records.finding()->what;
}

// Unarmed, the watch passes every call through, so that a process the
// program starts, which inherits the preload, is left alone; and a program
// with the watch linked in runs as it would without.
TEST(WatchReports, NothingWhenItIsNotArmed)
{
    child_options options;
    options.environment = {test_support::preload({MISUSE_WATCH})};
    const child_result child = run_child({RWLOCK_MISUSE, "sleep-holding-nothing"}, options);
    EXPECT_EQ(child.exit_status, 0) << test_support::describe_end(child);
    EXPECT_EQ(child.err, "");
    const child_result linked = run_child({RWLOCK_MISUSE_LINKED, "sleep-holding-nothing"});
    EXPECT_EQ(linked.exit_status, 0) << test_support::describe_end(linked);
    EXPECT_EQ(linked.err, "");
}

// --- settings it cannot carry out -------------------------------------------------

struct refused_setting {
    const char *name;
    std::vector<std::string> settings;
    const char *message;
};
void PrintTo(const refused_setting &row, std::ostream *os)
{
    *os << row.name;
}

// A setting taken wrongly would leave the run unwatched while its caller
// takes it for watched, so each must stop the program before its first line.
const refused_setting refused_settings[] = {
    {"Misspelt", {"RWLOCK_WATCH_LOGG=/dev/null"}, "unknown setting RWLOCK_WATCH_LOGG"},
    {"BothPlaces",
     {"RWLOCK_WATCH_LOG=/dev/null", "RWLOCK_WATCH_FD=2"},
     "RWLOCK_WATCH_FD and RWLOCK_WATCH_LOG are both set"},
    {"LogUnwritable",
     {"RWLOCK_WATCH_LOG=/nonexistent/watch.log"},
     "cannot open RWLOCK_WATCH_LOG /nonexistent/watch.log"},
    {"DescriptorNotANumber", {"RWLOCK_WATCH_FD=two"}, "RWLOCK_WATCH_FD=two is not a number"},
    {"DescriptorClosed", {"RWLOCK_WATCH_FD=99"}, "cannot use the descriptor in RWLOCK_WATCH_FD=99"},
    {"HoldNotANumber",
     {"RWLOCK_WATCH_LOG=/dev/null", "RWLOCK_WATCH_HOLD_MS=-1"},
     "RWLOCK_WATCH_HOLD_MS=-1 is not a number"},
};

class WatchRefuses : public testing::TestWithParam<refused_setting>
{
};

TEST_P(WatchRefuses, WithStatus80BeforeTheProgramWritesALine)
{
    child_options options;
    options.environment = {test_support::preload({RWLOCK_WATCH})};
    options.environment.insert(options.environment.end(), GetParam().settings.begin(),
                               GetParam().settings.end());
    const child_result child = run_child({RWLOCK_EXERCISE}, options);
    EXPECT_EQ(child.exit_status, preload_status_bad_setup) << test_support::describe_end(child);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err.rfind("watch: ", 0), 0U) << child.err;
    EXPECT_NE(child.err.find(GetParam().message), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find('\n'), child.err.size() - 1) << "one line: " << child.err;
}

INSTANTIATE_TEST_SUITE_P(Settings, WatchRefuses, testing::ValuesIn(refused_settings),
                         test_support::row_name<refused_setting>);

// The linked watch takes the same settings, but the descriptor, which is a
// preloaded watch's: it leaves that to one, and stays unarmed.
TEST(WatchRefuses, LinkedAsPreloadedAndLeavesTheDescriptorToAPreloadedOne)
{
    for (const refused_setting &row : refused_settings) {
        const bool names_a_descriptor =
            std::any_of(row.settings.begin(), row.settings.end(), [](const std::string &setting) {
                return setting.rfind("RWLOCK_WATCH_FD=", 0) == 0;
            });
        child_options options;
        options.environment = row.settings;
        const child_result child = run_child({RWLOCK_MISUSE_LINKED, "clean"}, options);
        if (names_a_descriptor) {
            // Unarmed, or armed by the log beside it alone, which /dev/null takes.
            EXPECT_EQ(child.exit_status, 0)
                << row.name << ": " << test_support::describe_end(child);
            EXPECT_EQ(child.err, "") << row.name;
            continue;
        }
        EXPECT_EQ(child.exit_status, preload_status_bad_setup)
            << row.name << ": " << test_support::describe_end(child);
        EXPECT_EQ(child.err.rfind("watch: ", 0), 0U) << row.name << ": " << child.err;
        EXPECT_NE(child.err.find(row.message), std::string::npos) << row.name << ": " << child.err;
    }
}

} // namespace
