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

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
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
        {"writer asks in main's last hold and is cut off", join(writer_points({0, 398})), 403},
        {"writer granted after main's last release", join(writer_points({0, 398, 400})), 404},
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

bool all_printable(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f;
    });
}

TEST(NarrationBroken, TheCheckerNamesTheFirstLineNoRunCanHaveWritten)
{
    for (const auto &c : test_narrations::broken_narrations()) {
        const auto checked = narration::check(c.text);
        ASSERT_TRUE(checked.fault) << c.name << ": accepted";
        EXPECT_EQ(checked.fault->line, c.line) << c.name << ": " << checked.fault->what;
        EXPECT_NE(checked.fault->what.find(c.what), std::string::npos)
            << c.name << ": " << checked.fault->what;
        EXPECT_TRUE(all_printable(checked.fault->what)) << c.name << ": " << checked.fault->what;
        EXPECT_EQ(checked.lines.size(), static_cast<std::size_t>(checked.fault->line - 1))
            << c.name << ": the lines before the fault are kept";
    }
}

// Whatever the pieces a narration arrives in, the verdict is the one it gets
// whole: a line split across pieces, a CR and its LF apart, one byte at a time.
TEST(NarrationStream, ThePiecesItArrivesInDoNotMatter)
{
    std::vector<std::pair<std::string, std::string>> narrations{
        {"valid", join(writer_first())}, {"valid with CR LF", join(writer_first(), "\r\n")}};
    for (const auto &c : test_narrations::broken_narrations()) {
        narrations.emplace_back(c.name, c.text);
    }
    for (const auto &[name, text] : narrations) {
        const auto whole = narration::check(text);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{53}}) {
            narration::stream_checker checker;
            for (std::size_t at = 0; at < text.size(); at += piece) {
                checker.feed(std::string_view(text).substr(at, piece));
            }
            const auto streamed = checker.finish();
            ASSERT_EQ(streamed.fault.has_value(), whole.fault.has_value()) << name << ", " << piece;
            if (whole.fault) {
                EXPECT_EQ(streamed.fault->line, whole.fault->line) << name << ", " << piece;
                EXPECT_EQ(streamed.fault->what, whole.fault->what) << name << ", " << piece;
            }
            EXPECT_EQ(streamed.lines.size(), whole.lines.size()) << name << ", " << piece;
        }
    }
}

// A line that no newline could make one of the program's is broken as soon
// as it is longer than any of them, so endless input is never read to its end.
TEST(NarrationStream, StopsAtTheFirstBrokenLineWithoutReadingOn)
{
    struct endless {
        const char *name;
        std::string first_piece;
        std::string what;
    };
    const std::vector<endless> inputs{
        {"zero bytes", std::string(4096, '\0'),
         "line 1: longer than any line the program writes: \"\\x00\\x00"},
        {"a valid start, then a line that never ends",
         "[Thread] start, wait...\n" + std::string(4096, 'x'),
         "line 2: longer than any line the program writes: \"xxx"},
        {"a line repeated for ever", "[main] Exit\n[main] Exit\n",
         "line 1: expected \"[main] Iteration: 0, call pthread_rwlock_rdlock()\", found \"[main] "
         "Exit\""},
    };
    for (const auto &input : inputs) {
        narration::stream_checker checker;
        EXPECT_FALSE(checker.feed(input.first_piece)) << input.name;
        EXPECT_FALSE(checker.feed(input.first_piece)) << input.name << ": fed after the fault";
        const auto &checked = checker.finish();
        ASSERT_TRUE(checked.fault) << input.name;
        EXPECT_EQ(narration::describe(*checked.fault).rfind(input.what, 0), 0U)
            << input.name << ": " << narration::describe(*checked.fault);
    }
}

TEST(NarrationStream, LinesCarryTheirArrivalTimes)
{
    narration::stream_checker checker;
    const auto lines = writer_first();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        checker.feed(lines[i] + "\n", static_cast<double>(i));
    }
    const auto &checked = checker.finish();
    ASSERT_FALSE(checked.fault) << narration::describe(*checked.fault);
    EXPECT_TRUE(checked.timed);
    ASSERT_EQ(checked.lines.size(), lines.size());
    EXPECT_EQ(checked.lines.back().arrival_ms, static_cast<double>(lines.size() - 1));
    EXPECT_FALSE(narration::check(join(lines)).timed);
}

TEST(NarrationExitStatus, OneAfterTheFailureLineZeroAfterARun)
{
    EXPECT_EQ(narration::exit_status_of(narration::check("pthread_create() failed\n")), 1);
    EXPECT_EQ(narration::exit_status_of(narration::check(join(writer_first()))), 0);
}

TEST(NarrationPrintable, EscapesEveryByteATerminalCouldActOn)
{
    EXPECT_EQ(narration::printable("plain [text] 0-9"), "plain [text] 0-9");
    EXPECT_EQ(narration::printable(std::string("\x1b\x07\x9b\x7f\t\r\0\"\\\xff", 10)),
              "\\x1b\\x07\\x9b\\x7f\\t\\r\\x00\\\"\\\\\\xff");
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
