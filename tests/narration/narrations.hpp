// Builds narrations that a run of rwlock_exercise can write, for the tests of
// the checker and of the report tool.
#pragma once

#include <string>
#include <vector>

namespace test_narrations
{

// main's 401 lines (400 iteration lines, then "[main] Exit") with the writer's
// lines among them: the writer's line i comes right after the first
// points[i] of main's lines; the writer writes as many lines as there are points.
std::vector<std::string> writer_points(const std::vector<int> &points);

// The writer's first line, then main's whole run: the writer never asks.
std::vector<std::string> plain_run();

// The writer asks while main holds its read lock in iteration `asked_in`, is
// granted once main has released it and asked again, and releases before
// main's read lock of the next iteration is granted: this platform's lock.
std::vector<std::string> writer_first(int asked_in);

// A narration no run can write, made by one edit of a valid one (a line moved,
// dropped, doubled, merged or rewritten), with the line a checker must name.
struct broken_narration {
    std::string name;
    std::string text;
    int line;         // counted from 1
    std::string what; // a part of the message the checker must give there
};

// The writer-first narration of iteration 10, broken in each way that matters.
std::vector<broken_narration> broken_narrations();

// Input of every kind a report must take whole and name rightly: empty,
// binary, cut short, a line of 100000 bytes, CR LF line ends, both
// policies, the failure line alone, and each of broken_narrations().
struct named_input {
    std::string name;
    std::string text;
};
std::vector<named_input> inputs_of_every_kind();

// The writer asks while main holds its read lock in iteration `asked_in`;
// main's next three read requests are granted while the writer waits, as a
// lock that lets a new reader overtake a waiting writer would have it, and the
// fourth waits behind the write hold.
std::vector<std::string> reader_first(int asked_in);

// The lines, each ended by `line_end`.
std::string join(const std::vector<std::string> &lines, const std::string &line_end = "\n");

// Where the line with this exact text is, counted from 0; throws if it is not there.
int index_of(const std::vector<std::string> &lines, const std::string &text);

} // namespace test_narrations
