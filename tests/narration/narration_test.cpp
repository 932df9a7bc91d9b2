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

#include <string>
#include <vector>

namespace
{

using narration::kind;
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
        {"reader overtakes the waiting writer", join(test_narrations::reader_first(k)), 406},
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

TEST(NarrationBroken, TheCheckerNamesTheFirstLineNoRunCanHaveWritten)
{
    for (const auto &c : test_narrations::broken_narrations()) {
        const auto checked = narration::check(c.text);
        ASSERT_TRUE(checked.fault) << c.name << ": accepted";
        EXPECT_EQ(checked.fault->line, c.line) << c.name << ": " << checked.fault->what;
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
