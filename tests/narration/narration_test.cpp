// The narration checker: accepts every interleaving a run can write and names
// the first line of any narration that no run can have written.
//
// Valid narrations come from one generator, which places the writer's lines
// among main's 401 lines at chosen points; each broken narration is one such
// valid narration with a single edit (a line moved, dropped, doubled, merged
// or rewritten), so the line the checker must name is known exactly.
#include "narration.hpp"
#include "narrations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

using narration::kind;
using test_narrations::index_of;
using test_narrations::join;
using test_narrations::writer_points;

constexpr int asked_in = 10; // the iteration in whose read hold the writer asks

std::vector<std::string> writer_first()
{
    return test_narrations::writer_first(asked_in);
}

TEST(NarrationValid, PlainRunWithTheWritersFirstLineOnly)
{
    const auto checked = narration::check(join(test_narrations::plain_run()));
    ASSERT_FALSE(checked.fault) << narration::describe(*checked.fault);
    ASSERT_EQ(checked.lines.size(), 402U);
    EXPECT_EQ(checked.lines[0].kind, kind::writer_start);
    EXPECT_EQ(checked.lines[1].kind, kind::main_rdlock_call);
    EXPECT_EQ(checked.lines[1].iteration, 0);
    EXPECT_EQ(checked.lines[400].kind, kind::main_unlock_done);
    EXPECT_EQ(checked.lines[400].iteration, 99);
    EXPECT_EQ(checked.lines[401].kind, kind::main_exit);
    EXPECT_EQ(checked.lines[401].iteration, -1);
    EXPECT_EQ(checked.lines[401].number, 402);
}

// Each is an interleaving a run of the program can write.
struct valid_case {
    const char *name;
    std::string text;
    std::size_t lines;
};

std::vector<valid_case> valid_cases()
{
    const int k = asked_in;
    return {
        {"writer served first in mid-loop", join(writer_first()), 406},
        // A reader-preferring lock: main's next request overtakes the waiting writer.
        {"reader overtakes the waiting writer",
         join(writer_points({0, 4 * k + 2, 4 * k + 16, 4 * k + 17, 4 * k + 17})), 406},
        // The writer granted after main's unlock-call but before its unlock-done line.
        {"writer granted between main's release and its done line",
         join(writer_points({0, 4 * k + 2, 4 * k + 3, 4 * k + 5, 4 * k + 5})), 406},
        {"writer lines after main's Exit", join(writer_points({0, 401, 401, 401, 401})), 406},
        {"writer asks after the loop and is cut off", join(writer_points({0, 401})), 403},
        {"no writer line at all", join(writer_points({})), 401},
        {"writer starts after main's first lines", join(writer_points({3})), 402},
        {"CR LF line ends", join(writer_first(), "\r\n"), 406},
        {"last line without a newline",
         join(writer_first()).substr(0, join(writer_first()).size() - 1), 406},
        {"the failure line alone", "pthread_create() failed\n", 1},
        {"the failure line with CR LF", "pthread_create() failed\r\n", 1},
        {"the failure line without a newline", "pthread_create() failed", 1},
    };
}

TEST(NarrationValid, EveryInterleavingARunCanWriteIsAccepted)
{
    for (const auto &c : valid_cases()) {
        const auto checked = narration::check(c.text);
        EXPECT_FALSE(checked.fault) << c.name << ": " << narration::describe(*checked.fault);
        EXPECT_EQ(checked.lines.size(), c.lines) << c.name;
    }
}

TEST(NarrationValid, CrLfReadsLikeLf)
{
    const auto lf = narration::check(join(writer_first()));
    const auto crlf = narration::check(join(writer_first(), "\r\n"));
    ASSERT_EQ(lf.lines.size(), crlf.lines.size());
    for (std::size_t i = 0; i < lf.lines.size(); ++i) {
        EXPECT_EQ(lf.lines[i].kind, crlf.lines[i].kind) << "line " << i + 1;
        EXPECT_EQ(lf.lines[i].iteration, crlf.lines[i].iteration) << "line " << i + 1;
    }
}

// One edit of a valid narration, returning the line (from 1) the checker must name.
using edit = std::function<int(std::vector<std::string> &)>;

struct broken_case {
    const char *name;
    std::function<std::vector<std::string>()> base;
    edit change;
    const char *what; // a part of the message the checker must give
    bool ends_with_newline = true;
};

int move_after(std::vector<std::string> &lines, const std::string &moved, const std::string &anchor)
{
    lines.erase(lines.begin() + index_of(lines, moved));
    const int at = index_of(lines, anchor) + 1;
    lines.insert(lines.begin() + at, moved);
    return at + 1;
}

int move_before(std::vector<std::string> &lines, const std::string &moved,
                const std::string &anchor)
{
    lines.erase(lines.begin() + index_of(lines, moved));
    const int at = index_of(lines, anchor);
    lines.insert(lines.begin() + at, moved);
    return at + 1;
}

int replace(std::vector<std::string> &lines, const std::string &old_text,
            const std::string &new_text)
{
    const int at = index_of(lines, old_text);
    lines[static_cast<std::size_t>(at)] = new_text;
    return at + 1;
}

const std::string wrlock_call = "[Thread] call pthread_rwlock_wrlock()";
const std::string wrlock_done = "[Thread] pthread_rwlock_wrlock() - done";
const std::string writer_unlock_call = "[Thread] call pthread_rwlock_unlock()";

std::string iteration_line(int n, const char *what)
{
    return "[main] Iteration: " + std::to_string(n) + ", " + what;
}

std::vector<broken_case> broken_cases()
{
    const auto base = writer_first;
    const auto failure = [] { return std::vector<std::string>{"pthread_create() failed"}; };
    return {
        {"write grant inside a read hold", base,
         [](auto &l) { return move_after(l, wrlock_done, wrlock_call); },
         "write lock granted while main holds the read lock (iteration 10)"},
        {"read grant inside the write hold", base,
         [](auto &l) {
             return move_before(l, iteration_line(11, "pthread_rwlock_rdlock() - done"),
                                writer_unlock_call);
         },
         "read lock granted while the writer holds the lock"},
        {"a missing main line", base,
         [](auto &l) {
             const int at = index_of(l, iteration_line(20, "call pthread_rwlock_unlock()"));
             l.erase(l.begin() + at);
             return at + 1;
         },
         "expected \"[main] Iteration: 20, call pthread_rwlock_unlock()\", found \"[main] "
         "Iteration: 20, pthread_rwlock_unlock() - done\""},
        {"a repeated main line", base,
         [](auto &l) {
             const int at = index_of(l, iteration_line(30, "pthread_rwlock_rdlock() - done"));
             l.insert(l.begin() + at, l[static_cast<std::size_t>(at)]);
             return at + 2;
         },
         "expected \"[main] Iteration: 30, call pthread_rwlock_unlock()\""},
        {"main's iterations out of order", base,
         [](auto &l) {
             return move_before(l, iteration_line(41, "call pthread_rwlock_rdlock()"),
                                iteration_line(40, "call pthread_rwlock_rdlock()"));
         },
         "expected \"[main] Iteration: 40, call pthread_rwlock_rdlock()\""},
        {"two whole lines torn into one", base,
         [](auto &l) {
             const int at = index_of(l, iteration_line(50, "call pthread_rwlock_unlock()"));
             l[static_cast<std::size_t>(at)] += l[static_cast<std::size_t>(at) + 1];
             l.erase(l.begin() + at + 1);
             return at + 1;
         },
         "two lines torn into one"},
        {"a line torn by another thread's line", base,
         [](auto &l) {
             return replace(l, wrlock_call,
                            "[Thread] call pthread_rwlo[main] Iteration: 10, call "
                            "pthread_rwlock_unlock()");
         },
         "two lines torn into one"},
        {"writer lines out of order", base,
         [](auto &l) { return move_before(l, writer_unlock_call, wrlock_done); },
         "expected \"[Thread] pthread_rwlock_wrlock() - done\", found \"[Thread] call "
         "pthread_rwlock_unlock()\""},
        {"writer line before the writer's first", base,
         [](auto &l) {
             l.erase(l.begin());
             return index_of(l, wrlock_call) + 1;
         },
         "expected \"[Thread] start, wait...\""},
        {"writer line after its last", base,
         [](auto &l) {
             l.insert(l.end() - 1, "[Thread] pthread_rwlock_unlock() - done, exit thread");
             return static_cast<int>(l.size()) - 1;
         },
         "writer line after the writer's last line"},
        {"an unknown text", base,
         [](auto &l) {
             return replace(l, iteration_line(5, "call pthread_rwlock_rdlock()"),
                            "[main] Iteration: 5, call pthread_rwlock_tryrdlock()");
         },
         "unknown text"},
        {"an empty line", base,
         [](auto &l) {
             const int at = index_of(l, iteration_line(6, "call pthread_rwlock_rdlock()"));
             l.insert(l.begin() + at, "");
             return at + 1;
         },
         "unknown text \"\""},
        {"iteration out of range", base,
         [](auto &l) {
             return replace(l, iteration_line(99, "call pthread_rwlock_rdlock()"),
                            iteration_line(100, "call pthread_rwlock_rdlock()"));
         },
         "iteration number 100 is out of range 0 to 99"},
        {"iteration with a leading zero", base,
         [](auto &l) {
             return replace(l, iteration_line(7, "call pthread_rwlock_rdlock()"),
                            "[main] Iteration: 07, call pthread_rwlock_rdlock()");
         },
         "leading zero"},
        {"iteration with a sign", base,
         [](auto &l) {
             return replace(l, iteration_line(0, "call pthread_rwlock_rdlock()"),
                            "[main] Iteration: +0, call pthread_rwlock_rdlock()");
         },
         "not a plain decimal number"},
        {"main line after Exit", base,
         [](auto &l) {
             l.push_back("[main] Exit");
             return static_cast<int>(l.size());
         },
         "main line after \"[main] Exit\""},
        {"cut short", base,
         [](auto &l) {
             l.resize(200);
             return 201;
         },
         "narration cut short: main has not written its last line"},
        {"cut short in the middle of a line", base,
         [](auto &l) {
             l.resize(200);
             l.back().resize(l.back().size() - 3);
             return 200;
         },
         "cut short in the middle of a line", false},
        {"empty input", base,
         [](auto &l) {
             l.clear();
             return 1;
         },
         "empty narration", false},
        {"a line after the failure line", failure,
         [](auto &l) {
             l.push_back("[main] Exit");
             return 2;
         },
         "line after \"pthread_create() failed\""},
        {"the failure line inside a run", base,
         [](auto &l) {
             const int at = index_of(l, iteration_line(60, "call pthread_rwlock_rdlock()"));
             l.insert(l.begin() + at, "pthread_create() failed");
             return at + 1;
         },
         "\"pthread_create() failed\" after other lines"},
    };
}

TEST(NarrationBroken, TheCheckerNamesTheFirstLineNoRunCanHaveWritten)
{
    for (const auto &c : broken_cases()) {
        auto lines = c.base();
        const int expected_line = c.change(lines);
        std::string text = join(lines);
        if (!c.ends_with_newline && !text.empty()) {
            text.pop_back();
        }
        const auto checked = narration::check(text);
        ASSERT_TRUE(checked.fault) << c.name << ": accepted";
        EXPECT_EQ(checked.fault->line, expected_line) << c.name << ": " << checked.fault->what;
        EXPECT_NE(checked.fault->what.find(c.what), std::string::npos)
            << c.name << ": " << checked.fault->what;
        EXPECT_EQ(checked.lines.size(), static_cast<std::size_t>(checked.fault->line - 1))
            << c.name << ": the lines before the fault are kept";
    }
}

// Dropping any one line breaks the narration, except the writer's last line,
// which a run whose process ends first never writes.
TEST(NarrationBroken, EveryDroppedLineButTheWritersLastIsCaught)
{
    const auto whole = writer_first();
    for (std::size_t dropped = 0; dropped < whole.size(); ++dropped) {
        auto lines = whole;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(dropped));
        const auto checked = narration::check(join(lines));
        const bool writers_last = whole[dropped] == narration::text_of(kind::writer_unlock_done);
        EXPECT_EQ(checked.fault.has_value(), !writers_last) << "dropped: " << whole[dropped];
    }
}

TEST(NarrationDescribe, NamesTheLineThenWhatIsWrong)
{
    EXPECT_EQ(narration::describe({7, "unknown text \"x\""}), "line 7: unknown text \"x\"");
}

} // namespace
