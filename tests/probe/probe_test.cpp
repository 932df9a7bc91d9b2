// The probe's own tests: it refuses settings it cannot carry out, times the
// program's stretches from the calls themselves, and is preloaded from any
// path. The misuse fixture is this build's own, so it runs with this build's
// own probe; the refused settings are tried on the program and probe under
// test, which read them the same way.

#include "child.hpp"
#include "preload_status.h"
#include "probe_log.hpp"
#include "row_name.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using test_support::child_options;
using test_support::child_result;
using test_support::run_child;

// The misuse fixture's hurried calls, under the probe alone.
child_result run_hurried(const std::string &log)
{
    child_options options;
    options.environment = {test_support::preload({MISUSE_PROBE}), "RWLOCK_PROBE_LOG=" + log};
    return run_child({RWLOCK_MISUSE, "hurry"}, options);
}

// --- settings it cannot carry out -------------------------------------------------

struct wrong_setting {
    const char *name;
    std::vector<std::string> settings;
    const char *message;
};
void PrintTo(const wrong_setting &row, std::ostream *os)
{
    *os << row.name;
}

// A setting taken wrongly would leave the run unforced while its test takes it
// for forced, so each of these must stop the program before its first line.
const wrong_setting wrong_settings[] = {
    {"PointUnreadable", {"RWLOCK_PROBE_WRITER_AT=hold:x"}, "RWLOCK_PROBE_WRITER_AT is \"hold:x\""},
    {"PointUnknown", {"RWLOCK_PROBE_WRITER_AT=later"}, "RWLOCK_PROBE_WRITER_AT is \"later\""},
    {"HoldBeyondTheLastIteration",
     {"RWLOCK_PROBE_WRITER_AT=hold:100"},
     "RWLOCK_PROBE_WRITER_AT is \"hold:100\""},
    {"GapBeyondTheLastIteration",
     {"RWLOCK_PROBE_WRITER_AT=gap:100"},
     "RWLOCK_PROBE_WRITER_AT is \"gap:100\""},
    {"ReleaseBeyondTheLastIteration",
     {"RWLOCK_PROBE_WRITER_AT=release:100"},
     "RWLOCK_PROBE_WRITER_AT is \"release:100\""},
    {"AfterUnreadable", {"RWLOCK_PROBE_WRITER_AT=after:"}, "RWLOCK_PROBE_WRITER_AT is \"after:\""},
    {"InsideARequestBeyondTheLastIteration",
     {"RWLOCK_PROBE_WRITER_AT=in-rdlock:100"},
     "RWLOCK_PROBE_WRITER_AT is \"in-rdlock:100\""},
    {"ClockWithAnIteration", {"RWLOCK_PROBE_WRITER_AT=clock:5"}, "RWLOCK_PROBE_WRITER_AT is"},
    {"TogetherOnOneCPU",
     {"RWLOCK_PROBE_WRITER_AT=together:50"},
     "together:N needs each thread on a CPU of its own (RWLOCK_PROBE_SPREAD=1)"},
    {"MigrateOnOneCPU",
     {"RWLOCK_PROBE_WRITER_AT=migrate:50"},
     "migrate:N needs each thread on a CPU of its own (RWLOCK_PROBE_SPREAD=1)"},
    {"LateAtTheLastIteration",
     {"RWLOCK_PROBE_WRITER_AT=late:99"},
     "RWLOCK_PROBE_WRITER_AT is \"late:99\""},
    {"SpreadNotOne", {"RWLOCK_PROBE_SPREAD=2"}, "RWLOCK_PROBE_SPREAD is \"2\", not 1"},
    {"TwoLogs", {"RWLOCK_PROBE_LOG_FD=2"}, "RWLOCK_PROBE_LOG and RWLOCK_PROBE_LOG_FD are both set"},
    {"NegativeIteration", {"RWLOCK_PROBE_WRITER_AT=hold:-1"}, "RWLOCK_PROBE_WRITER_AT is"},
    {"ParkUnknown",
     {"RWLOCK_PROBE_WRITER_AT=end", "RWLOCK_PROBE_PARK_UNLOCK=later"},
     "RWLOCK_PROBE_PARK_UNLOCK is \"later\""},
    {"ParkAwayFromTheEnd",
     {"RWLOCK_PROBE_WRITER_AT=hold:50", "RWLOCK_PROBE_PARK_UNLOCK=before"},
     "RWLOCK_PROBE_PARK_UNLOCK needs RWLOCK_PROBE_WRITER_AT=end"},
    {"SwitchNotOne", {"RWLOCK_PROBE_KEEP_WRITE_HOLD=yes"}, "RWLOCK_PROBE_KEEP_WRITE_HOLD is"},
    {"Misspelt", {"RWLOCK_PROBE_WRITER=hold:50"}, "unknown setting RWLOCK_PROBE_WRITER"},
    {"LogUnwritable",
     {"RWLOCK_PROBE_LOG=/nonexistent/probe.log"},
     "cannot open RWLOCK_PROBE_LOG /nonexistent/probe.log"},
};

class ProbeRefuses : public testing::TestWithParam<wrong_setting>
{
};

TEST_P(ProbeRefuses, WithStatus80BeforeTheProgramWritesALine)
{
    child_options options;
    options.environment = {test_support::preload({RWLOCK_PROBE}), "RWLOCK_PROBE_LOG=/dev/null"};
    options.environment.insert(options.environment.end(), GetParam().settings.begin(),
                               GetParam().settings.end());
    const child_result child = run_child({RWLOCK_EXERCISE}, options);
    EXPECT_EQ(child.exit_status, preload_status_bad_setup) << test_support::describe_end(child);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err.rfind("rwlock_probe: ", 0), 0U) << child.err;
    EXPECT_NE(child.err.find(GetParam().message), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find('\n'), child.err.size() - 1) << "one line: " << child.err;
}

INSTANTIATE_TEST_SUITE_P(Settings, ProbeRefuses, testing::ValuesIn(wrong_settings),
                         test_support::row_name<wrong_setting>);

// Without RWLOCK_PROBE_LOG the probe is not armed, so a schedule given alone
// would be ignored: it is refused instead.
TEST(ProbeRefuses, ASettingWithoutTheLogThatArmsIt)
{
    child_options options;
    options.environment = {test_support::preload({RWLOCK_PROBE}), "RWLOCK_PROBE_WRITER_AT=hold:50"};
    const child_result child = run_child({RWLOCK_EXERCISE}, options);
    EXPECT_EQ(child.exit_status, preload_status_bad_setup) << test_support::describe_end(child);
    EXPECT_EQ(child.out, "");
    EXPECT_NE(child.err.find("RWLOCK_PROBE_WRITER_AT is set without RWLOCK_PROBE_LOG"),
              std::string::npos)
        << child.err;
}

// Refusals that need a setting of their own around them: a log descriptor
// that is not open, and two CPUs asked of a process that may use one.
TEST(ProbeRefuses, ALogDescriptorOrCPUsItCannotUse)
{
    struct refusal {
        std::vector<std::string> settings;
        std::vector<int> cpus;
        const char *message;
    };
    const std::vector<refusal> refusals{
        {{"RWLOCK_PROBE_LOG_FD=987654"}, {}, "cannot use the descriptor in RWLOCK_PROBE_LOG_FD"},
        {{"RWLOCK_PROBE_LOG=/dev/null", "RWLOCK_PROBE_SPREAD=1"},
         {sched_getcpu()},
         "RWLOCK_PROBE_SPREAD needs two CPUs, and the process may use one"},
    };
    for (const refusal &r : refusals) {
        child_options options;
        options.environment = r.settings;
        options.environment.push_back(test_support::preload({RWLOCK_PROBE}));
        options.cpus = r.cpus;
        const child_result child = run_child({RWLOCK_EXERCISE}, options);
        EXPECT_EQ(child.exit_status, preload_status_bad_setup) << test_support::describe_end(child);
        EXPECT_EQ(child.out, "");
        EXPECT_NE(child.err.find(r.message), std::string::npos) << child.err;
    }
}

// A diagnostic longer than its buffer is cut, and still one whole line.
TEST(ProbeRefuses, ADiagnosticTooLongForItsBufferIsCut)
{
    child_options options;
    const std::string long_name = "RWLOCK_PROBE_" + std::string(1000, 'X');
    options.environment = {test_support::preload({RWLOCK_PROBE}), "RWLOCK_PROBE_LOG=/dev/null",
                           long_name + "=1"};
    const child_result child = run_child({RWLOCK_EXERCISE}, options);
    EXPECT_EQ(child.exit_status, preload_status_bad_setup) << test_support::describe_end(child);
    EXPECT_EQ(child.err.rfind("rwlock_probe: unknown setting RWLOCK_PROBE_XXX", 0), 0U)
        << child.err;
    EXPECT_LT(child.err.size(), 300U);
    EXPECT_EQ(child.err.find('\n'), child.err.size() - 1) << child.err;
}

// --- the timings ----------------------------------------------------------------

// The fixture makes the program's calls without its sleeps, so each stretch
// the probe times must come out far below what the program's sleeps take:
// proof that the scenarios' lower bounds can fail. Each stretch here lasts
// microseconds; the program's least is a thousand times that and more.
TEST(ProbeMeasures, EachStretchFromTheCallsThemselves)
{
    const std::string log = test_support::scratch_path("measures.log");
    std::remove(log.c_str());
    const child_result child = run_hurried(log);
    const std::vector<std::string> events = probe_log::read(log);
    std::remove(log.c_str());
    EXPECT_EQ(child.exit_status, 0) << test_support::describe_end(child);
    for (const probe_log::stretch &s : {probe_log::main_loop, probe_log::main_hold,
                                        probe_log::writer_delay, probe_log::writer_hold}) {
        const std::optional<long> measured = probe_log::measured_us(events, s);
        ASSERT_TRUE(measured.has_value()) << s.name << " not logged";
        EXPECT_GE(*measured, 0) << s.name;
        EXPECT_LT(*measured, s.least_us) << s.name;
    }
}

// --- preloaded from a path the loader would split -----------------------------------

// The loader splits LD_PRELOAD at colons and spaces, so a checkout in a folder
// whose name holds one would leave every probed run unprobed. Here the probe
// is preloaded through a link in a 0700 folder whose name holds both, and must
// still make the writer's start fail; as root, also for a child run as a user
// who cannot enter that folder.
struct preloading_user {
    const char *name;
    std::optional<uid_t> user;
};
void PrintTo(const preloading_user &row, std::ostream *os)
{
    *os << row.name;
}

class ProbePreloaded : public testing::TestWithParam<preloading_user>
{
};

TEST_P(ProbePreloaded, FromAPathHoldingASpaceAndAColon)
{
    if (GetParam().user && geteuid() != 0) {
        GTEST_SKIP() << "only root can start the child as another user";
    }
    std::string folder = testing::TempDir() + "preload dir:\u00e9.XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr) << folder << ": " << std::strerror(errno);
    const std::string link = folder + "/lib probe:linked.so";
    ASSERT_EQ(symlink(RWLOCK_PROBE, link.c_str()), 0) << link << ": " << std::strerror(errno);
    child_options options;
    options.environment = {test_support::preload({link}), "RWLOCK_PROBE_LOG=/dev/null",
                           "RWLOCK_PROBE_FAIL_CREATE=1"};
    options.unprivileged_user = GetParam().user;
    const child_result child = run_child({RWLOCK_EXERCISE}, options);
    std::remove(link.c_str());
    rmdir(folder.c_str());
    EXPECT_EQ(child.exit_status, 1) << test_support::describe_end(child);
    EXPECT_EQ(child.out, "pthread_create() failed\n");
    EXPECT_EQ(child.err, "");
}

INSTANTIATE_TEST_SUITE_P(Users, ProbePreloaded,
                         testing::Values(preloading_user{"TheTestsOwn", std::nullopt},
                                         preloading_user{"Nobody", test_support::nobody}),
                         test_support::row_name<preloading_user>);

} // namespace
