// The model of a run that every view reads: each thread's state after a
// line, in the words diagnostics give it.
//
// writer_first(10) has the writer's start as line 1, so main's line i
// (from 0) is line i + 2 until the writer asks after main's rdlock-done of
// iteration 10 (line 43), and is granted after main's next request.
#include "narration.hpp"
#include "narrations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(RunModel, EachThreadsStateInWords)
{
    const narration::result checked =
        narration::check(test_narrations::join(test_narrations::writer_first(10)));
    ASSERT_FALSE(checked.fault) << narration::describe(*checked.fault);
    const std::vector<narration::state> states = narration::states_of(checked);
    ASSERT_EQ(states.size(), checked.lines.size());
    struct described {
        int line;
        std::string main;
        std::string writer;
        bool lock_may_be_held;
    };
    const std::vector<described> cases{
        {1, "main: has written no line", "writer: asleep before its request (since line 1)", false},
        {2, "main: requesting its read lock in iteration 0 (since line 2)",
         "writer: asleep before its request (since line 1)", false},
        {3, "main: holding its read lock in iteration 0 (since line 3)",
         "writer: asleep before its request (since line 1)", true},
        {4, "main: releasing its read lock in iteration 0 (since line 4)",
         "writer: asleep before its request (since line 1)", true},
        {5, "main: between iterations, after iteration 0 (since line 5)",
         "writer: asleep before its request (since line 1)", false},
        {44, "main: holding its read lock in iteration 10 (since line 43)",
         "writer: requesting the write lock (since line 44)", true},
        {48, "main: requesting its read lock in iteration 11 (since line 47)",
         "writer: holding the write lock (since line 48)", true},
        {49, "main: requesting its read lock in iteration 11 (since line 47)",
         "writer: releasing the write lock (since line 49)", true},
        {406, "main: ended (line 406)", "writer: ended (line 51)", false},
    };
    for (const auto &c : cases) {
        const narration::state &s = states[static_cast<std::size_t>(c.line - 1)];
        EXPECT_EQ(narration::describe_main(s), c.main) << "line " << c.line;
        EXPECT_EQ(narration::describe_writer(s), c.writer) << "line " << c.line;
        EXPECT_EQ(narration::lock_may_be_held(s), c.lock_may_be_held) << "line " << c.line;
    }
    EXPECT_EQ(narration::describe_writer(narration::state{}), "writer: has not started");
}

// A read request made while the writer already holds the lock waits behind
// it as much as one pending when the writer is granted; one made while the
// writer releases may not have waited, as far as the lines show.
TEST(RunModel, WhichGrantsWaitedBehindTheWriter)
{
    const int k = 10;
    struct grant_case {
        const char *name;
        std::vector<int> writer;
        bool waited;
    };
    const std::vector<grant_case> cases{
        {"pending when the writer is granted",
         {0, 4 * k + 2, 4 * k + 5, 4 * k + 5, 4 * k + 6},
         true},
        {"made while the writer holds", {0, 4 * k + 2, 4 * k + 4, 4 * k + 5, 4 * k + 6}, true},
        {"made while the writer releases", {0, 4 * k + 2, 4 * k + 4, 4 * k + 4, 4 * k + 6}, false},
        {"made after the writer released", {0, 4 * k + 2, 4 * k + 4, 4 * k + 4, 4 * k + 4}, false},
    };
    for (const auto &c : cases) {
        const auto lines = test_narrations::writer_points(c.writer);
        const narration::result checked = narration::check(test_narrations::join(lines));
        ASSERT_FALSE(checked.fault) << c.name << ": " << narration::describe(*checked.fault);
        const auto grant = static_cast<std::size_t>(test_narrations::index_of(
            lines, narration::text_of(narration::line{0, narration::kind::main_rdlock_done, k + 1,
                                                      std::nullopt})));
        const std::vector<narration::state> states = narration::states_of(checked);
        for (std::size_t i = 0; i < states.size(); ++i) {
            EXPECT_EQ(states[i].waited_behind_writer, i == grant && c.waited)
                << c.name << ", line " << i + 1;
            EXPECT_FALSE(states[i].granted_while_writer_waits) << c.name << ", line " << i + 1;
        }
    }
}

} // namespace
