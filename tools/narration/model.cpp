/*
 * Turns the sequence of narration lines into a running state of two threads, main and the writer,
 * and answers questions about that state. Each line is mapped to the activity its thread enters,
 * and run_model::take folds that into the one state it keeps. The next_ functions go the other
 * way, from a state to the line that may follow. Nothing here rejects a line: the caller compares
 * a line with the expected one first and calls take only for a line that passed.
 */
#include "narration.hpp"

namespace narration
{
namespace
{

// The activity a thread starts with the line of this kind, which it wrote.
activity activity_after(kind k)
{
    // The writer goes straight to ended on its unlock-done line, while main goes idle there
    // because it loops.
    switch (k) {
    case kind::create_failed:
    case kind::main_exit:
    case kind::writer_unlock_done:
        return activity::ended;
    case kind::main_rdlock_call:
    case kind::writer_wrlock_call:
        return activity::requesting;
    case kind::main_rdlock_done:
    case kind::writer_wrlock_done:
        return activity::holding;
    case kind::main_unlock_call:
    case kind::writer_unlock_call:
        return activity::releasing;
    case kind::main_unlock_done:
        return activity::idle;
    case kind::writer_start:
        return activity::sleeping;
    }
    return activity::ended;
}

std::string since(int line_number)
{
    return " (since line " + std::to_string(line_number) + ")";
}

} // namespace

std::string_view activity_text(activity a)
{
    switch (a) {
    case activity::absent:
        return "absent";
    case activity::sleeping:
        return "sleeping";
    case activity::requesting:
        return "requesting";
    case activity::holding:
        return "holding";
    case activity::releasing:
        return "releasing";
    case activity::idle:
        return "idle";
    case activity::ended:
        return "ended";
    }
    return "";
}

// The returned reference is to the model's own state, which the next call overwrites, so a caller
// that wants a history must copy it after each line.
const state &run_model::take(const line &l)
{
    state &s = current_;
    const activity before_writer = s.writer;
    // Both flags describe a single line, so they are cleared before every one; otherwise a grant's
    // flag would carry over into the states after it.
    s.granted_while_writer_waits = false;
    s.waited_behind_writer = false;
    const activity now = activity_after(l.kind);
    if (is_writer(l.kind)) {
        s.writer = now;
        s.writer_since = l.number;
        // The write grant came after main's request and before main's grant, so main's request has
        // to outlast this hold.
        if (l.kind == kind::writer_wrlock_done && s.main == activity::requesting) {
            request_overlaps_write_hold_ = true;
        }
        return s;
    }
    s.main = now;
    s.main_since = l.number;
    // The failure line and the exit line leave main_iteration alone. After a failure it is
    // therefore still -1, which is how narration_rules tells that ending from a normal exit.
    if (traits(l.kind).per_iteration) {
        s.main_iteration = l.iteration;
    }
    if (l.kind == kind::main_rdlock_call) {
        // Assigned rather than only set, so each request starts afresh. If the writer is holding
        // when main requests in iteration 5, the flag stays true until the rdlock-done line of
        // iteration 5 reports it and resets it.
        request_overlaps_write_hold_ = before_writer == activity::holding;
    } else if (l.kind == kind::main_rdlock_done) {
        s.granted_while_writer_waits = before_writer == activity::requesting;
        s.waited_behind_writer = request_overlaps_write_hold_;
        request_overlaps_write_hold_ = false;
    }
    return s;
}

// The line number 0 and the empty arrival time are placeholders; only kind and iteration are meant
// to be compared.
std::optional<line> next_main_line(const state &s)
{
    const auto at = [&](kind k, int iteration) {
        return std::optional<line>(line{0, k, iteration, std::nullopt});
    };
    switch (s.main) {
    case activity::absent:
        return at(kind::main_rdlock_call, 0);
    case activity::requesting:
        return at(kind::main_rdlock_done, s.main_iteration);
    case activity::holding:
        return at(kind::main_unlock_call, s.main_iteration);
    case activity::releasing:
        return at(kind::main_unlock_done, s.main_iteration);
    case activity::idle:
        // After iteration 47 this expects the request of iteration 48; after 99 it expects the
        // exit line, with the -1 that read_line gives lines without an iteration.
        return s.main_iteration == last_iteration
                   ? at(kind::main_exit, -1)
                   : at(kind::main_rdlock_call, s.main_iteration + 1);
    case activity::sleeping:
    case activity::ended:
        break;
    }
    return std::nullopt;
}

// Works because each writer line leads to a different activity, so the activity alone fixes the
// position in the sequence. For holding, the match is at i = 3, after the wrlock-done line, and
// the unlock call is returned. For ended, no i matches and the result is empty.
std::optional<kind> next_writer_kind(const state &s)
{
    for (std::size_t i = 0; i < writer_sequence.size(); ++i) {
        const bool follows = i == 0 ? s.writer == activity::absent
                                    : s.writer == activity_after(writer_sequence[i - 1]);
        if (follows) {
            return writer_sequence[i];
        }
    }
    return std::nullopt;
}

// The reference points into checked and is valid only as long as that result lives.
const std::vector<state> &states_of(const result &checked)
{
    return checked.states;
}

// Negative when to arrived before from, so the order of the arguments matters.
std::optional<double> ms_between(const line &from, const line &to)
{
    if (!from.arrival_ms || !to.arrival_ms) {
        return std::nullopt;
    }
    return *to.arrival_ms - *from.arrival_ms;
}

std::string describe_main(const state &s)
{
    const std::string in = " in iteration " + std::to_string(s.main_iteration);
    switch (s.main) {
    case activity::absent:
        return "main: has written no line";
    case activity::requesting:
        return "main: requesting its read lock" + in + since(s.main_since);
    case activity::holding:
        return "main: holding its read lock" + in + since(s.main_since);
    case activity::releasing:
        return "main: releasing its read lock" + in + since(s.main_since);
    case activity::idle:
        return "main: between iterations, after iteration " + std::to_string(s.main_iteration) +
               since(s.main_since);
    // No line of main's leads to sleeping; it is listed so that the switch covers the whole
    // enumeration.
    case activity::ended:
    case activity::sleeping:
        break;
    }
    return "main: ended (line " + std::to_string(s.main_since) + ")";
}

std::string describe_writer(const state &s)
{
    switch (s.writer) {
    case activity::absent:
        return "writer: has not started";
    case activity::sleeping:
        return "writer: asleep before its request" + since(s.writer_since);
    case activity::requesting:
        return "writer: requesting the write lock" + since(s.writer_since);
    case activity::holding:
        return "writer: holding the write lock" + since(s.writer_since);
    case activity::releasing:
        return "writer: releasing the write lock" + since(s.writer_since);
    case activity::idle:
    case activity::ended:
        break;
    }
    return "writer: ended (line " + std::to_string(s.writer_since) + ")";
}

// A thread whose grant has no "- done" line yet still counts as requesting, so it does not make
// this true.
bool lock_may_be_held(const state &s)
{
    return may_hold(s.main) || may_hold(s.writer);
}

} // namespace narration
