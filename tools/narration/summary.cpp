/*
 * Turns a checked narration into a summary, and a summary into the lines of a report. summarize
 * walks the lines beside the state each one left, gathers the facts about the writer and who was
 * granted the lock first, and lets policy_of reduce them to one policy. Between that step and
 * summary_lines, take_from_watch may overwrite much of the summary with what the lock calls show;
 * it uses the same policy_of, so both sources are judged by one rule. The small helpers word one
 * report line each.
 */
#include "narration.hpp"

#include <cstdio>

namespace narration
{
namespace
{

// One millisecond figure for a summary line: "100.2 ms".
std::string ms(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", value);
    return text;
}

// The flags are tested in the order the writer takes its steps, so the first unset one tells how
// far it got; later flags are then not looked at.
std::string writer_line(const summary &s)
{
    if (!s.writer_started) {
        return "writer: did not start before the process ended";
    }
    if (!s.writer_asked) {
        return "writer: started; did not ask for the lock before the process ended";
    }
    if (!s.writer_granted) {
        return "writer: started, asked; was not granted the lock before the process ended";
    }
    if (!s.writer_released) {
        return "writer: started, asked, was granted; did not release the lock before the "
               "process ended";
    }
    return "writer: started, asked, was granted, released";
}

// The iteration is named only where main had made a request: for absent the prefix built here is
// dropped. The sleeping and ended activities have no wording and give an empty string.
std::string asked_line(const summary &s)
{
    if (!s.writer_asked) {
        return "writer asked: never";
    }
    const std::string in = "writer asked: in iteration " + std::to_string(s.asked_in) + ", ";
    switch (s.main_when_asked) {
    case activity::absent:
        return "writer asked: before main's first request";
    case activity::requesting:
        return in + "while main was requesting its read lock";
    case activity::holding:
        return in + "while main held its read lock";
    case activity::releasing:
        return in + "while main was releasing its read lock";
    case activity::idle:
        return in + "while main held nothing";
    case activity::sleeping:
    case activity::ended:
        break;
    }
    return "";
}

std::string times_line(const summary &s)
{
    std::string line = "times:";
    if (s.loop_ms) {
        line += " main's loop " + ms(*s.loop_ms) + ";";
    }
    if (s.writer_wait_ms) {
        line += " writer waited " + ms(*s.writer_wait_ms) + ";";
    }
    if (s.writer_hold_ms) {
        line += " writer held the lock " + ms(*s.writer_hold_ms) + ";";
    }
    line.pop_back();
    return line;
}

} // namespace

std::string_view policy_text(policy p)
{
    switch (p) {
    case policy::writer_served_first:
        return "writer served first";
    case policy::reader_served_first:
        return "reader served while the writer waited";
    case policy::writer_not_served:
        return "writer not served while main looped";
    case policy::not_shown:
        return "not shown";
    case policy::reader_after_request_line:
        return "reader served after the writer's request line";
    }
    return "";
}

// A policy shows only if the writer asked during a read hold of main's and main had another
// iteration to come: otherwise the two never compete for the next grant. waited_past_loop matters
// only when main was granted first.
policy policy_of(activity main_when_asked, int asked_in, first_grant first, bool waited_past_loop)
{
    if (main_when_asked != activity::holding || asked_in >= last_iteration) {
        return policy::not_shown;
    }
    switch (first) {
    case first_grant::writer:
        return policy::writer_served_first;
    case first_grant::main:
        // Every later request of main's overtook the writer too.
        return waited_past_loop ? policy::writer_not_served : policy::reader_served_first;
    case first_grant::main_after_request_line:
        return waited_past_loop ? policy::writer_not_served : policy::reader_after_request_line;
    case first_grant::neither:
        break;
    }
    return policy::not_shown;
}

// Needs a result that passed the check: states[i] is the state after lines[i], and the writer's
// request, grant and release come in that order, as the optional indexes are dereferenced without
// a test.
summary summarize(const result &checked)
{
    summary s;
    const auto between = [&](std::size_t from, std::size_t to) {
        return ms_between(checked.lines[from], checked.lines[to]);
    };
    std::optional<std::size_t> first_main;
    std::optional<std::size_t> asked_at;
    std::optional<std::size_t> granted_at;
    first_grant first = first_grant::neither;
    bool waited_past_loop = false;

    for (std::size_t i = 0; i < checked.lines.size(); ++i) {
        const line &l = checked.lines[i];
        const state before = i == 0 ? state{} : checked.states[i - 1];
        const state &after = checked.states[i];
        s.reads_waited_behind_writer += after.waited_behind_writer ? 1 : 0;
        s.reads_granted_while_writer_waited += after.granted_while_writer_waits ? 1 : 0;
        switch (l.kind) {
        case kind::create_failed:
            s.create_failed = true;
            break;
        case kind::main_rdlock_call:
            // Keeps the index of the first request; later ones leave it as it is.
            first_main = first_main.value_or(i);
            break;
        // Only the read of the iteration after the writer's request line decides. If that line
        // came in iteration 3, the grant of iteration 4 counts, and only while the writer has not
        // been granted the lock before it.
        case kind::main_rdlock_done:
            // main's next read, granted after the writer's request line:
            // the lines show no more than that, and only the lock calls
            // (take_from_watch) show whether the writer had asked by then.
            if (after.granted_while_writer_waits && first == first_grant::neither &&
                l.iteration == s.asked_in + 1) {
                first = first_grant::main_after_request_line;
            }
            break;
        case kind::main_unlock_call:
        case kind::main_unlock_done:
            break;
        case kind::main_exit:
            // A writer whose request line came during a read hold, and that
            // was not served while main asked again and again, was not
            // served while main looped, whenever it made its request.
            waited_past_loop = after.writer == activity::requesting;
            // Without a read request, as when the writer could not be created, there is no loop to
            // time.
            if (first_main) {
                s.loop_ms = between(*first_main, i);
            }
            break;
        case kind::writer_start:
            s.writer_started = true;
            break;
        // Where main stood is taken from the state before this line; asked_in is then what the
        // later read grants are compared with.
        case kind::writer_wrlock_call:
            s.writer_asked = true;
            s.asked_in = before.main_iteration;
            s.main_when_asked = before.main;
            asked_at = i;
            break;
        case kind::writer_wrlock_done:
            s.writer_granted = true;
            granted_at = i;
            // If main's next read got in before, that stays the first grant.
            if (first == first_grant::neither) {
                first = first_grant::writer;
            }
            s.writer_wait_ms = between(*asked_at, i);
            break;
        case kind::writer_unlock_call:
            // The hold is timed to the line that announces the release, not to the one that says
            // it is done.
            s.writer_hold_ms = between(*granted_at, i);
            break;
        case kind::writer_unlock_done:
            s.writer_released = true;
            break;
        }
    }
    // Decided after the walk, since waited_past_loop is known only at main's exit line.
    s.policy = policy_of(s.main_when_asked, s.asked_in, first, waited_past_loop);
    return s;
}

std::string_view policy_words(const summary &s, bool judged)
{
    return judged ? policy_text(s.policy) : unjudged_policy_text;
}

// The verdict comes first in either form. policy_judged changes only how the policy is told: when
// false, a fixed text stands in for it and the note on the request line is left out.
std::vector<std::string> summary_lines(const summary &s, std::size_t line_count, bool policy_judged)
{
    const std::string policy_line = "policy: " + std::string(policy_words(s, policy_judged));
    const std::string verdict = "narration: keeps the program's rules (" +
                                std::to_string(line_count) +
                                (line_count == 1 ? " line)" : " lines)");
    // With no writer there is nothing to say of requests, counts or times, so the report ends
    // after three lines.
    if (s.create_failed) {
        return {verdict,
                "writer: could not be created; main wrote \"" +
                    std::string(text_of(kind::create_failed)) + "\" and ran no iteration",
                policy_line};
    }
    std::vector<std::string> lines{verdict, writer_line(s), asked_line(s), policy_line};
    // This policy comes only from summarize: take_from_watch never passes policy_of the first
    // grant that leads to it, so the note does not appear beside the watch's own.
    if (policy_judged && s.policy == policy::reader_after_request_line) {
        lines.emplace_back("by the lines alone: the writer writes its request line before its "
                           "request, so whether it had asked, and waited, when main's read was "
                           "granted only the watch shows (--watch)");
    }
    lines.push_back("main's read requests that waited behind the writer: " +
                    std::to_string(s.reads_waited_behind_writer));
    lines.push_back("main's read requests granted while the writer waited: " +
                    std::to_string(s.reads_granted_while_writer_waited));
    if (s.loop_ms || s.writer_wait_ms || s.writer_hold_ms) {
        lines.push_back(times_line(s));
    }
    if (s.from_watch) {
        // The program's clock need not be the tool's (Wine's is Windows'),
        // and nothing compares the two: a call is the line before it by
        // their order in its thread.
        lines.emplace_back("seen by the watch: the policy, the counts and the times come from the "
                           "lock calls themselves, on the program's own clock; each call is put "
                           "at its line by their order, not by time");
    }
    return lines;
}

} // namespace narration
