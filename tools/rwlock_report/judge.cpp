#include "judge.hpp"

#include "probe_protocol.h"
#include "words.hpp"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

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
const char *const before_main_fault =
    "whose fault: a preloaded library's or the loader's, before the program's first line";

// Before the first line both threads are in the state that a default state describes, so callers
// need no case of their own for an empty narration.
narration::state last_state(const narration::result &checked)
{
    const std::vector<narration::state> states = narration::states_of(checked);
    return states.empty() ? narration::state{} : states.back();
}

std::optional<int> last_line(const narration::result &checked)
{
    return checked.lines.empty() ? std::nullopt : std::optional(checked.lines.back().number);
}

thread_id other(thread_id t)
{
    return t == thread_id::main ? thread_id::writer : thread_id::main;
}

// These two calls may rightly wait for as long as the other thread holds the lock. The stall's
// explanation treats any other call that does not return as stuck.
bool is_request(call_kind c)
{
    return c == call_kind::rdlock || c == call_kind::wrlock;
}

// The call a thread is in, by the watch: entered and not returned. A main
// that a forced schedule holds back is in the probe's hands, not the lock's.
std::optional<lock_call> inside(const run_record &run, thread_id t)
{
    if (run.watch == nullptr || (t == thread_id::main && run.main_held_until)) {
        return std::nullopt;
    }
    // The watch gives an index into its calls; the call itself is copied out, so the result does
    // not depend on the list.
    const std::optional<std::size_t> open = run.watch->inside(t);
    return open ? std::optional(run.watch->calls()[*open]) : std::nullopt;
}

// "pthread_rwlock_rdlock() in main's iteration 60", "pthread_rwlock_wrlock()";
// "... in its iteration 60" after the thread's name.
std::string call_text(const lock_call &c, bool after_its_name = false)
{
    // The index counts iterations just for main's read requests and releases; for other calls it
    // is left out of the text.
    const bool per_iteration =
        c.thread == thread_id::main && (c.call == call_kind::rdlock || c.call == call_kind::unlock);
    return std::string(narration::call_name(c.call)) +
           (per_iteration ? std::string(after_its_name ? " in its" : " in main's") + " iteration " +
                                std::to_string(c.index)
                          : "");
}

// Whether the watch saw a thread's lock calls go on past the last line it
// wrote: its last call is one that a line comes before, and that line was
// not read. A thread whose output is lost goes on calling.
std::optional<lock_call> past_its_lines(const run_record &run, thread_id t)
{
    if (run.watch == nullptr) {
        return std::nullopt;
    }
    const std::vector<lock_call> &calls = run.watch->calls();
    // Walks back from the newest call, so the first one that belongs to the thread is its last.
    for (std::size_t i = calls.size(); i-- > 0;) {
        const lock_call &c = calls[i];
        if (c.thread != t) {
            continue;
        }
        // Main makes these two calls before its first line, so the lack of a line for them says
        // nothing about lost output.
        if (c.call == call_kind::init || c.call == call_kind::create) {
            return std::nullopt;
        }
        return narration::line_of_call(run.checked, c) ? std::nullopt : std::optional(c);
    }
    return std::nullopt;
}

// Both threads' states in words: after a line (by default the last), or
// before the first; at the run's end, with the watch, also the call each
// was in, or how far its calls went past its lines.
std::vector<std::string> thread_states(const run_record &run, std::optional<int> at_line = {},
                                       bool before_first_line = false)
{
    const std::vector<narration::state> states = narration::states_of(run.checked);
    const bool at_end =
        !before_first_line && (!at_line || *at_line >= static_cast<int>(states.size()));
    narration::state s;
    if (!before_first_line && !states.empty()) {
        s = at_end ? states.back() : states[static_cast<std::size_t>(std::max(*at_line, 1) - 1)];
    }
    std::string main_state = narration::describe_main(s);
    std::string writer_state = narration::describe_writer(s);
    for (auto [t, text] :
         {std::pair{thread_id::main, &main_state}, std::pair{thread_id::writer, &writer_state}}) {
        // The watch's open call belongs to the end of the run; put beside the state after an
        // earlier line, it would describe the wrong moment.
        if (!at_end || run.watch == nullptr) {
            continue;
        }
        // Asks the watch directly and not through inside() above, which hides main's call under a
        // forced schedule. The states still mention that call; the blame does not rest on it.
        const std::optional<std::size_t> open = run.watch->inside(t);
        if (open) {
            *text += "; the watch saw it enter " +
                     std::string(narration::call_name(run.watch->calls()[*open].call)) +
                     " and not return";
        } else if (const std::optional<lock_call> past = past_its_lines(run, t)) {
            *text += "; the watch saw its lock calls go on past its last line, to " +
                     call_text(*past, true);
        }
    }
    return {main_state, writer_state};
}

// Of the calls under way, the one entered last: when both threads are in a
// call, the one that entered first was under way already, waiting, when the
// other came in, and what happened next follows the later one.
std::optional<lock_call> latest_call_under_way(const run_record &run)
{
    const std::optional<lock_call> in_main = inside(run, thread_id::main);
    const std::optional<lock_call> in_writer = inside(run, thread_id::writer);
    if (in_main && in_writer) {
        // If main entered at 100 ns and the writer at 250 ns, the writer's call is the one
        // returned, and main's is the earlier one that name_the_call() mentions.
        return in_main->enter_ns > in_writer->enter_ns ? in_main : in_writer;
    }
    return in_main ? in_main : in_writer;
}

// The lines that name the call blamed, the last with what follows it
// ("the writer was inside pthread_rwlock_unlock(): whose fault: ..."), after
// one that names the other thread's earlier call, if it was in one.
void name_the_call(const run_record &run, const lock_call &c, const std::string &then,
                   std::vector<std::string> &details)
{
    const std::string thread(narration::thread_name(c.thread));
    // Calling the other thread's call the earlier one is right because c comes from
    // latest_call_under_way(). Given the first of two calls, this text would turn their order
    // round.
    if (const std::optional<lock_call> earlier = inside(run, other(c.thread))) {
        details.push_back(std::string(narration::thread_name(earlier->thread)) +
                          " was already inside " +
                          std::string(narration::call_name(earlier->call)) + " when " + thread +
                          " entered " + std::string(narration::call_name(c.call)));
    }
    details.push_back(thread + " was inside " + std::string(narration::call_name(c.call)) + then);
}

// Whether a thread may hold the lock after the last record: by its grants,
// or inside its release, which the watch books as done when it begins.
bool may_hold(const run_record &run, thread_id t)
{
    // Both tests are needed: once a release has begun, holds() no longer counts it, yet the lock
    // may not be free until the call returns. The watch must not be null here.
    const std::optional<lock_call> c = inside(run, t);
    return run.watch->holds(t) || (c && c->call == call_kind::unlock);
}

// Whether any release began after this moment: one that should have woken
// a thread that had asked by then.
bool released_since(const run_record &run, long long ns)
{
    // Releases by either thread count, finished or not. The comparison is strict, so one that
    // began at the very moment ns does not count as later.
    const std::vector<lock_call> &calls = run.watch->calls();
    return std::any_of(calls.begin(), calls.end(), [&](const lock_call &c) {
        return c.call == call_kind::unlock && c.enter_ns > ns;
    });
}

// A signal that the process sends itself or gets for what it does: its own
// fault, or that of a library it calls. Any other comes from outside.
bool own_signal(int sig)
{
    // Signals outside this list, such as SIGKILL, SIGTERM and SIGHUP, make crash() lay the end to
    // the environment.
    const std::initializer_list<int> own{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};
    return std::find(own.begin(), own.end(), sig) != own.end();
}

// What the watch saw of a program that wrote no line: whether main had
// started before the event (the stall, its end), and if not, what the
// loader or a library did to it ("held it"). Empty without the watch.
std::vector<std::string> before_its_first_line(const run_record &run, const char *event,
                                               const char *done_to_it)
{
    if (run.watch == nullptr) {
        return {};
    }
    if (run.watch->main_start_ns()) {
        return {std::string("main had started before ") + event +
                " (the watch saw it start), and wrote no line"};
    }
    // watch_loaded may be unset. This holds just for a known false; when it is unset, the text
    // below is used without the words about the program's process.
    if (run.watch_loaded == false) {
        return {"the watch library was not in the program's process, so nothing shows whether "
                "main had started: the loader stopped before it, or the program is not one it "
                "reaches"};
    }
    // A known false has already returned, so a value that is set can only be true here, and
    // testing whether it is set is enough.
    return {std::string("main never started: the watch saw no start of main") +
                (run.watch_loaded ? ", though it was in the program's process" : "") +
                ": the loader or a preloaded library's constructor " + done_to_it + " before main",
            before_main_fault};
}

// A stall with the watch: who is in which call, and whose fault that is.
void explain_watched_stall(const run_record &run, std::vector<std::string> &details)
{
    const std::optional<lock_call> in_main = inside(run, thread_id::main);
    const std::optional<lock_call> in_writer = inside(run, thread_id::writer);
    // A call that is not a request does not wait for anything: it is stuck.
    for (const std::optional<lock_call> &stuck : {in_main, in_writer}) {
        if (!stuck || is_request(stuck->call)) {
            continue;
        }
        const thread_id t = stuck->thread;
        const std::optional<lock_call> o = inside(run, other(t));
        std::string text =
            std::string(narration::thread_name(t)) + " is stuck inside " + call_text(*stuck, true);
        if (o && is_request(o->call)) {
            text += ", and " + std::string(narration::thread_name(o->thread)) +
                    " waits for the lock" +
                    (stuck->call == call_kind::unlock
                         ? ", which " + std::string(narration::thread_name(t)) +
                               " may still hold: a release is done only when it returns"
                         : "");
        }
        details.push_back(text);
        details.emplace_back(library_fault);
        return;
    }
    const bool main_waits = in_main.has_value();
    const bool writer_waits = in_writer.has_value();
    if (main_waits && writer_waits) {
        const long long first_ns = std::min(in_main->enter_ns, in_writer->enter_ns);
        details.emplace_back(released_since(run, first_ns)
                                 ? "both threads wait for a lock that neither holds: a lost "
                                   "wake-up, or a livelock, in the thread library"
                                 : "both threads asked for the lock while neither held it, and "
                                   "neither was granted it");
        details.emplace_back(library_fault);
        return;
    }
    if (main_waits || writer_waits) {
        const lock_call &request = main_waits ? *in_main : *in_writer;
        const std::string waiter(narration::thread_name(request.thread));
        const std::string holder(narration::thread_name(other(request.thread)));
        if (may_hold(run, other(request.thread))) {
            details.push_back(waiter + " waits for the lock, and " + holder +
                              ", which holds it, does not go on");
            details.push_back("whose fault: not the lock's, as far as the watch saw: " + holder +
                              " is in none of its calls (the program's own sleep or output keeps "
                              "it, or what serves them)");
            return;
        }
        details.push_back(released_since(run, request.enter_ns)
                              ? waiter + " waits for a lock that no thread holds: a lost wake-up "
                                         "in the thread library"
                              : waiter + " asked for the lock while no thread held it, and was "
                                         "never granted it");
        details.emplace_back(library_fault);
        return;
    }
    if (run.checked.lines.empty()) {
        const std::vector<std::string> before = before_its_first_line(run, "the stall", "held it");
        if (run.watch->main_start_ns()) {
            details.push_back(before.front());
            details.emplace_back("whose fault: the program's");
            return;
        }
        details.insert(details.end(), before.begin(), before.end());
        return;
    }
    details.emplace_back("neither thread waits for the lock: the program itself went quiet");
}

// A stall seen by its lines alone: where they show each thread, no more.
void explain_stall_by_lines(const run_record &run, std::vector<std::string> &details)
{
    // A thread counts as in a call from the line before it until the line after it. The lines
    // cannot tell a call that hangs from a line that was never written, hence the cautious
    // wording.
    const narration::state s = last_state(run.checked);
    std::vector<std::string> in_calls;
    if (s.main == activity::requesting || s.main == activity::releasing) {
        in_calls.push_back(std::string("main in its ") +
                           (s.main == activity::requesting ? "read request" : "release"));
    }
    if (s.writer == activity::requesting || s.writer == activity::releasing) {
        in_calls.push_back(std::string("the writer in its ") +
                           (s.writer == activity::requesting ? "write request" : "release"));
    }
    if (run.checked.lines.empty()) {
        details.emplace_back("no line came, and only --watch shows whether the program had even "
                             "started: its loader or a preloaded library can hold it before main");
    } else if (in_calls.empty()) {
        details.emplace_back("neither thread waits for the lock: the program itself went quiet");
    } else {
        // Main's entry, if any, was added first, so front() and back() name main and then the
        // writer when both are in a call.
        details.push_back("the lines show " + in_calls.front() +
                          (in_calls.size() > 1 ? " and " + in_calls.back() : "") +
                          ", and no more: only --watch shows which call does not return, and "
                          "whose fault that is");
    }
}

// A program that a signal stopped: who was in which call when it stopped.
void explain_stop(const run_record &run, std::vector<std::string> &details)
{
    if (run.watch == nullptr) {
        details.emplace_back("whose fault: not the program's, which stops itself nowhere: a "
                             "signal from outside (the environment's) or a library's; only "
                             "--watch shows the call each thread was in");
        return;
    }
    // A thread inside a lock call when the program stopped makes the library the likely source,
    // but a stop sent from outside could fall there too, so the wording leaves room for it.
    if (const std::optional<lock_call> c = latest_call_under_way(run)) {
        name_the_call(run, *c, " when the program stopped", details);
        details.emplace_back("whose fault: the thread library's, which stopped it inside its "
                             "call, unless the stop was sent from outside (the environment's)");
        return;
    }
    if (run.checked.lines.empty() && !run.watch->main_start_ns()) {
        const std::vector<std::string> before =
            before_its_first_line(run, "the stop", "stopped it");
        details.insert(details.end(), before.begin(), before.end());
        return;
    }
    details.emplace_back("whose fault: the environment's: neither thread was inside a lock call "
                         "when the program stopped, and the program stops itself nowhere, so the "
                         "stop came from outside");
}

verdict stall(const run_record &run)
{
    const std::optional<int> line = last_line(run.checked);
    std::string message =
        line ? "stall: no line for " + words::seconds(*run.quiet_ms) + " after this one"
             : "stall: no line in the first " + words::seconds(*run.quiet_ms) + " of the run";
    if (run.stop_signal) {
        message += ": the program is stopped, by " + words::signal_text(*run.stop_signal);
    }
    verdict v{break_kind::stall, line, message, thread_states(run)};
    if (run.main_held_until) {
        v.details.push_back("main: held back by the forced schedule until " + *run.main_held_until);
    }
    if (run.stop_signal) {
        explain_stop(run, v.details);
    } else if (*run.quiet_ms < run.sound_quiet_ms) {
        // A sound run is quiet that long: the stall shows no fault.
        v.details.push_back("the stall limit, " + std::to_string(std::lround(*run.quiet_ms)) +
                            " ms, is shorter than the writer's " +
                            std::to_string(std::lround(run.sound_quiet_ms)) +
                            " ms hold, in which a sound run writes no line");
        v.details.emplace_back("whose fault: the tool's, as it was set (--stall-limit)");
    } else if (run.watch != nullptr) {
        explain_watched_stall(run, v.details);
    } else {
        explain_stall_by_lines(run, v.details);
    }
    return v;
}

verdict crash(const run_record &run)
{
    const std::optional<int> line = last_line(run.checked);
    const std::string killed =
        "crash: the program was killed by " + words::signal_text(run.end.signal);
    verdict v{break_kind::crash, line,
              run.wrote_nothing ? killed + " before it wrote anything"
                                : killed + (line ? " after this line" : ""),
              run.wrote_nothing ? std::vector<std::string>{} : thread_states(run)};
    if (run.checked.fault && !run.wrote_nothing) {
        v.details.push_back(run.checked.fault->what);
    }
    if (!own_signal(run.end.signal)) {
        v.details.push_back(
            "whose fault: the environment's: " + words::signal_name(run.end.signal) +
            " comes from outside the program, which sends no signal");
        return v;
    }
    if (run.watch == nullptr) {
        return v;
    }
    if (const std::optional<lock_call> c = latest_call_under_way(run)) {
        name_the_call(run, *c, std::string(": ") + library_fault, v.details);
        return v;
    }
    if (run.checked.lines.empty() && !run.watch->main_start_ns()) {
        const std::vector<std::string> before = before_its_first_line(run, "its end", "ended it");
        v.details.insert(v.details.end(), before.begin(), before.end());
        return v;
    }
    v.details.emplace_back("neither thread was inside a lock call: whose fault: the program's, or "
                           "a library's outside the lock calls");
    return v;
}

// What an exit status of 2 means: the program's own word for lost output.
const char *const own_write_error = "the program exits with 2 when it could not write its "
                                    "narration, and says why on standard error";
const char *const lost_output_fault =
    "whose fault: not shown: the lock calls do not show what took the program's output";

// A program that exited by itself before it wrote a line.
verdict exit_before_first_line(const run_record &run)
{
    const bool write_error = run.end.exit_status == 2;
    verdict v{break_kind::exit_mismatch,
              std::nullopt,
              "the program " + end_text(run.end) + " and wrote nothing" +
                  (write_error ? ", its own write error: it lost its standard output" : ""),
              {}};
    if (write_error) {
        v.details.emplace_back(own_write_error);
    }
    if (run.watch == nullptr) {
        return v;
    }
    // An exit from within a lock call outweighs the status: the process did not return to the
    // program's code, so the library is blamed even if the status is 2.
    if (const std::optional<lock_call> c = latest_call_under_way(run)) {
        name_the_call(run, *c, std::string(" when the process ended: ") + library_fault, v.details);
        return v;
    }
    const std::vector<std::string> before = before_its_first_line(run, "its end", "ended it");
    v.details.insert(v.details.end(), before.begin(), before.end());
    // If main had not started, the helper above has already said whose fault it is, or that this
    // cannot be known. Only a started main leaves that open.
    if (run.watch->main_start_ns()) {
        v.details.emplace_back(write_error ? lost_output_fault : "whose fault: the program's");
    }
    return v;
}

// A program that exited by itself in the middle of its run, its narration
// cut short, with a status that is not a whole run's.
verdict exit_mid_run(const run_record &run)
{
    const std::optional<lock_call> c = latest_call_under_way(run);
    // Status 2 is read as the program's own write error just when no lock call was open, since a
    // process that ends inside such a call did not get there by the program's own exit.
    const bool write_error = !c && run.end.exit_status == 2;
    verdict v{break_kind::exit_mismatch, last_line(run.checked),
              "the program " + end_text(run.end) +
                  (c ? " inside " + call_text(*c) + ", which the watch saw enter and not return"
                   : write_error ? " after this line, its own write error: it lost its standard "
                                   "output"
                                 : " after this line, its narration cut short"),
              thread_states(run)};
    if (c) {
        // The message already names the call c, so this pair of details is added only when the
        // other thread's earlier call must be told too.
        if (inside(run, other(c->thread))) {
            name_the_call(run, *c, "", v.details);
        }
        v.details.push_back(std::string(library_fault) + ": the process ended inside its call");
        return v;
    }
    if (write_error) {
        v.details.emplace_back(own_write_error);
    }
    if (run.watch == nullptr) {
        v.details.emplace_back("only --watch shows the lock call it ended in, if any");
        return v;
    }
    v.details.emplace_back(write_error ? lost_output_fault
                                       : "neither thread was inside a lock call: whose fault: the "
                                         "program's, or a library's outside the lock calls");
    return v;
}

// Whether the writer asked for the lock: its request's line, or with the
// watch its request itself.
bool writer_asked(const run_record &run)
{
    const std::vector<narration::line> &lines = run.checked.lines;
    const bool by_its_line = std::any_of(lines.begin(), lines.end(), [](const narration::line &l) {
        return l.kind == narration::kind::writer_wrlock_call;
    });
    // A line is proof enough. Its absence is not proof of the opposite, as output may be lost, so
    // the watch's calls are searched as well.
    if (by_its_line || run.watch == nullptr) {
        return by_its_line;
    }
    const std::vector<lock_call> &calls = run.watch->calls();
    return std::any_of(calls.begin(), calls.end(), [](const lock_call &c) {
        return c.thread == thread_id::writer && c.call == call_kind::wrlock;
    });
}

// How long main went on after the writer's delay began, on the program's
// clock where the watch saw it (main's writer creation to its last call's
// return), else by the lines' arrival (the writer's start line to main's
// last line) where a stop of the tool did not move them.
std::optional<double> main_went_on_ms(const run_record &run)
{
    if (run.watch != nullptr) {
        std::optional<long long> created_ns;
        std::optional<long long> last_ns;
        for (const lock_call &c : run.watch->calls()) {
            if (c.thread != thread_id::main) {
                continue;
            }
            // A creation that failed starts no writer, so its return does not start the count.
            if (c.call == call_kind::create && c.result == 0 && c.return_ns) {
                created_ns = c.return_ns;
            }
            // Overwritten on each of main's finished calls, so that the last one in the list
            // remains.
            if (c.return_ns) {
                last_ns = c.return_ns;
            }
        }
        if (created_ns && last_ns) {
            return static_cast<double>(*last_ns - *created_ns) / 1e6;
        }
        // With a watch there is no falling back to arrival times: if its records lack either end
        // of the span, the span stays unknown and no silent writer is reported.
        return std::nullopt;
    }
    // A stop of the tool delays the arrival of lines, which would stretch the span and could make
    // a sound writer look silent.
    if (!run.checked.timed || !run.end.suspensions.empty()) {
        return std::nullopt;
    }
    std::optional<double> start_ms;
    for (const narration::line &l : run.checked.lines) {
        if (l.kind == narration::kind::writer_start) {
            start_ms = l.arrival_ms;
        }
    }
    const narration::line &last = run.checked.lines.back();
    // Main's exit line must close the narration, or the span would end at some earlier moment that
    // shows less than how long main went on.
    if (!start_ms || last.kind != narration::kind::main_exit) {
        return std::nullopt;
    }
    return *last.arrival_ms - *start_ms;
}

// A writer that started and never asked, though main looped on long past
// the end of its delay: nothing in the program keeps it from asking then.
std::optional<verdict> silent_writer(const run_record &run)
{
    if (!run.writer_delay_ms || writer_asked(run)) {
        return std::nullopt;
    }
    std::optional<int> start_line;
    for (const narration::line &l : run.checked.lines) {
        if (l.kind == narration::kind::writer_start) {
            start_line = l.number;
        }
    }
    const std::optional<double> went_on = main_went_on_ms(run);
    if (!start_line || !went_on || *went_on <= *run.writer_delay_ms + silent_writer_margin_ms) {
        return std::nullopt;
    }
    verdict v{break_kind::silent_writer, start_line,
              "silent writer: the writer never asked for the lock, though main went on " +
                  words::milliseconds(*went_on - *run.writer_delay_ms) + " past the end of its " +
                  std::to_string(std::lround(*run.writer_delay_ms)) + " ms delay",
              thread_states(run)};
    v.details.emplace_back(
        run.watch != nullptr
            ? "the watch saw the writer make no lock call at all, and main's calls go on past its "
              "delay, by the program's own clock"
            : "by the lines' arrival; only --watch shows it on the program's own clock");
    v.details.emplace_back("whose fault: not shown: the writer asks once its delay is over unless "
                           "its claim of the lock, a word of the program's next to the lock in "
                           "memory, says main has closed it (a library that writes past the lock "
                           "object overwrites it)");
    return v;
}

// A request granted in the end that waited long while no thread held the
// lock: neither a stall, since lines went on, nor a writer starved at the
// end, since it was granted.
std::optional<verdict> late_grant(const run_record &run)
{
    const double limit_ms = late_grant_holds * run.sound_quiet_ms;
    if (run.watch == nullptr || limit_ms <= 0) {
        return std::nullopt;
    }
    const std::optional<narration::free_wait> wait =
        narration::longest_wait_on_a_free_lock(*run.watch);
    if (!wait || wait->free_ms <= limit_ms) {
        return std::nullopt;
    }
    const lock_call &request = run.watch->calls()[wait->call];
    const std::optional<int> line = narration::line_of_call(run.checked, request);
    const std::string what =
        request.thread == thread_id::main
            ? "main waited " + words::seconds(wait->waited_ms) +
                  " for its read lock of iteration " + std::to_string(request.index)
            : std::string(narration::thread_name(request.thread)) + " waited " +
                  words::seconds(wait->waited_ms) + " for its write lock";
    verdict v{break_kind::late_grant, line ? line : last_line(run.checked),
              "late grant: " + what + ", " + words::seconds(wait->free_ms) +
                  " of it while no thread held the lock",
              thread_states(run, line)};
    v.details.push_back("a sound lock grants a waiting request within milliseconds of the release "
                        "before it; this wait on a free lock is more than " +
                        std::to_string(std::lround(late_grant_holds)) + " times the writer's " +
                        std::to_string(std::lround(run.sound_quiet_ms)) +
                        " ms hold: a lost wake-up that a time-out covers up, or a lock that looks "
                        "again only now and then");
    v.details.emplace_back(library_fault);
    return v;
}

// A break of a run whose lock object the schedule filled before the init:
// the same lock passed with its object zero-filled, as the program's static
// storage leaves it, so what broke is what the init left unset.
verdict init_left_unset(const verdict &broke)
{
    char fill[8];
    std::snprintf(fill, sizeof fill, "0x%02x", static_cast<unsigned>(RWLOCK_PROBE_FILL_BYTE));
    verdict v{break_kind::unset_init,
              broke.line,
              "unset init: init leaves the lock unset: with its object filled with " +
                  std::string(fill) +
                  " bytes before pthread_rwlock_init(), the lock broke: " + broke.message,
              {}};
    for (const std::string &d : broke.details) {
        if (d.rfind("whose fault", 0) != 0) {
            v.details.push_back(d);
        }
    }
    v.details.emplace_back("pthread_rwlock_init() must set every field the lock reads; this lock "
                           "reads what its object held before, which the program's zero-filled "
                           "static storage hides");
    v.details.emplace_back(library_fault);
    return v;
}

// A call main makes before its first line.
bool before_the_lines(const lock_call &c)
{
    return c.thread == thread_id::main &&
           (c.call == call_kind::init || c.call == call_kind::create);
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
    const bool before_first_line = call && before_the_lines(*call);
    if (before_first_line) {
        where += ", before the program's first line";
    } else if (call && !line) {
        line = last_line(run.checked);
        where += ", after this line";
    }
    verdict v;
    switch (f.kind) {
    case watch_finding::failed_call:
        if (call->call == call_kind::destroy) {
            v = {break_kind::failed_destroy,
                 line,
                 "failed destroy: " + f.what +
                     (run.watch->holds(thread_id::main) || run.watch->holds(thread_id::writer)
                          ? ""
                          : ", though by its own grants no thread held the lock"),
                 {library_fault}};
            break;
        }
        v = {break_kind::failed_call,
             line,
             "failed call: " + f.what + where,
             {"the program checks no result and goes on as if the call had succeeded: the "
              "lines after " +
                  std::string(before_first_line ? "it" : "this one") + " are not to be believed",
              library_fault}};
        if (call->result.value_or(0) < 0) {
            v.details.insert(v.details.begin(),
                             "a lock call returns 0 or a positive error number; a negative result "
                             "is no error number at all (a raw system call's -errno, or the -1 "
                             "of a call that sets errno)");
        }
        break;
    case watch_finding::broken_exclusion: {
        const thread_id t = call->thread;
        const std::string request =
            t == thread_id::main ? "main's read request of iteration " + std::to_string(call->index)
                                 : "the writer's write request";
        v = {break_kind::broken_exclusion,
             line,
             "broken exclusion: " + f.what,
             {"the lock's grants, as the watch saw them return, overlap: " + request +
                  " came while " + std::string(narration::thread_name(other(t))) +
                  "'s was under way or granted, and was granted too",
              library_fault}};
        break;
    }
    case watch_finding::program_misuse:
        v = {break_kind::program_misuse,
             line ? line : last_line(run.checked),
             "program misuse: " + f.what,
             {"whose fault: the program's"}};
        break;
    case watch_finding::unreadable:
        return {break_kind::none, std::nullopt, "", {}};
    }
    const std::vector<std::string> states = thread_states(run, v.line, before_first_line);
    v.details.insert(v.details.begin(), states.begin(), states.end());
    return v;
}

} // namespace

std::string end_text(const program_end &end)
{
    return end.signal != 0 ? "was killed by " + words::signal_text(end.signal)
                           : "exited with status " + std::to_string(end.exit_status);
}

namespace
{

// The diagnostic as it is shown: its line first, when it has one, and that
// line's text, when it came.
verdict shown_with_its_line(verdict v, const narration::result &checked)
{
    if (!v.line) {
        return v;
    }
    v.message = narration::at_line(*v.line, v.message);
    const auto index = static_cast<std::size_t>(*v.line - 1);
    if (*v.line >= 1 && index < checked.lines.size()) {
        v.text = narration::text_of(checked.lines[index]);
    } else if (checked.fault && checked.fault->line == *v.line) {
        v.text = checked.fault->text;
    }
    return v;
}

verdict narration_fault(const narration::result &checked)
{
    // Needs a fault to be present. The states are those after the last line that was accepted;
    // judged() replaces these details with ones that include the watch's view.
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
            return v;
        }
    }
    if (run.quiet_ms) {
        return stall(run);
    }
    if (run.end.signal != 0 && !run.end.stopped) {
        return crash(run);
    }
    if (run.wrote_nothing) {
        return exit_before_first_line(run);
    }
    const int expected = narration::exit_status_of(run.checked);
    const bool ended_by_itself = run.end_known && !run.end.stopped && run.end.signal == 0;
    if (run.checked.fault && run.checked.fault->cut_short && ended_by_itself &&
        run.end.exit_status != expected) {
        return exit_mid_run(run);
    }
    if (run.checked.fault) {
        verdict v = narration_fault(run.checked);
        v.details = thread_states(run, v.line);
        const bool call_open = run.watch != nullptr && (run.watch->inside(thread_id::main) ||
                                                        run.watch->inside(thread_id::writer));
        if (!run.end_known && call_open) {
            v.details.emplace_back("a capture does not show whether the program crashed or stalled "
                                   "there: a run of it does (rwlock_report --run)");
        }
        return v;
    }
    if (run.end_known && (run.end.signal != 0 || run.end.exit_status != expected)) {
        return {break_kind::exit_mismatch,
                std::nullopt,
                "the program " + end_text(run.end) +
                    " after this narration; a run that writes it exits with " +
                    std::to_string(expected),
                {}};
    }
    if (std::optional<verdict> late = late_grant(run)) {
        return *late;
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
    if (std::optional<verdict> silent = silent_writer(run)) {
        return *silent;
    }
    return {};
}

} // namespace

verdict judge_narration(const narration::result &checked)
{
    return checked.fault ? shown_with_its_line(narration_fault(checked), checked) : verdict{};
}

verdict judge_run(const run_record &run)
{
    const verdict v = judged(run);
    const bool init_broke =
        run.lock_filled && v.kind != break_kind::none && v.kind != break_kind::program_misuse;
    return shown_with_its_line(init_broke ? init_left_unset(v) : v, run.checked);
}

} // namespace report
