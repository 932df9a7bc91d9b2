// The program under test, whichever thread library it was built for: what
// every build must reach, run as the bench runs it.
//
// Several plain runs keep the narration's rules and end with status 0. With
// a 4 ms tick every 1 ms hold lasts a whole tick, so main's loop lasts at
// least 400 ms, twice the writer's delay, and the writer asks in the middle
// of it: rwlock_report gives the tick as the build allows (a preloaded
// library, or the variable that the build's compatibility header reads) and
// must find the run timed and the request mid-loop. The watch must reach
// the lock, preloaded or linked into the program, as the build says
// (WATCH), and every lock call of a run be seen, the linked one armed by
// --watch alone too; a preloaded watch that
// cannot see the lock of a build with the watch linked in must say so and
// judge nothing. Last, the binary must be
// of its build's target and tied to its thread library, and the same check
// must refuse this build's own host program, which is neither.
#include "child.hpp"
#include "coarse_tick_rule.h"
#include "narration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using test_support::child_options;
using test_support::child_result;
using test_support::describe_end;
using test_support::lines_of;
using test_support::run_child;

constexpr int tick_ms = 4;

// Whether the build's tick comes from the preloaded coarse-timer library;
// where no library can be preloaded, the build's own header reads
// TICK_VARIABLE instead.
bool tick_by_preload()
{
    return !std::string(COARSE_TIMER).empty();
}

TEST(PortBuild, RunsKeepTheNarrationsRulesAndExitZero)
{
    constexpr int runs = 5;
    for (int run = 1; run <= runs; ++run) {
        const child_result child = run_child({RWLOCK_EXERCISE});
        EXPECT_EQ(child.exit_status, 0) << "run " << run << ": " << describe_end(child);
        EXPECT_EQ(child.err, "") << "run " << run;
        const narration::result result = narration::check(child.out);
        ASSERT_FALSE(result.fault.has_value())
            << "run " << run << ": " << narration::describe(*result.fault) << "\n"
            << child.out;
        EXPECT_EQ(result.lines.back().kind, narration::kind::main_exit) << child.out;
    }
}

// main's loop from the report's "times: main's loop N ms" line; -1 if none.
double loop_ms(const std::string &report)
{
    const std::string prefix = "times: main's loop ";
    for (const std::string &line : lines_of(report)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtod(line.c_str() + prefix.size(), nullptr);
        }
    }
    return -1;
}

TEST(PortBuild, ACoarseTickMakesTheWriterAskMidLoop)
{
    std::vector<std::string> command = {RWLOCK_REPORT, "--run", "--program", RWLOCK_EXERCISE};
    child_options options;
    if (tick_by_preload()) {
        command.insert(command.end(),
                       {"--tick", std::to_string(tick_ms), "--coarse-timer", COARSE_TIMER});
    } else {
        options.environment = {std::string(TICK_VARIABLE) + "=" + std::to_string(tick_ms * 1000)};
    }
    const child_result r = run_child(command, options);
    ASSERT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    EXPECT_NE(r.out.find("\nwriter asked: in iteration "), std::string::npos) << r.out;
    // 100 holds of at least one tick each: the tick was in effect.
    EXPECT_GE(loop_ms(r.out), 100.0 * tick_ms) << r.out;
}

// The watch that reaches the build's lock: a library, or builtin for one
// linked into the program.
bool watch_linked()
{
    return std::string(WATCH) == "builtin";
}

// A run under the watch that the watch options arm: every lock call seen.
void expect_every_lock_call_seen(const std::vector<std::string> &watch_options)
{
    std::vector<std::string> command = {RWLOCK_REPORT, "--run", "--program", RWLOCK_EXERCISE};
    command.insert(command.end(), watch_options.begin(), watch_options.end());
    command.insert(command.end(), {"--tick", std::to_string(tick_ms), "--coarse-timer",
                                   tick_by_preload() ? COARSE_TIMER : "builtin"});
    const child_result r = run_child(command);
    ASSERT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::string(", every lock call watched") +
                         (watch_linked() ? " by the watch linked into the program" : "")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nseen by the watch: "), std::string::npos) << r.out;
    // Mid-loop, the writer asks while main holds its read lock or between
    // two of its iterations, and the watch places the request by main's calls.
    EXPECT_NE(r.out.find("\nwriter asked: in iteration "), std::string::npos) << r.out;
}

TEST(PortBuild, AWatchedRunSeesEveryLockCall)
{
    expect_every_lock_call_seen({"--watch", "--watch-library", WATCH});
}

// --watch alone finds a watch linked into the program (a Wine build's
// script names its setting too), so the atlas watches every build with it.
TEST(PortBuild, WatchAloneArmsALinkedWatch)
{
    if (!watch_linked()) {
        GTEST_SKIP() << "this build's watch is a library preloaded for its C library";
    }
    expect_every_lock_call_seen({"--watch"});
}

TEST(PortBuild, APreloadedWatchThatCannotSeeTheLockSaysSoAndJudgesNothing)
{
    if (!watch_linked()) {
        GTEST_SKIP() << "the preloaded watch reaches this build's lock";
    }
    const child_result r = run_child({RWLOCK_REPORT, "--run", "--program", RWLOCK_EXERCISE,
                                      "--slack", "4", "--watch", "--watch-library", HOST_WATCH});
    // Pth's program makes none of the calls a preloaded watch stands in for,
    // and 32-bit Wine's loader cannot load this build's 64-bit library: the
    // watch does not reach the program at all, and the tool says that.
    if (std::string(PORT_NAME) == "pth" || std::string(PORT_NAME) == "win32") {
        EXPECT_EQ(r.exit_status, 2) << describe_end(r) << r.err;
        EXPECT_NE(r.err.find("the library did not reach it"), std::string::npos) << r.err;
        return;
    }
    // Judged by its lines alone, it keeps the rules: no misuse, no stall.
    EXPECT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    EXPECT_NE(r.err.find("sees none of the program's lock calls"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("before any lock call: it does not see this program's lock, and the run "
                         "is judged by its lines alone"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("\nseen by the watch: "), std::string::npos) << r.out;
}

TEST(PortBuild, ATickThatCannotBeReadIsRefused)
{
    if (tick_by_preload()) {
        GTEST_SKIP() << "this build's tick comes from the preloaded library, which tests its own";
    }
    child_options options;
    options.environment = {std::string(TICK_VARIABLE) + "=soon"};
    const child_result child = run_child({RWLOCK_EXERCISE}, options);
    EXPECT_EQ(child.exit_status, RWLOCK_COARSE_TICK_REFUSED_STATUS) << describe_end(child);
    EXPECT_NE(child.err.find(std::string("coarse_timer: ") + TICK_VARIABLE +
                             " is not a tick of 0 to 10000000 microseconds: soon"),
              std::string::npos)
        << child.err;
}

// --- the binary's target ------------------------------------------------------

struct binary_facts {
    std::string format;               // objdump -f: "file format ..."
    std::vector<std::string> needed;  // DLL Name or NEEDED entries
    std::vector<std::string> defined; // symbols defined in the file
    std::vector<std::string> imports; // dynamic symbols it takes from a library
};

std::string last_word(const std::string &line)
{
    const auto end = line.find_last_not_of(" \t\r");
    if (end == std::string::npos) {
        return "";
    }
    const auto begin = line.find_last_of(" \t", end);
    return line.substr(begin == std::string::npos ? 0 : begin + 1,
                       end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

binary_facts read_facts(const std::string &binary)
{
    binary_facts facts;
    const child_result header = run_child({OBJDUMP, "-f", "-p", binary});
    EXPECT_EQ(header.exit_status, 0) << binary << ": " << header.err;
    for (const std::string &line : lines_of(header.out)) {
        const auto format = line.find("file format ");
        if (format != std::string::npos) {
            facts.format = line.substr(format + std::string("file format ").size());
        } else if (line.find("DLL Name: ") != std::string::npos ||
                   line.find(" NEEDED ") != std::string::npos) {
            facts.needed.push_back(last_word(line));
        }
    }
    // Symbol tables: ELF has a dynamic one beside the full one, PE only the latter.
    for (const char *table : {"-t", "-T"}) {
        const child_result symbols = run_child({OBJDUMP, table, binary});
        for (const std::string &line : lines_of(symbols.out)) {
            const std::string name = last_word(line);
            if (line.find("*UND*") != std::string::npos) {
                facts.imports.push_back(name);
            } else if (line.find(".text") != std::string::npos) {
                facts.defined.push_back(name);
            }
        }
    }
    return facts;
}

// What a build's binary must show; each list may be empty.
struct target {
    const char *build;
    std::string format;
    std::vector<std::string> needs;             // among the needed libraries
    std::vector<std::string> needs_only;        // every needed library is one of these
    std::vector<std::string> defines;           // linked into the binary
    std::vector<std::string> imports;           // taken from a shared library
    std::vector<std::string> imports_no_prefix; // no import starts with one of these
};

const std::vector<target> targets = {
    {"glibc", GLIBC_FORMAT, {"libc.so.6"}, {}, {}, {"pthread_rwlock_rdlock"}, {}},
    {"musl", "elf64-x86-64", {"libc.so"}, {"libc.so"}, {}, {"pthread_rwlock_rdlock"}, {}},
    // Statically linked: winpthreads, libgcc and libstdc++ are inside, so
    // only Windows' own DLLs are needed.
    {"win64", "pei-x86-64", {}, {"KERNEL32.dll", "msvcrt.dll"}, {}, {}, {}},
    {"win32", "pei-i386", {}, {"KERNEL32.dll", "msvcrt.dll"}, {}, {}, {}},
    {"gnulib",
     "elf64-x86-64",
     {"libc.so.6"},
     {},
     {"rpl_pthread_rwlock_init", "rpl_pthread_rwlock_rdlock", "rpl_pthread_rwlock_wrlock",
      "rpl_pthread_rwlock_unlock", "rpl_pthread_rwlock_destroy"},
     {},
     {"pthread_rwlock_"}},
    {"pth",
     "elf64-x86-64",
     {"libpth.so.20"},
     {},
     {},
     {"pth_init", "pth_spawn", "pth_rwlock_acquire", "pth_rwlock_release", "pth_usleep"},
     {"pthread_rwlock_", "pthread_create", "usleep"}},
};

bool contains(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What in the binary contradicts the target; empty when nothing does.
std::vector<std::string> mismatches(const target &t, const binary_facts &facts)
{
    std::vector<std::string> found;
    if (facts.format != t.format) {
        found.push_back("format " + facts.format + ", not " + t.format);
    }
    for (const auto &library : t.needs) {
        if (!contains(facts.needed, library)) {
            found.push_back("does not need " + library);
        }
    }
    for (const auto &library : facts.needed) {
        if (!t.needs_only.empty() && !contains(t.needs_only, library)) {
            found.push_back("needs " + library);
        }
    }
    for (const auto &symbol : t.defines) {
        if (!contains(facts.defined, symbol)) {
            found.push_back("does not define " + symbol);
        }
    }
    for (const auto &symbol : t.imports) {
        if (!contains(facts.imports, symbol)) {
            found.push_back("does not import " + symbol);
        }
    }
    for (const auto &symbol : facts.imports) {
        for (const auto &prefix : t.imports_no_prefix) {
            if (symbol.rfind(prefix, 0) == 0) {
                found.push_back("imports " + symbol);
            }
        }
    }
    return found;
}

const target *target_of(const std::string &build)
{
    const auto found = std::find_if(targets.begin(), targets.end(),
                                    [&](const target &t) { return build == t.build; });
    return found == targets.end() ? nullptr : &*found;
}

TEST(PortBuild, TheBinaryIsOfItsBuildsTarget)
{
    const target *t = target_of(PORT_NAME);
    ASSERT_NE(t, nullptr) << "no target known for the build " << PORT_NAME;
    const std::vector<std::string> found = mismatches(*t, read_facts(BINARY));
    EXPECT_TRUE(found.empty()) << BINARY << ": " << testing::PrintToString(found);
}

// The host's own program is a glibc program for x86-64: every other build's
// check must see that it is not of that build.
TEST(PortBuild, TheCheckRefusesTheHostsProgram)
{
    const target *t = target_of(PORT_NAME);
    ASSERT_NE(t, nullptr) << "no target known for the build " << PORT_NAME;
    if (std::string(t->build) == "glibc") {
        GTEST_SKIP() << "the program under test is the host's own";
    }
    EXPECT_FALSE(mismatches(*t, read_facts(HOST_PROGRAM)).empty()) << HOST_PROGRAM;
}

} // namespace
