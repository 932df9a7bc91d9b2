// The summary of a checked narration: what the writer did, where main was
// when it asked, and what the interleaving shows of the lock's policy.
//
// Every narration here is valid and comes from the generator, with the
// writer's lines placed where each case needs them: main's lines of
// iteration k are its lines 4k .. 4k+3, so "after 4k+2 of main's lines" is
// inside main's read hold of iteration k.
#include "narration.hpp"
#include "narrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using narration::activity;
using narration::policy;
using test_narrations::join;
using test_narrations::writer_points;

narration::result checked(const std::string &text)
{
    auto result = narration::check(text);
    EXPECT_FALSE(result.fault) << narration::describe(*result.fault);
    return result;
}

struct summary_case {
    const char *name;
    std::vector<std::string> narration;
    activity when_asked;
    int asked_in;
    policy shown;
    int waited_behind;
    int granted_while_waiting;
};

TEST(NarrationSummary, PolicyAndWhereMainWasWhenTheWriterAsked)
{
    const int k = 10;
    const std::vector<summary_case> cases{
        {"writer served first", test_narrations::writer_first(k), activity::holding, k,
         policy::writer_served_first, 1, 0},
        // main's next three requests are granted after the writer's request
        // line, the fourth waits behind it; only the lock calls show whether
        // the writer had made its request by then.
        {"reader served after the writer's request line", test_narrations::reader_first(k),
         activity::holding, k, policy::reader_after_request_line, 1, 3},
        {"writer granted before main asks again",
         writer_points({0, 4 * k + 2, 4 * k + 4, 4 * k + 4, 4 * k + 4}), activity::holding, k,
         policy::writer_served_first, 0, 0},
        {"asked while main held nothing",
         writer_points({0, 4 * k + 4, 4 * k + 5, 4 * k + 5, 4 * k + 6}), activity::idle, k,
         policy::not_shown, 1, 0},
        {"asked while main was requesting",
         writer_points({0, 4 * k + 1, 4 * k + 4, 4 * k + 4, 4 * k + 4}), activity::requesting, k,
         policy::not_shown, 0, 1},
        {"asked while main was releasing",
         writer_points({0, 4 * k + 3, 4 * k + 3, 4 * k + 5, 4 * k + 5}), activity::releasing, k,
         policy::not_shown, 1, 0},
        {"asked before main's first line", writer_points({0, 0, 0, 1, 1}), activity::absent, -1,
         policy::not_shown, 1, 0},
        // No next request to compete with.
        {"asked in main's last read hold", writer_points({0, 398, 400, 400, 400}),
         activity::holding, 99, policy::not_shown, 0, 0},
        // Every one of main's later requests overtakes the writer: a lock that
        // lets new readers in while a writer waits, without limit.
        {"writer not served while main loops", writer_points({0, 4 * k + 2}), activity::holding, k,
         policy::writer_not_served, 0, narration::iterations - (k + 1)},
    };
    for (const auto &c : cases) {
        const auto s = narration::summarize(checked(join(c.narration)));
        EXPECT_TRUE(s.writer_asked) << c.name;
        EXPECT_EQ(s.main_when_asked, c.when_asked) << c.name;
        EXPECT_EQ(s.asked_in, c.asked_in) << c.name;
        EXPECT_EQ(s.policy, c.shown) << c.name;
        EXPECT_EQ(s.reads_waited_behind_writer, c.waited_behind) << c.name;
        EXPECT_EQ(s.reads_granted_while_writer_waited, c.granted_while_waiting) << c.name;
    }
}

TEST(NarrationSummary, HowFarTheWriterGot)
{
    struct progress {
        std::vector<int> writer;
        bool started, asked, granted, released;
    };
    for (const auto &p : std::vector<progress>{{{}, false, false, false, false},
                                               {{0}, true, false, false, false},
                                               {{0, 398}, true, true, false, false},
                                               {{0, 398, 400}, true, true, true, false},
                                               {{0, 42, 44, 44, 44}, true, true, true, true}}) {
        const auto s = narration::summarize(checked(join(writer_points(p.writer))));
        const std::string name = "writer lines: " + std::to_string(p.writer.size());
        EXPECT_EQ(s.writer_started, p.started) << name;
        EXPECT_EQ(s.writer_asked, p.asked) << name;
        EXPECT_EQ(s.writer_granted, p.granted) << name;
        EXPECT_EQ(s.writer_released, p.released) << name;
    }
}

TEST(NarrationSummary, TheFailureLineAlone)
{
    const auto s = narration::summarize(checked("pthread_create() failed\n"));
    EXPECT_TRUE(s.create_failed);
    EXPECT_FALSE(s.writer_started);
    EXPECT_EQ(s.policy, policy::not_shown);
}

// Line i arrives at i ms, so each duration is a difference of line indexes.
TEST(NarrationSummary, DurationsComeFromTheArrivalTimes)
{
    const auto lines = test_narrations::writer_first(10);
    narration::stream_checker timed;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        timed.feed(lines[i] + "\n", static_cast<double>(i));
    }
    const narration::result result = timed.finish();
    ASSERT_FALSE(result.fault) << narration::describe(*result.fault);
    const auto at = [&](narration::kind k) {
        return test_narrations::index_of(lines, std::string(narration::text_of(k)));
    };
    const auto s = narration::summarize(result);
    ASSERT_TRUE(s.writer_wait_ms && s.writer_hold_ms && s.loop_ms);
    EXPECT_EQ(*s.writer_wait_ms,
              at(narration::kind::writer_wrlock_done) - at(narration::kind::writer_wrlock_call));
    EXPECT_EQ(*s.writer_hold_ms,
              at(narration::kind::writer_unlock_call) - at(narration::kind::writer_wrlock_done));
    EXPECT_EQ(*s.loop_ms, at(narration::kind::main_exit) - 1); // main's first line is line 2

    EXPECT_FALSE(narration::summarize(checked(join(lines))).writer_hold_ms)
        << "no times, no durations";
}

// Scripts count runs by this line, so its words must stay as they are.
TEST(NarrationSummary, OnePolicyLineInStableWords)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs{
        {test_narrations::writer_first(10), "policy: writer served first"},
        {test_narrations::reader_first(10),
         "policy: reader served after the writer's request line"},
        {writer_points({0, 42}), "policy: writer not served while main looped"},
        {test_narrations::plain_run(), "policy: not shown"},
    };
    for (const auto &[run, expected] : runs) {
        const auto result = checked(join(run));
        const auto lines =
            narration::summary_lines(narration::summarize(result), result.lines.size());
        const auto policy_lines = std::count_if(
            lines.begin(), lines.end(), [](const auto &l) { return l.rfind("policy: ", 0) == 0; });
        EXPECT_EQ(policy_lines, 1) << expected;
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
}

} // namespace
