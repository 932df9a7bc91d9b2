// The narration that rwlock_exercise writes, as data, and the rules a run of
// the program keeps. The report tool and the test bench both read narrations
// through this one parser, so the rules live in one place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace narration
{

// main's iterations, numbered 0 to last_iteration.
constexpr int iterations = 100;
constexpr int last_iteration = iterations - 1;

// One kind per text the program can write.
enum class kind {
    create_failed,      // pthread_create() failed
    main_rdlock_call,   // [main] Iteration: N, call pthread_rwlock_rdlock()
    main_rdlock_done,   // [main] Iteration: N, pthread_rwlock_rdlock() - done
    main_unlock_call,   // [main] Iteration: N, call pthread_rwlock_unlock()
    main_unlock_done,   // [main] Iteration: N, pthread_rwlock_unlock() - done
    main_exit,          // [main] Exit
    writer_start,       // [Thread] start, wait...
    writer_wrlock_call, // [Thread] call pthread_rwlock_wrlock()
    writer_wrlock_done, // [Thread] pthread_rwlock_wrlock() - done
    writer_unlock_call, // [Thread] call pthread_rwlock_unlock()
    writer_unlock_done, // [Thread] pthread_rwlock_unlock() - done, exit thread
};

struct line {
    int number; // counted from 1
    narration::kind kind;
    int iteration; // main's iteration lines only; -1 elsewhere
};

struct fault {
    int line;         // the first line that no run of the program can have written
    std::string what; // what is wrong there, in a few words
};

struct result {
    std::vector<line> lines;               // the lines read up to the first fault
    std::optional<narration::fault> fault; // empty when the narration keeps every rule
};

// Reads a whole narration (LF or CR LF line ends) and checks it.
result check(std::string_view text);

// The exact text of a kind, with "%d" where the iteration goes.
std::string_view text_of(kind k);

// Whether the writer thread writes this kind of line.
bool is_writer(kind k);

// The exact text of a line, its iteration number in place.
std::string text_of(const line &l);

// "line N: what" for a fault.
std::string describe(const fault &f);

// What a run shows of the lock's policy between the writer, waiting while main
// holds its read lock, and main's read request of the next iteration.
enum class policy {
    writer_served_first, // the writer's grant came before main's next read grant
    reader_served_first, // main's next read grant came while the writer waited
    not_shown,           // the writer did not ask while main held its read lock
};

// What main was doing when the writer asked for the lock.
enum class main_activity {
    not_started, // main had written no line yet
    requesting,  // between its rdlock-call and rdlock-done lines
    holding,     // between its rdlock-done and unlock-call lines
    releasing,   // between its unlock-call and unlock-done lines
    between,     // after an unlock-done line, before the next request
    finished,    // after "[main] Exit"
};

// What a narration shows of the run, from the lines the check read.
struct summary {
    bool create_failed = false; // the narration is the failure line alone
    bool writer_started = false;
    bool writer_asked = false;
    bool writer_granted = false;
    bool writer_released = false;
    int asked_in = -1; // main's iteration when the writer asked; -1 if none had begun
    main_activity main_when_asked = main_activity::not_started;
    int reads_waited_behind_writer = 0; // requests pending across the write hold
    int reads_granted_while_writer_waited = 0;
    narration::policy policy = policy::not_shown;
    // From the arrival times, when they are known.
    std::optional<double> loop_ms;        // main's first line to "[main] Exit"
    std::optional<double> writer_wait_ms; // wrlock-call to wrlock-done
    std::optional<double> writer_hold_ms; // wrlock-done to unlock-call
};

// Sums up a checked narration; arrival_ms, when not empty, holds each line's
// arrival time in milliseconds, one per line of checked.lines.
summary summarize(const result &checked, const std::vector<double> &arrival_ms = {});

// The summary as a few plain lines. One of them is "policy: " and policy_text.
std::vector<std::string> summary_lines(const summary &s, std::size_t line_count);

// "writer served first", "reader served while the writer waited", "not shown":
// stable words, which scripts count.
std::string_view policy_text(policy p);

} // namespace narration
