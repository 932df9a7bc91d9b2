// What the watch library says of a run: every read-write lock call, in the
// order the calls happened, with what each returned, and what the watch
// concludes from them. The words it reads are those of
// preload/watch_protocol.h; the rules it holds the calls to live here.
#pragma once

#include "narration.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace narration
{

enum class call_kind { init, create, rdlock, wrlock, unlock, destroy };
enum class thread_id { main, writer, other };

// "pthread_rwlock_rdlock()", "pthread_create()", ...
std::string_view call_name(call_kind c);
// "main", "the writer", "another thread"
std::string_view thread_name(thread_id t);

struct lock_call {
    thread_id thread = thread_id::main;
    call_kind call = call_kind::init;
    int index = 0; // this thread's earlier calls of this kind
    long long enter_ns = 0;
    std::optional<long long> return_ns;
    std::optional<int> result; // its errno, once it has returned
    std::string error;         // the error's name, where the record gives it
};

// The first thing the calls show to be wrong.
struct watch_finding {
    enum finding_kind {
        failed_call,      // a call returned an error
        broken_exclusion, // a grant while the other thread held the lock
        program_misuse,   // the watch ended the run for the program's misuse
        unreadable,       // the records are not the watch's
    } kind = failed_call;
    // Index into calls(): the call it is about; of two grants held at once,
    // the request made later.
    std::optional<std::size_t> call;
    std::string what;
    std::size_t record_line = 0; // the line of the records it came at, from 1
};

class watch_log
{
  public:
    // Takes the next bytes of the watch's records.
    void feed(std::string_view bytes);

    bool greeted() const { return greeted_; }
    // When main was about to run, its loader and every constructor done; empty
    // while it has not got there (or the watch is not in the process).
    std::optional<long long> main_start_ns() const { return main_start_ns_; }
    const std::vector<lock_call> &calls() const { return calls_; }
    const std::optional<watch_finding> &finding() const { return finding_; }

    // At main's end, whether the writer that still waited was granted while
    // the end was held back, and how long the end was held back at most;
    // empty when it did not wait.
    std::optional<bool> exit_hold_granted() const { return exit_hold_granted_; }
    std::optional<double> exit_hold_ms() const { return exit_hold_ms_; }

    // The call ("usleep()", "pthread_create()") that the watch saw before
    // any lock call, when it did: the watch does not see the program's lock,
    // judged nothing, and its records say nothing of the run.
    const std::optional<std::string> &blind() const { return blind_; }

    // The call a thread is in: entered and not returned.
    std::optional<std::size_t> inside(thread_id t) const;
    // Whether a thread holds the lock after the last record, by its grants.
    bool holds(thread_id t) const;
    // Since main's last release and until the writer's grant, when both happened.
    std::optional<double> writer_grant_after_main_release_ms() const;

  private:
    void take(std::string_view record);
    void take_call(const std::vector<std::string_view> &words, long long ns, thread_id thread);
    void found(watch_finding::finding_kind kind, std::optional<std::size_t> call, std::string what);
    // Of a grant and the other thread's grant it overlaps, the request made later.
    std::size_t later_request(std::size_t grant) const;

    std::string pending_;
    std::size_t records_begun_ = 0; // the line of the record being read
    bool greeted_ = false;
    std::optional<long long> main_start_ns_;
    std::vector<lock_call> calls_;
    std::optional<watch_finding> finding_;
    std::optional<bool> exit_hold_granted_;
    std::optional<double> exit_hold_ms_;
    std::optional<std::string> blind_;
    bool main_holds_ = false;
    bool writer_holds_ = false;
};

// The longest that a granted request waited while no thread held the lock:
// the longest stretch of its wait, from its entry to its grant, that no
// hold of another thread covers. A hold lasts from its grant to the return
// of its release, since a thread inside its release may still hold; one
// without a release that returned lasts to the end of the records. Empty
// when no request was granted after a wait.
struct free_wait {
    std::size_t call = 0; // index into calls(): the request
    double waited_ms = 0; // its whole wait, entry to grant
    double free_ms = 0;   // its longest stretch with the lock free
};
std::optional<free_wait> longest_wait_on_a_free_lock(const watch_log &watch);

// What the lock calls show, taken over a summary of the lines: the lines
// come before or after each call, so a release can fall between the writer's
// request line and its call reaching the lock, and their arrival times are
// the reader's clock, not the program's. From the calls, the policy is judged
// by which grant came first, the writer's request is placed by main's calls
// around it, how far the writer got is what its calls returned (its lines
// after main's last one never come), and the times are the program's own
// (CLOCK_MONOTONIC):
//   main's loop          its first read request to the return of its last release
//   the writer's wait    its request to its grant
//   the writer's hold    its grant to its release
void take_from_watch(summary &s, const watch_log &watch);

// The narration line of a call: the line its thread wrote before it; empty
// for a call made before the first line, or one whose line was not read.
std::optional<int> line_of_call(const result &checked, const lock_call &call);

// For each line, on the watch's clock (CLOCK_MONOTONIC, in ns): when the
// lock request or release it announces was entered (a call line), or when
// the one it reports returned (a "- done" line); empty for the other lines
// and where the watch saw no such call.
std::vector<std::optional<long long>> call_times(const result &checked, const watch_log &watch);

// "EAGAIN (Resource temporarily unavailable)"; with the name the record
// gave, the error of that name, whatever its number on the program's system.
std::string error_name(int error, const std::string &name = "");

} // namespace narration
