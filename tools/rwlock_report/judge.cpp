#include "judge.hpp"

#include <string.h>

#include <cstdio>

namespace report
{
namespace
{

using narration::activity;
using narration::call_kind;
using narration::lock_call;
using narration::thread_id;
using narration::watch_finding;

const char *const library_fault = "whose fault: the thread library's";

std::string signal_text(int sig)
{
    const char *abbreviation = sigabbrev_np(sig);
    const char *description = strsignal(sig);
    return (abbreviation != nullptr ? "SIG" + std::string(abbreviation)
                                    : "signal " + std::to_string(sig)) +
           (description != nullptr ? " (" + std::string(description) + ")" : "");
}

std::string seconds(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000);
    return text;
}

narration::state last_state(const narration::result &checked)
{
    const std::vector<narration::state> states = narration::states_of(checked);
    return states.empty() ? narration::state{} : states.back();
}

std::optional<int> last_line(const narration::result &checked)
{
    return checked.lines.empty() ? std::nullopt : std::optional(checked.lines.back().number);
}

// What the watch says a thread is in, if anything.
std::optional<call_kind> call_inside(const run_record &run, thread_id t)
{
    if (run.watch == nullptr) {
        return std::nullopt;
    }
    const std::optional<std::size_t> open = run.watch->inside(t);
    return open ? std::optional(run.watch->calls()[*open].call) : std::nullopt;
}

// Each thread's state after a line (by default the last), and, with the
// watch, the call each was in when the run ended.
std::vector<std::string> thread_states(const run_record &run, std::optional<int> at_line = {})
{
    const std::vector<narration::state> states = narration::states_of(run.checked);
    const bool at_end = !at_line || *at_line >= static_cast<int>(states.size());
    const narration::state s = states.empty() ? narration::state{}
                               : at_end
                                   ? states.back()
                                   : states[static_cast<std::size_t>(std::max(*at_line, 1) - 1)];
    std::string main_state = narration::describe_main(s);
    std::string writer_state = narration::describe_writer(s);
    for (auto [t, text] :
         {std::pair{thread_id::main, &main_state}, std::pair{thread_id::writer, &writer_state}}) {
        const std::optional<call_kind> c = call_inside(run, t);
        if (c && at_end) {
            *text += "; the watch saw it enter " + std::string(narration::call_name(*c)) +
                     " and not return";
        }
    }
    return {main_state, writer_state};
}

// Whether a thread waits in a lock request: by the watch when there is one,
// else by its last line.
bool waits(const run_record &run, thread_id t, const narration::state &s)
{
    if (run.watch != nullptr) {
        const std::optional<call_kind> c = call_inside(run, t);
        return c == call_kind::rdlock || c == call_kind::wrlock;
    }
    return (t == thread_id::main ? s.main : s.writer) == activity::requesting;
}

bool lock_held(const run_record &run, const narration::state &s)
{
    if (run.watch != nullptr) {
        return run.watch->holds(thread_id::main) || run.watch->holds(thread_id::writer);
    }
    return narration::lock_may_be_held(s);
}

verdict stall(const run_record &run)
{
    const narration::state s = last_state(run.checked);
    const std::optional<int> line = last_line(run.checked);
    verdict v{break_kind::stall, line,
              line ? "stall: no line for " + seconds(*run.quiet_ms) + " after this one"
                   : "stall: no line in the first " + seconds(*run.quiet_ms) + " of the run",
              thread_states(run)};
    // A main that the schedule holds back waits for the writer, not the lock.
    const bool main_waits = !run.main_held_until && waits(run, thread_id::main, s);
    const bool writer_waits = waits(run, thread_id::writer, s);
    const bool held = lock_held(run, s);
    if (run.main_held_until) {
        v.details.push_back("main: held back by the forced schedule until " + *run.main_held_until);
    }
    if (main_waits && writer_waits && !held) {
        v.details.emplace_back("both threads wait for a lock that neither holds: a lost wake-up "
                               "in the thread library");
    } else if ((main_waits || writer_waits) && !held) {
        v.details.emplace_back(std::string(main_waits ? "main" : "the writer") +
                               " waits for a lock that no thread holds: a lost wake-up in the "
                               "thread library");
    } else if (main_waits || writer_waits) {
        v.details.emplace_back(std::string(main_waits ? "main" : "the writer") +
                               " waits for the lock, and " + (main_waits ? "the writer" : "main") +
                               ", which holds it, does not go on");
    } else if (call_inside(run, thread_id::main) || call_inside(run, thread_id::writer)) {
        v.details.emplace_back("a lock call does not return: the thread library stalls");
    } else {
        v.details.emplace_back("neither thread waits for the lock: the program itself went quiet");
    }
    return v;
}

verdict crash(const run_record &run)
{
    const std::optional<int> line = last_line(run.checked);
    const std::string killed = "crash: the program was killed by " + signal_text(run.end.signal);
    verdict v{break_kind::crash, line,
              run.wrote_nothing ? killed + " before it wrote anything"
                                : killed + (line ? " after this line" : ""),
              run.wrote_nothing ? std::vector<std::string>{} : thread_states(run)};
    if (run.checked.fault) {
        v.details.push_back(run.checked.fault->what);
    }
    for (const thread_id t : {thread_id::main, thread_id::writer}) {
        if (const std::optional<call_kind> c = call_inside(run, t)) {
            v.details.push_back(std::string(narration::thread_name(t)) + " was inside " +
                                std::string(narration::call_name(*c)) + ": " + library_fault);
            break;
        }
    }
    return v;
}

verdict from_watch(const run_record &run, const watch_finding &f)
{
    const std::optional<lock_call> call =
        f.call ? std::optional(run.watch->calls()[*f.call]) : std::nullopt;
    std::optional<int> line = call ? narration::line_of_call(run.checked, *call) : std::nullopt;
    std::string where;
    if (call && call->thread == thread_id::main &&
        (call->call == call_kind::rdlock || call->call == call_kind::unlock)) {
        where = " in main's iteration " + std::to_string(call->index);
    } else if (call) {
        where = " to " + std::string(narration::thread_name(call->thread));
    }
    if (call && !line) {
        line = last_line(run.checked);
        where += ", after this line";
    }
    switch (f.kind) {
    case watch_finding::failed_call:
        if (call->call == call_kind::destroy) {
            return {break_kind::failed_destroy,
                    line,
                    "failed destroy: " + f.what +
                        (lock_held(run, last_state(run.checked))
                             ? ""
                             : ", though by its own grants no thread held the lock"),
                    {library_fault}};
        }
        return {break_kind::failed_call,
                line,
                "failed call: " + f.what + where,
                {"the program checks no result and goes on as if the call had succeeded: the "
                 "lines after this one are not to be believed",
                 library_fault}};
    case watch_finding::broken_exclusion:
        return {break_kind::broken_exclusion,
                line,
                "broken exclusion: " + f.what,
                {"the lock's grants, as the watch saw them return, overlap", library_fault}};
    case watch_finding::program_misuse:
        return {break_kind::program_misuse,
                line ? line : last_line(run.checked),
                "program misuse: " + f.what,
                {"whose fault: the program's"}};
    case watch_finding::unreadable:
        break;
    }
    return {break_kind::none, std::nullopt, "", {}};
}

} // namespace

std::string end_text(const live_run::end &end)
{
    return end.signal != 0 ? "was killed by " + signal_text(end.signal)
                           : "exited with status " + std::to_string(end.exit_status);
}

namespace
{

// The diagnostic as it is shown: its line first, when it has one.
verdict shown_with_its_line(verdict v)
{
    if (v.line) {
        v.message = "line " + std::to_string(*v.line) + ": " + v.message;
    }
    return v;
}

verdict narration_fault(const narration::result &checked)
{
    const std::vector<narration::state> states = narration::states_of(checked);
    const narration::state last = states.empty() ? narration::state{} : states.back();
    return {break_kind::narration,
            checked.fault->line,
            checked.fault->what,
            {narration::describe_main(last), narration::describe_writer(last)}};
}

verdict judged(const run_record &run)
{
    const std::optional<watch_finding> &finding =
        run.watch != nullptr ? run.watch->finding() : std::nullopt;
    if (finding && finding->kind != watch_finding::unreadable) {
        verdict v = from_watch(run, *finding);
        // The narration broke first only if it broke on an earlier line.
        const bool narration_first = run.checked.fault && v.line &&
                                     run.checked.fault->line < *v.line &&
                                     run.checked.fault->line <= last_line(run.checked).value_or(0);
        if (!narration_first) {
            const std::vector<std::string> states = thread_states(run, v.line);
            v.details.insert(v.details.begin(), states.begin(), states.end());
            return v;
        }
    }
    if (run.quiet_ms) {
        return stall(run);
    }
    if (run.end.signal != 0 && !run.end.stopped) {
        return crash(run);
    }
    const std::string ended = end_text(run.end);
    if (run.wrote_nothing) {
        return {break_kind::exit_mismatch,
                std::nullopt,
                "the program " + ended + " and wrote nothing",
                {}};
    }
    if (run.checked.fault) {
        verdict v = narration_fault(run.checked);
        v.details = thread_states(run, v.line);
        return v;
    }
    const int expected = narration::exit_status_of(run.checked);
    if (run.end_known && (run.end.signal != 0 || run.end.exit_status != expected)) {
        return {break_kind::exit_mismatch,
                std::nullopt,
                "the program " + ended + " after this narration; a run that writes it exits with " +
                    std::to_string(expected),
                {}};
    }
    if (run.watch != nullptr && run.watch->exit_hold_granted() == false) {
        verdict v{break_kind::starved_writer, last_line(run.checked),
                  "starved writer: the writer was not granted the lock in " +
                      std::to_string(static_cast<long>(run.hold_ms)) +
                      " ms though no thread held it",
                  thread_states(run)};
        v.details.emplace_back(library_fault);
        return v;
    }
    return {};
}

} // namespace

verdict judge_narration(const narration::result &checked)
{
    return checked.fault ? shown_with_its_line(narration_fault(checked)) : verdict{};
}

verdict judge_run(const run_record &run)
{
    return shown_with_its_line(judged(run));
}

std::string break_summary_line(const verdict &v, std::size_t lines_read)
{
    const std::string count = std::to_string(lines_read);
    if (v.kind == break_kind::narration) {
        const std::string where = v.line ? " at line " + std::to_string(*v.line) : "";
        return "narration: breaks the program's rules" + where +
               (lines_read == 0   ? "; no line came before it"
                : lines_read == 1 ? "; what follows shows the line before it"
                                  : "; what follows shows the " + count + " lines before it");
    }
    const bool after_a_line = v.kind == break_kind::stall || v.kind == break_kind::crash;
    const char *article = v.kind == break_kind::exit_mismatch    ? "an "
                          : v.kind == break_kind::program_misuse ? ""
                                                                 : "a ";
    std::string where;
    if (v.line) {
        where = (after_a_line ? " after line " : " at line ") + std::to_string(*v.line);
    } else if (after_a_line) {
        where = " before the first line";
    }
    return "narration: " + std::string(article) + std::string(kind_text(v.kind)) + where +
           (lines_read == 0   ? "; no line was read"
            : lines_read == 1 ? "; what follows shows the one line read"
                              : "; what follows shows the " + count + " lines read");
}

std::string left_running_text(int left_running)
{
    if (left_running == 0) {
        return "";
    }
    return "; " + std::to_string(left_running) +
           (left_running == 1 ? " process left running was killed"
                              : " processes left running were killed");
}

std::optional<int> last_line_by(const narration::result &checked, double ms)
{
    std::optional<int> last;
    for (const narration::line &l : checked.lines) {
        if (!l.arrival_ms || *l.arrival_ms > ms) {
            break;
        }
        last = l.number;
    }
    return last;
}

std::string suspension_line(std::optional<int> after_line, double ms)
{
    return "suspended: rwlock_report was stopped for " + seconds(ms) +
           (after_line ? " after line " + std::to_string(*after_line) +
                             ", so the arrival times after that line are not to be trusted"
                       : " before the first line, so the arrival times are not to be trusted");
}

std::optional<std::string> exit_hold_line(std::optional<bool> granted, std::optional<double> after)
{
    if (granted != true) {
        return std::nullopt;
    }
    char ms[32] = "";
    if (after) {
        std::snprintf(ms, sizeof ms, "%.1f ms ", *after);
    }
    return "writer at main's end: granted " + std::string(ms) +
           "after main's last release, while the watch held the end back";
}

} // namespace report
