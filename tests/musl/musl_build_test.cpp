// Checks that the musl builds of the program and of the preloaded libraries
// need nothing of glibc, and that they work together under musl's loader.
//
// Each binary's program headers and dynamic section (readelf) must name
// musl's loader as the program's interpreter and musl's libc.so as the only
// library needed: musl's libc.so holds the threads, dlsym and the loader
// too, so anything else (libc.so.6, libstdc++.so.6, libgcc_s.so.1) is a
// piece of glibc's world. The glibc builds of the same targets prove that
// the check sees such a tie. Then the musl program runs with the musl
// coarse-timer library preloaded; the library's refusal of a tick it cannot
// read shows that it was loaded and ran, and a run with a long tick shows
// that it stretched the program's sleeps.

#include "child.hpp"
#include "coarse_tick_rule.h"
#include "narration.hpp"
#include "row_name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using test_support::child_options;
using test_support::child_result;
using test_support::lines_of;
using test_support::run_child;

// The interpreter that musl-gcc's driver recipe writes into an x86-64 program.
const std::string musl_loader = "/lib/ld-musl-x86_64.so.1";
const std::string musl_libc = "libc.so";

struct dynamic_links {
    std::optional<std::string> interpreter;
    std::vector<std::string> needed;
};

// The text between `opening` and the next ']' on a readelf line, if any.
std::optional<std::string> bracketed_after(const std::string &line, const std::string &opening)
{
    const auto start = line.find(opening);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const auto begin = start + opening.size();
    const auto end = line.find(']', begin);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return line.substr(begin, end - begin);
}

dynamic_links read_links(const std::string &binary)
{
    const child_result readelf =
        run_child({READELF, "--program-headers", "--dynamic", "--wide", binary});
    EXPECT_EQ(readelf.exit_status, 0) << binary << ": " << readelf.err;
    dynamic_links links;
    for (const std::string &line : lines_of(readelf.out)) {
        if (auto path = bracketed_after(line, "[Requesting program interpreter: ")) {
            links.interpreter = *path;
        } else if (line.find("(NEEDED)") != std::string::npos) {
            if (auto library = bracketed_after(line, "Shared library: [")) {
                links.needed.push_back(*library);
            }
        }
    }
    return links;
}

// What ties a binary to another C library than musl's; empty when nothing.
std::vector<std::string> foreign_ties(const dynamic_links &links, bool is_program)
{
    std::vector<std::string> ties;
    if (is_program && links.interpreter != musl_loader) {
        ties.push_back("interpreter " + links.interpreter.value_or("(none)"));
    }
    if (!is_program && links.interpreter) {
        ties.push_back("interpreter " + *links.interpreter);
    }
    for (const auto &library : links.needed) {
        if (library != musl_libc) {
            ties.push_back("needs " + library);
        }
    }
    return ties;
}

struct binary {
    const char *name;
    const char *path;
    bool is_program;
    // What foreign_ties must report; empty for a musl binary.
    std::vector<std::string> ties;
};
void PrintTo(const binary &row, std::ostream *os)
{
    *os << row.name;
}

const binary binaries[] = {
    {"MuslProgram", MUSL_PROGRAM, true, {}},
    {"MuslCoarseTimer", MUSL_COARSE_TIMER, false, {}},
    {"MuslProbe", MUSL_PROBE, false, {}},
    {"MuslWatch", MUSL_WATCH, false, {}},
    // The glibc builds, as proof that the check catches a glibc binary.
    {"GlibcProgram",
     GLIBC_PROGRAM,
     true,
     {"interpreter /lib64/ld-linux-x86-64.so.2", "needs libc.so.6"}},
    {"GlibcCoarseTimer", GLIBC_COARSE_TIMER, false, {"needs libc.so.6"}},
};

class DynamicSection : public testing::TestWithParam<binary>
{
};

TEST_P(DynamicSection, NamesMuslAloneOrTheCheckSeesTheTie)
{
    const binary &row = GetParam();
    const dynamic_links links = read_links(row.path);
    ASSERT_FALSE(links.needed.empty()) << row.path << ": readelf found no NEEDED entry";
    const std::vector<std::string> ties = foreign_ties(links, row.is_program);
    if (row.ties.empty()) {
        EXPECT_EQ(ties, row.ties) << row.path;
        return;
    }
    for (const auto &tie : row.ties) {
        EXPECT_NE(std::find(ties.begin(), ties.end(), tie), ties.end())
            << row.path << ": the check missed '" << tie << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, DynamicSection, testing::ValuesIn(binaries),
                         test_support::row_name<binary>);

child_result run_with_coarse_timer(const std::string &tick_us)
{
    child_options options;
    options.environment = {test_support::preload({MUSL_COARSE_TIMER}),
                           std::string(RWLOCK_COARSE_TICK_SETTING) + "=" + tick_us};
    return run_child({MUSL_PROGRAM}, options);
}

TEST(MuslCoarseTimer, IsLoadedByMuslsLoaderAndRefusesABadTick)
{
    const child_result child = run_with_coarse_timer("soon");
    EXPECT_EQ(child.exit_status, RWLOCK_COARSE_TICK_REFUSED_STATUS)
        << test_support::describe_end(child);
    // The settings are taken at the first sleep, main's first hold, which
    // never ends.
    EXPECT_EQ(child.out.find("[main] Iteration: 0, call pthread_rwlock_unlock()"),
              std::string::npos)
        << child.out;
    EXPECT_NE(child.err.find(std::string("coarse_timer: ") + RWLOCK_COARSE_TICK_SETTING +
                             " is not a tick"),
              std::string::npos)
        << child.err;
}

// With a 20 ms tick each of main's 100 one-millisecond holds lasts at least
// 20 ms, so its loop lasts at least 2 s, ten times the writer's 200 ms delay
// (ten ticks exactly): the writer asks for the lock in the middle of the
// loop. Whether it gets the lock before main's loop ends is the library's
// policy and is not checked.
TEST(MuslCoarseTimer, StretchesTheSleepsAndTheNarrationKeepsItsRules)
{
    const child_result child = run_with_coarse_timer("20000");
    EXPECT_EQ(child.exit_status, 0) << test_support::describe_end(child);
    EXPECT_EQ(child.err, "");
    const narration::result result = narration::check(child.out);
    ASSERT_FALSE(result.fault.has_value()) << narration::describe(*result.fault) << "\n"
                                           << child.out;
    std::optional<int> request;
    std::optional<int> main_exit;
    for (const auto &line : result.lines) {
        if (line.kind == narration::kind::writer_wrlock_call) {
            request = line.number;
        } else if (line.kind == narration::kind::main_exit) {
            main_exit = line.number;
        }
    }
    ASSERT_TRUE(request.has_value()) << "the writer never asked:\n" << child.out;
    ASSERT_TRUE(main_exit.has_value()) << child.out;
    EXPECT_LT(*request, *main_exit) << child.out;
}

// rwlock_report's --tick holds only when the library it preloads is in
// effect: the musl program runs with the musl library, and the glibc program
// refuses it, since glibc's loader cannot load a library that needs musl's
// libc.so. (The plain-C glibc library does load under musl's loader, which
// takes libc.so.6 for its own libc, and says so.)
TEST(MuslCoarseTimer, TheReportToolTakesOnlyALibraryInEffect)
{
    const child_result own = run_child({RWLOCK_REPORT, "--run", "--tick", "4", "--program",
                                        MUSL_PROGRAM, "--coarse-timer", MUSL_COARSE_TIMER});
    EXPECT_EQ(own.exit_status, 0) << test_support::describe_end(own) << own.err;
    EXPECT_NE(own.out.find("every sleep rounded up to 4 ms ticks, exit status 0"),
              std::string::npos)
        << own.out;

    const child_result other = run_child({RWLOCK_REPORT, "--run", "--tick", "4", "--program",
                                          GLIBC_PROGRAM, "--coarse-timer", MUSL_COARSE_TIMER});
    EXPECT_EQ(other.exit_status, 2) << test_support::describe_end(other);
    EXPECT_NE(other.err.find("rwlock_report: cannot run " + narration::printable(GLIBC_PROGRAM) +
                             " with the coarse-timer library " +
                             narration::printable(MUSL_COARSE_TIMER) +
                             ": the library did not load into it"),
              std::string::npos)
        << other.err;
    EXPECT_EQ(other.out, "");
}

// The musl build's watch reaches the musl program, and not the glibc one,
// whose loader cannot load a musl library: the report says so rather than
// judge a run it did not watch.
TEST(MuslWatch, TheReportToolTakesOnlyAWatchThatReachesTheProgram)
{
    const child_result own =
        run_child({RWLOCK_REPORT, "--run", "--tick", "4", "--program", MUSL_PROGRAM,
                   "--coarse-timer", MUSL_COARSE_TIMER, "--watch", "--watch-library", MUSL_WATCH});
    EXPECT_EQ(own.exit_status, 0) << test_support::describe_end(own) << own.err;
    EXPECT_NE(own.out.find("every lock call watched"), std::string::npos) << own.out;

    const child_result other = run_child({RWLOCK_REPORT, "--run", "--program", GLIBC_PROGRAM,
                                          "--watch", "--watch-library", MUSL_WATCH});
    EXPECT_EQ(other.exit_status, 2) << test_support::describe_end(other);
    EXPECT_NE(other.err.find("with the watch library " + narration::printable(MUSL_WATCH) +
                             ": the library did not reach it"),
              std::string::npos)
        << other.err;
}

} // namespace
