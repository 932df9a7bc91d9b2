// The narration that rwlock_exercise writes, as data, and the rules a run of
// the program keeps. The report tool, the test bench and the fuzzer all read
// narrations through this one parser, so each rule lives here and only here.
#pragma once

#include "printable.hpp"
#include "program_contract.h"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace narration
{

// main's iterations, numbered 0 to last_iteration.
constexpr int iterations = RWLOCK_PROGRAM_ITERATIONS;
constexpr int last_iteration = iterations - 1;

// One kind per text the program can write.
enum class kind {
    create_failed,
    main_rdlock_call,
    main_rdlock_done,
    main_unlock_call,
    main_unlock_done,
    main_exit,
    writer_start,
    writer_wrlock_call,
    writer_wrlock_done,
    writer_unlock_call,
    writer_unlock_done,
};

// Who writes a kind of line.
enum class writer_of { failure, main, writer };

struct kind_traits {
    narration::kind kind;
    std::string_view text;  // exact, with "%d" where main's iteration number goes
    std::string_view label; // short, for a timeline's lane
    std::string_view name;  // stable, for the report's JSON
    writer_of thread;
    bool per_iteration; // one of main's four lines of each iteration
};

// Every kind, in the enumeration's order; within each thread, in the order
// that thread writes them.
constexpr std::array<kind_traits, 11> kinds{{
    {kind::create_failed, RWLOCK_TEXT_CREATE_FAILED, RWLOCK_TEXT_CREATE_FAILED, "create_failed",
     writer_of::failure, false},
    {kind::main_rdlock_call, RWLOCK_TEXT_MAIN_RDLOCK_CALL, "call rdlock", "main_rdlock_call",
     writer_of::main, true},
    {kind::main_rdlock_done, RWLOCK_TEXT_MAIN_RDLOCK_DONE, "rdlock done", "main_rdlock_done",
     writer_of::main, true},
    {kind::main_unlock_call, RWLOCK_TEXT_MAIN_UNLOCK_CALL, "call unlock", "main_unlock_call",
     writer_of::main, true},
    {kind::main_unlock_done, RWLOCK_TEXT_MAIN_UNLOCK_DONE, "unlock done", "main_unlock_done",
     writer_of::main, true},
    {kind::main_exit, RWLOCK_TEXT_MAIN_EXIT, "Exit", "main_exit", writer_of::main, false},
    {kind::writer_start, RWLOCK_TEXT_WRITER_START, "start, wait...", "writer_start",
     writer_of::writer, false},
    {kind::writer_wrlock_call, RWLOCK_TEXT_WRITER_WRLOCK_CALL, "call wrlock", "writer_wrlock_call",
     writer_of::writer, false},
    {kind::writer_wrlock_done, RWLOCK_TEXT_WRITER_WRLOCK_DONE, "wrlock done", "writer_wrlock_done",
     writer_of::writer, false},
    {kind::writer_unlock_call, RWLOCK_TEXT_WRITER_UNLOCK_CALL, "call unlock", "writer_unlock_call",
     writer_of::writer, false},
    {kind::writer_unlock_done, RWLOCK_TEXT_WRITER_UNLOCK_DONE, "unlock done, exit thread",
     "writer_unlock_done", writer_of::writer, false},
}};

constexpr bool kinds_in_enumeration_order()
{
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i].kind != static_cast<kind>(i)) {
            return false;
        }
    }
    return true;
}
static_assert(kinds_in_enumeration_order(), "kinds[k] must describe kind k");

constexpr const kind_traits &traits(kind k)
{
    return kinds[static_cast<std::size_t>(k)];
}

// The exact text of a kind, with "%d" where the iteration goes.
constexpr std::string_view text_of(kind k)
{
    return traits(k).text;
}

// Whether the writer thread writes this kind of line.
constexpr bool is_writer(kind k)
{
    return traits(k).thread == writer_of::writer;
}

namespace detail
{
constexpr bool written_by_writer(const kind_traits &t)
{
    return t.thread == writer_of::writer;
}
constexpr bool written_per_iteration(const kind_traits &t)
{
    return t.per_iteration;
}

template <bool (*Pick)(const kind_traits &)> constexpr std::size_t count_of()
{
    std::size_t n = 0;
    for (const kind_traits &t : kinds) {
        n += Pick(t) ? 1 : 0;
    }
    return n;
}

// The kinds that Pick chooses, in the table's order.
template <bool (*Pick)(const kind_traits &)> constexpr std::array<kind, count_of<Pick>()> kinds_of()
{
    std::array<kind, count_of<Pick>()> chosen{};
    std::size_t n = 0;
    for (const kind_traits &t : kinds) {
        if (Pick(t)) {
            chosen[n++] = t.kind;
        }
    }
    return chosen;
}

constexpr std::size_t longest_text()
{
    std::size_t longest = 0;
    for (const kind_traits &t : kinds) {
        longest = t.text.size() > longest ? t.text.size() : longest;
    }
    return longest;
}
} // namespace detail

// The writer's lines, and main's lines of one iteration, each in the order written.
constexpr auto writer_sequence = detail::kinds_of<detail::written_by_writer>();
constexpr auto iteration_sequence = detail::kinds_of<detail::written_per_iteration>();

// No line of a run is longer than this, its line end left out: "%d" stands
// for at most two digits.
static_assert(last_iteration < 100, "iteration numbers have at most two digits");
constexpr std::size_t longest_line = detail::longest_text();

// A whole run has main's four lines per iteration, main's exit line and at most
// the writer's five lines.
constexpr std::size_t most_lines =
    iteration_sequence.size() * iterations + 1 + writer_sequence.size();

struct line {
    int number; // counted from 1
    narration::kind kind;
    int iteration;                    // main's iteration lines only; -1 elsewhere
    std::optional<double> arrival_ms; // when the line arrived, if the run was timed
};

// The exact text of a line, its iteration number in place.
std::string text_of(const line &l);

struct fault {
    int line;         // the first line that no run of the program can have written
    std::string what; // what is wrong there, in a few words
    // The narration only ends too soon: every line before kept the rules.
    bool cut_short = false;
    // That line as it came, made printable; none when no such line came.
    std::optional<std::string> text = std::nullopt;
};

// "line N: what": how every message names its line.
std::string at_line(int line, const std::string &what);

// "line N: what" for a fault.
std::string describe(const fault &f);

// What a thread is doing after a line of the narration.
enum class activity {
    absent,     // has written no line yet
    sleeping,   // the writer, from its start line to its request line (its delay)
    requesting, // from a lock call's line to that call's "- done" line
    holding,    // from a lock's "- done" line to the line that calls its release
    releasing,  // from the release's call line to its "- done" line
    idle,       // main, after an unlock-done line and before its next request line
    ended,      // after the thread's last line (main's exit line, the writer's last line, or
                // "pthread_create() failed")
};

// "absent", "sleeping", "requesting", "holding", "releasing", "idle", "ended":
// stable words, which the report's JSON carries.
std::string_view activity_text(activity a);

// Both threads' state after one line, and the facts that line adds.
struct state {
    activity main = activity::absent;
    activity writer = activity::absent;
    int main_iteration = -1; // the iteration of main's latest iteration line; -1 before any
    int main_since = 0;      // the line number at which main's activity began; 0 if none
    int writer_since = 0;    // likewise for the writer
    bool granted_while_writer_waits = false; // this line is main's rdlock-done while the
                                             // writer is requesting
    bool waited_behind_writer = false; // this line is main's rdlock-done of a request that had
                                       // to wait out a write hold
};

struct result {
    std::vector<line> lines;               // the lines read up to the first fault
    std::vector<state> states;             // both threads' state after each of them
    std::optional<narration::fault> fault; // empty when the narration keeps every rule
    bool timed = false;                    // every line has its arrival time
};

// Checks a narration as it arrives, in pieces of any size, keeping no more
// than one line's bytes of it: a run writes at most most_lines lines, each no longer
// than longest_line, and the first fault ends the check. Line ends are LF or
// CR LF.
class stream_checker
{
  public:
    stream_checker();
    ~stream_checker();
    stream_checker(const stream_checker &) = delete;
    stream_checker &operator=(const stream_checker &) = delete;

    // Reads the next bytes; each line they complete arrived at arrival_ms,
    // when known. Returns false once the narration is broken: feed no more.
    bool feed(std::string_view bytes, std::optional<double> arrival_ms = std::nullopt);

    // The end of the narration: checks its last line and that it is whole.
    const result &finish(std::optional<double> arrival_ms = std::nullopt);

    // The lines read so far, each checked.
    const result &read_so_far() const;

  private:
    struct state;
    std::unique_ptr<state> state_;
};

// Reads a whole narration and checks it.
result check(std::string_view text);

// Follows both threads line by line. Every view of a run reads its states,
// so that who holds and who waits is worked out here only.
class run_model
{
  public:
    // The state after l (l already read and in order).
    const state &take(const line &l);
    const state &current() const { return current_; }

  private:
    state current_;
    // main's pending request was made while the writer held the lock, or the
    // writer was granted it while the request was pending.
    bool request_overlaps_write_hold_ = false;
};

// The line main writes next after state s (its iteration in place), or none
// once main has ended. The first line may also be "pthread_create() failed".
std::optional<line> next_main_line(const state &s);

// The line the writer writes next after state s, or none once it has ended.
std::optional<kind> next_writer_kind(const state &s);

// Each checked line's state, in order, as the check's one pass over the
// lines made them.
const std::vector<state> &states_of(const result &checked);

// The time from one line's arrival to another's, when both were timed: every
// duration a view shows comes from here.
std::optional<double> ms_between(const line &from, const line &to);

// A thread's state in words, for diagnostics, e.g.
//   "main: requesting its read lock in iteration 48 (since line 199)"
//   "writer: asleep before its request (since line 3)"
//   "main: between iterations, after iteration 47 (since line 197)"
//   "writer: has not started", "main: ended (line 406)"
std::string describe_main(const state &s);
std::string describe_writer(const state &s);

// Whether either thread holds the lock, as far as the lines show: holding, or
// releasing (its release may not have happened yet).
bool lock_may_be_held(const state &s);

// Whether this thread's activity is one in which it may hold the lock.
constexpr bool may_hold(activity a)
{
    return a == activity::holding || a == activity::releasing;
}

// The exit status that a run writing this narration ends with: 1 after the
// failure line alone, 0 after a complete run.
int exit_status_of(const result &checked);

// What a run shows of the lock's policy between the writer, waiting while main
// holds its read lock, and main's read request of the next iteration.
enum class policy {
    writer_served_first, // the writer's grant came before main's next read grant
    reader_served_first, // main's next read grant came while the writer waited
    writer_not_served,   // the writer still waited when main's loop ended
    not_shown,           // the writer did not ask while main held its read lock
    // By the lines alone, main's next read grant came after the writer's
    // request line: a line comes before its call, so whether the writer had
    // asked by then, and waited, they do not show.
    reader_after_request_line,
};

// What a narration shows of the run, from the lines the check read.
struct summary {
    bool create_failed = false; // the narration is the failure line alone
    bool writer_started = false;
    bool writer_asked = false;
    bool writer_granted = false;
    bool writer_released = false;
    int asked_in = -1; // main's iteration when the writer asked; -1 if none had begun
    activity main_when_asked = activity::absent; // what main was doing when the writer asked
    int reads_waited_behind_writer = 0;          // lines with waited_behind_writer
    int reads_granted_while_writer_waited = 0;   // lines with granted_while_writer_waits
    narration::policy policy = policy::not_shown;
    // From the arrival times, when the run was timed.
    std::optional<double> loop_ms;        // main's first line to its exit line
    std::optional<double> writer_wait_ms; // wrlock-call to wrlock-done
    std::optional<double> writer_hold_ms; // wrlock-done to unlock-call
    // The policy, where the writer asked, the counts and the times come from
    // the lock calls themselves as the watch saw them (take_from_watch), not
    // from the lines and their arrival.
    bool from_watch = false;
};

// Sums up a checked narration.
summary summarize(const result &checked);

// Of the writer's grant and main's read grant of the iteration after the one
// the writer asked in: the one that came first, if either came. By the lines
// alone, main's grant is only known to have come after the writer's request
// line (main_after_request_line): a line comes before its call.
enum class first_grant { neither, writer, main, main_after_request_line };

// The policy, from the order of the grants, however it was seen (the lines,
// or the lock calls as the watch saw them): shown only where the writer asked
// while main held its read lock, with an iteration of main's still to come;
// a writer overtaken by main's next read that still waited at the end of
// main's loop (waited_past_loop) was not served while main looped.
policy policy_of(activity main_when_asked, int asked_in, first_grant first, bool waited_past_loop);

// What a run that broke shows of the policy, whatever its lines seem to say.
constexpr std::string_view unjudged_policy_text = "not judged, the run broke";

// The policy's words for a narration: policy_text of the summary's when the
// policy is judged, unjudged_policy_text when the run broke.
std::string_view policy_words(const summary &s, bool judged);

// The summary as a few plain lines. One of them is "policy: " and
// policy_text, or unjudged_policy_text when the policy is not to be judged.
std::vector<std::string> summary_lines(const summary &s, std::size_t line_count,
                                       bool policy_judged = true);

// "writer served first", "reader served while the writer waited", "writer not
// served while main looped", "not shown", "reader served after the writer's
// request line": stable words, which scripts count.
std::string_view policy_text(policy p);

} // namespace narration
