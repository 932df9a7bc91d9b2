/*
 * Reads the watch's records into a list of lock calls and sets those calls against the narration.
 * feed cuts the bytes into records, take deals with each by its kind, and take_call opens a call
 * at its entry and closes it at its return, keeping track of who holds the lock. The first fault
 * met is kept as the finding. The functions after the class work on the finished list: they look
 * for waits on a free lock, match calls to lines, and let take_from_watch replace a summary's
 * policy, counts and times. Calls stand in the order of their entry records, which much of this
 * relies on.
 */
#include "watch_log.hpp"

#include "watch_protocol.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace narration
{
namespace
{

// A run makes about 400 lock calls; a watch that reports many more than
// that is not watching this program, and its records are not kept.
constexpr std::size_t most_calls = 4 * most_lines;
constexpr std::size_t longest_record = RWLOCK_WATCH_LONGEST_RECORD;

// Ties a call to the word that stands for it in a record and to the name shown to the user.
struct call_word {
    call_kind call;
    std::string_view word;
    std::string_view name;
};

// The rows must stay in the order of call_kind's values: call_name uses the value as an index into
// this table.
constexpr std::array<call_word, 6> call_words{{
    {call_kind::init, RWLOCK_WATCH_CALL_INIT, "pthread_rwlock_init()"},
    {call_kind::create, RWLOCK_WATCH_CALL_CREATE, "pthread_create()"},
    {call_kind::rdlock, RWLOCK_WATCH_CALL_RDLOCK, "pthread_rwlock_rdlock()"},
    {call_kind::wrlock, RWLOCK_WATCH_CALL_WRLOCK, "pthread_rwlock_wrlock()"},
    {call_kind::unlock, RWLOCK_WATCH_CALL_UNLOCK, "pthread_rwlock_unlock()"},
    {call_kind::destroy, RWLOCK_WATCH_CALL_DESTROY, "pthread_rwlock_destroy()"},
}};

// Splits at each single space, so two spaces in a row give an empty word between them, while one
// space at the end adds nothing. The words are views into text and last only as long as it does.
std::vector<std::string_view> words_of(std::string_view text)
{
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        words.push_back(text.substr(0, space));
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    return words;
}

// Takes digits only: an empty word, a sign or a stray letter gives nothing, which is how the
// callers tell a malformed record.
std::optional<long long> number_of(std::string_view word)
{
    if (word.empty() || word.size() > 19 ||
        word.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    long long value = 0;
    for (const char c : word) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// A call's result: any int, a negative one too.
std::optional<long long> result_of(std::string_view word)
{
    const bool negative = !word.empty() && word.front() == '-';
    const std::optional<long long> magnitude = number_of(negative ? word.substr(1) : word);
    // The negative range reaches one further than the positive: -2147483648 is taken, 2147483648
    // is not. INT_MIN is widened before it is negated, because its negation does not fit in an
    // int. A lone minus leaves an empty word, which number_of refuses.
    if (!magnitude || *magnitude > (negative ? -static_cast<long long>(INT_MIN) : INT_MAX)) {
        return std::nullopt;
    }
    return negative ? -*magnitude : *magnitude;
}

// What a blind record's call word names: a lock call's, a thread call's or
// a sleep's.
std::string_view blind_call_name(std::string_view word)
{
    for (const call_word &w : call_words) {
        if (word == w.word) {
            return w.name;
        }
    }
    return word == RWLOCK_WATCH_CALL_JOIN     ? "pthread_join()"
           : word == RWLOCK_WATCH_CALL_DETACH ? "pthread_detach()"
           : word == RWLOCK_WATCH_CALL_SLEEP  ? "usleep()"
                                              : "a call it does not name";
}

} // namespace

std::string_view call_name(call_kind c)
{
    return call_words[static_cast<std::size_t>(c)].name;
}

std::string_view thread_name(thread_id t)
{
    switch (t) {
    case thread_id::main:
        return "main";
    case thread_id::writer:
        return "the writer";
    case thread_id::other:
        return "another thread";
    }
    return "";
}

// Error numbers differ between systems, so the name, where the record has one, is trusted over the
// number. A Windows program's EDEADLK comes as 36, which on Linux is ENAMETOOLONG; the search by
// name finds Linux's own 35 and describes that.
std::string error_name(int error, const std::string &name)
{
    if (!name.empty()) {
        // This system's number of that name, which says it in its own words.
        for (int local = 1; local < 256; ++local) {
            const char *local_name = strerrorname_np(local);
            // strerrorname_np gives null for a number with no name, so the gaps in the range have
            // to be skipped.
            if (local_name != nullptr && name == local_name) {
                return error_name(local);
            }
        }
        // This system has no such name, so both the name and the foreign number are given as they
        // came, without an explanation in local words.
        return name + " (error " + std::to_string(error) + " of the program's system)";
    }
    const char *known = strerrorname_np(error);
    return (known != nullptr ? std::string(known) : "error " + std::to_string(error)) + " (" +
           std::strerror(error) + ")";
}

// The bytes may be cut anywhere: an unfinished record waits in pending_ for the next call. Once
// the kept finding is an unreadable log, further bytes are dropped; other findings let the reading
// go on, so the list of calls still grows.
void watch_log::feed(std::string_view bytes)
{
    while (!bytes.empty() && (!finding_ || finding_->kind != watch_finding::unreadable)) {
        const std::size_t newline = bytes.find('\n');
        if (pending_.empty()) {
            ++records_begun_; // the bytes begin a record
        }
        pending_.append(bytes.substr(0, newline));
        // Checked before the newline is acted on, so a record that never ends is noticed too.
        if (pending_.size() > longest_record) {
            found(watch_finding::unreadable, std::nullopt, "a record longer than the watch writes");
            return;
        }
        if (newline == std::string_view::npos) {
            return;
        }
        // take works with views into pending_, so it must be done, with whatever it keeps copied,
        // before the clear.
        take(pending_);
        pending_.clear();
        bytes.remove_prefix(newline + 1);
    }
}

// Only the first finding is kept, with the count of records begun by then, which tells where in
// the log it arose.
void watch_log::found(watch_finding::finding_kind kind, std::optional<std::size_t> call,
                      std::string what)
{
    if (!finding_) {
        finding_ = watch_finding{kind, call, std::move(what), records_begun_};
    }
}

// The order of the tests matters: a start record may come before the greeting, the greeting before
// all else, and the thread must be known before a record is read by its phase. What no test claims
// goes to take_call, which refuses it if it is no lock call.
void watch_log::take(std::string_view record)
{
    // Records copied through a text file on another system may end in CR LF.
    if (!record.empty() && record.back() == '\r') {
        record.remove_suffix(1);
    }
    if (blind_) {
        return; // what follows is not this program's lock, or not the program's
    }
    const std::vector<std::string_view> words = words_of(record);
    // Left empty for a blank record or one without a leading time. The greeting is compared as a
    // whole further down, so this is no error yet.
    const std::optional<long long> ns = words.empty() ? std::nullopt : number_of(words[0]);
    if (ns && words.size() == 3 && words[1] == RWLOCK_WATCH_THREAD_MAIN &&
        words[2] == RWLOCK_WATCH_START) {
        // The program's own start is the last before its greeting; one after
        // it is another process's, started before the program took the watch.
        if (!greeted_) {
            main_start_ns_ = ns;
        }
        return;
    }
    if (!greeted_) {
        // The first record that is not main's start has to be exactly the greeting; anything else
        // makes the log unreadable, which stops feed.
        greeted_ = record == RWLOCK_WATCH_GREETING;
        if (!greeted_) {
            found(watch_finding::unreadable, std::nullopt, "no greeting from the watch");
        }
        return;
    }
    std::optional<thread_id> thread;
    if (words.size() >= 3) {
        thread = words[1] == RWLOCK_WATCH_THREAD_MAIN     ? std::optional(thread_id::main)
                 : words[1] == RWLOCK_WATCH_THREAD_WRITER ? std::optional(thread_id::writer)
                 : words[1] == RWLOCK_WATCH_THREAD_OTHER  ? std::optional(thread_id::other)
                                                          : std::nullopt;
    }
    // A record of fewer than three words has no thread either and ends here, so words[2] is there
    // for the code below.
    if (!ns || !thread) {
        found(watch_finding::unreadable, std::nullopt, "a record the watch does not write");
        return;
    }
    const std::string_view phase = words[2];
    // A later record of this kind replaces an earlier one. A malformed one is not caught here but
    // falls through to take_call, which does not know the phase and refuses it.
    if (words.size() == 5 && phase == RWLOCK_WATCH_PHASE_EXIT_HOLD &&
        (words[3] == RWLOCK_WATCH_HOLD_GRANTED || words[3] == RWLOCK_WATCH_HOLD_REFUSED) &&
        number_of(words[4])) {
        exit_hold_granted_ = words[3] == RWLOCK_WATCH_HOLD_GRANTED;
        exit_hold_ms_ = static_cast<double>(*number_of(words[4]));
        return;
    }
    // From here on take ignores every record, so the calls and the finding stay as they are at
    // this point.
    if (words.size() == 4 && phase == RWLOCK_WATCH_PHASE_BLIND) {
        blind_ = std::string(blind_call_name(words[3]));
        return;
    }
    // At least five words, not exactly five, because the message at the end has spaces of its own.
    // The status must fit an exit status, 0 to 255, but is only checked, not kept.
    if (words.size() >= 5 && phase == RWLOCK_WATCH_PHASE_MISUSE) {
        const std::optional<long long> status = number_of(words[3]);
        if (!status || *status > 255) {
            found(watch_finding::unreadable, std::nullopt, "a record the watch does not write");
            return;
        }
        // The words point into the record, so the distance from its start to the fifth word is
        // where the message begins. For a message "bad lock use" words[4] is only "bad", while the
        // cut from there gives all three words with their spacing.
        const std::size_t text_at = static_cast<std::size_t>(words[4].data() - record.data());
        found(watch_finding::program_misuse, inside(*thread), std::string(record.substr(text_at)));
        return;
    }
    take_call(words, *ns, *thread);
}

// A lock call's record: its entry, or its return with its result.
void watch_log::take_call(const std::vector<std::string_view> &words, long long ns,
                          thread_id thread)
{
    const std::string_view phase = words[2];
    std::optional<call_kind> call;
    for (const call_word &w : call_words) {
        if (words.size() >= 4 && words[3] == w.word) {
            call = w.call;
        }
    }
    const bool enter = words.size() == 4 && phase == RWLOCK_WATCH_PHASE_ENTER;
    // A return may carry a sixth word, the error's name, which has to be capitals and digits. With
    // any other sixth word no result is read, and the whole record is refused.
    const bool named = words.size() == 6 && !words[5].empty() &&
                       words[5].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") ==
                           std::string_view::npos;
    const std::optional<long long> result =
        (words.size() == 5 || named) && phase == RWLOCK_WATCH_PHASE_RETURN ? result_of(words[4])
                                                                           : std::nullopt;
    // An entry needs a known call and exactly four words; a return needs a known call and a result
    // that fits an int.
    if (!call || (!enter && !result)) {
        found(watch_finding::unreadable, std::nullopt, "a record the watch does not write");
        return;
    }
    if (enter) {
        if (calls_.size() >= most_calls) {
            found(watch_finding::unreadable, std::nullopt,
                  "more lock calls than a run of the program makes");
            return;
        }
        // Numbers the thread's calls of this kind from 0, so main's third read request gets 2. As
        // main reads once an iteration, line_of_call can take this number as the iteration.
        int index = 0;
        for (const lock_call &earlier : calls_) {
            index += earlier.thread == thread && earlier.call == *call ? 1 : 0;
        }
        calls_.push_back(lock_call{thread, *call, index, ns, std::nullopt, std::nullopt, ""});
        // A release counts from the moment it is asked for: the lock is not
        // the holder's any more from then on.
        if (*call == call_kind::unlock) {
            (thread == thread_id::main ? main_holds_ : writer_holds_) = false;
        }
        return;
    }
    // A thread can be inside one call at a time, so a return must match the thread's newest call,
    // and that call must still be open.
    const std::optional<std::size_t> open = inside(thread);
    if (!open || calls_[*open].call != *call) {
        found(watch_finding::unreadable, std::nullopt, "a return from a call never entered");
        return;
    }
    lock_call &returned = calls_[*open];
    returned.return_ns = ns;
    returned.result = static_cast<int>(*result);
    returned.error = named ? std::string(words[5]) : "";
    if (*call == call_kind::create && *result != 0) {
        return; // the program's own failure path, not a fault
    }
    if (*result != 0) {
        // A negative result is no error number: it is said as it came.
        found(watch_finding::failed_call, *open,
              std::string(call_name(*call)) + " returned " +
                  (*result < 0 ? std::to_string(*result)
                               : error_name(static_cast<int>(*result), returned.error)));
        return;
    }
    const bool reader_grant = *call == call_kind::rdlock;
    const bool writer_grant = *call == call_kind::wrlock;
    // Looks at the other side's hold before this grant is marked below. As a release clears its
    // flag at its entry, a grant that comes while the other thread is still inside its unlock is
    // no fault.
    if ((reader_grant && writer_holds_) || (writer_grant && main_holds_)) {
        // The records of two grants at once may come in either order: say
        // only that both were held, and name the later request, which came
        // while the other was under way or granted.
        found(watch_finding::broken_exclusion, later_request(*open),
              "main's read lock and the writer's write lock were granted to be held at once");
    }
    if (reader_grant || writer_grant) {
        (thread == thread_id::main ? main_holds_ : writer_holds_) = true;
    }
}

// Finds the latest granted request of the other thread and returns whichever of the two was
// entered later, as a higher index means a later entry. For a grant at 7 and the other's at 9 it
// gives 9; with the other's at 4 it gives 7. Without a match the grant itself is named.
std::size_t watch_log::later_request(std::size_t grant) const
{
    const thread_id other =
        calls_[grant].thread == thread_id::main ? thread_id::writer : thread_id::main;
    for (std::size_t i = calls_.size(); i-- > 0;) {
        const lock_call &c = calls_[i];
        if (c.thread == other && (c.call == call_kind::rdlock || c.call == call_kind::wrlock) &&
            c.result == 0) {
            return std::max(i, grant);
        }
    }
    return grant;
}

// Only the thread's newest call counts: its index if it has not returned, nothing if it has or if
// the thread made no call.
std::optional<std::size_t> watch_log::inside(thread_id t) const
{
    for (std::size_t i = calls_.size(); i-- > 0;) {
        if (calls_[i].thread == t) {
            return calls_[i].return_ns ? std::nullopt : std::optional(i);
        }
    }
    return std::nullopt;
}

// A thread that is neither main nor the writer is said to hold nothing.
bool watch_log::holds(thread_id t) const
{
    return t == thread_id::main ? main_holds_ : t == thread_id::writer && writer_holds_;
}

// Both times are overwritten as the calls go by, so the last release and the last grant are
// compared. A release asked for at 5,000,000 ns and a grant returned at 5,200,000 ns give 0.2 ms.
// Nothing comes back when either is missing, or when main released again after the writer's grant.
std::optional<double> watch_log::writer_grant_after_main_release_ms() const
{
    std::optional<long long> release_ns;
    std::optional<long long> grant_ns;
    for (const lock_call &c : calls_) {
        if (c.thread == thread_id::main && c.call == call_kind::unlock) {
            release_ns = c.enter_ns;
        }
        if (c.thread == thread_id::writer && c.call == call_kind::wrlock && c.result == 0) {
            grant_ns = c.return_ns;
        }
    }
    if (!release_ns || !grant_ns || *grant_ns < *release_ns) {
        return std::nullopt;
    }
    return static_cast<double>(*grant_ns - *release_ns) / 1e6;
}

// For each granted request, finds the longest unbroken stretch of its wait in which no other
// thread held the lock, and returns the request where that was greatest; nothing if no request was
// granted. A request made at 10 ms and granted at 21, with another's hold from 12 to 15, has free
// stretches of 2 and 6 ms, so 6 counts.
std::optional<free_wait> longest_wait_on_a_free_lock(const watch_log &watch)
{
    const std::vector<lock_call> &calls = watch.calls();
    const auto is_grant = [](const lock_call &c) {
        return (c.call == call_kind::rdlock || c.call == call_kind::wrlock) && c.result == 0 &&
               c.return_ns;
    };
    // Each hold: its thread, from its grant to its release's return.
    struct hold {
        thread_id thread;
        long long from_ns;
        long long to_ns;
    };
    std::vector<hold> holds;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!is_grant(calls[i])) {
            continue;
        }
        // A hold with no release, or whose release has not returned, lasts to the end of time, so
        // nothing after its grant counts as free.
        long long to_ns = LLONG_MAX;
        for (std::size_t j = i + 1; j < calls.size(); ++j) {
            if (calls[j].thread == calls[i].thread && calls[j].call == call_kind::unlock) {
                to_ns = calls[j].return_ns.value_or(LLONG_MAX);
                break;
            }
        }
        holds.push_back({calls[i].thread, *calls[i].return_ns, to_ns});
    }
    // The calls are in the order of their entries, but the gaps below are measured from left to
    // right by the time of the grants.
    std::sort(holds.begin(), holds.end(),
              [](const hold &a, const hold &b) { return a.from_ns < b.from_ns; });
    std::optional<free_wait> longest;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const lock_call &request = calls[i];
        if (!is_grant(request)) {
            continue;
        }
        const long long grant_ns = *request.return_ns;
        long long free_since_ns = request.enter_ns;
        long long most_free_ns = 0;
        for (const hold &h : holds) {
            // Passes over the thread's own holds, those over before the stretch in hand began, and
            // those that began only once this request was granted.
            if (h.thread == request.thread || h.to_ns <= free_since_ns || h.from_ns >= grant_ns) {
                continue;
            }
            // A hold that was already under way when the request came gives a negative gap here,
            // which the maximum drops.
            most_free_ns = std::max(most_free_ns, h.from_ns - free_since_ns);
            // Overlapping holds may end in another order than they began, so the start of the free
            // stretch only ever moves forward.
            free_since_ns = std::max(free_since_ns, h.to_ns);
        }
        // The last stretch, from the end of the last hold to the grant, or the whole wait when
        // nobody else held the lock.
        most_free_ns = std::max(most_free_ns, grant_ns - free_since_ns);
        const double free_ms = static_cast<double>(most_free_ns) / 1e6;
        // On a tie the earlier request stays.
        if (!longest || free_ms > longest->free_ms) {
            longest = free_wait{i, static_cast<double>(grant_ns - request.enter_ns) / 1e6, free_ms};
        }
    }
    return longest;
}

// Gives the number of the line that announces this call, which the caller may not find: creation
// and initialization have no line here, nor have the writer's calls after its first of a kind, and
// the line may not have been written. Lines without an iteration are looked up with -1.
std::optional<int> line_of_call(const result &checked, const lock_call &call)
{
    std::optional<kind> line_kind;
    int iteration = -1;
    if (call.thread == thread_id::main) {
        switch (call.call) {
        case call_kind::rdlock:
            line_kind = kind::main_rdlock_call;
            iteration = call.index;
            break;
        case call_kind::unlock:
            line_kind = kind::main_unlock_call;
            iteration = call.index;
            break;
        case call_kind::destroy:
            line_kind = kind::main_exit;
            break;
        default:
            break;
        }
    } else if (call.thread == thread_id::writer && call.index == 0) {
        if (call.call == call_kind::wrlock) {
            line_kind = kind::writer_wrlock_call;
        } else if (call.call == call_kind::unlock) {
            line_kind = kind::writer_unlock_call;
        }
    }
    if (!line_kind) {
        return std::nullopt;
    }
    for (const line &l : checked.lines) {
        if (l.kind == *line_kind && l.iteration == iteration) {
            return l.number;
        }
    }
    return std::nullopt;
}

// Returns one entry for each line, in the same order: the entry time for a line that announces a
// call, the return time for one that says it is done. An entry is empty where the line goes with
// no call, or its call is missing or still open.
std::vector<std::optional<long long>> call_times(const result &checked, const watch_log &watch)
{
    std::vector<const lock_call *> main_reads;
    std::vector<const lock_call *> main_releases;
    const lock_call *request = nullptr;
    const lock_call *writer_release = nullptr;
    for (const lock_call &c : watch.calls()) {
        const bool by_main = c.thread == thread_id::main;
        const bool by_writer = c.thread == thread_id::writer && c.index == 0;
        if (by_main && c.call == call_kind::rdlock) {
            main_reads.push_back(&c);
        } else if (by_main && c.call == call_kind::unlock) {
            main_releases.push_back(&c);
        } else if (by_writer && c.call == call_kind::wrlock) {
            request = &c;
        } else if (by_writer && c.call == call_kind::unlock) {
            writer_release = &c;
        }
    }
    // Main's calls are found by position, its nth read being that of iteration n. The sign is
    // tested before the cast, which would turn -1 into a huge index.
    const auto of_iteration = [](const std::vector<const lock_call *> &calls,
                                 int iteration) -> const lock_call * {
        return iteration >= 0 && static_cast<std::size_t>(iteration) < calls.size()
                   ? calls[static_cast<std::size_t>(iteration)]
                   : nullptr;
    };
    std::vector<std::optional<long long>> times;
    times.reserve(checked.lines.size());
    for (const line &l : checked.lines) {
        const lock_call *c = nullptr;
        bool returned = false;
        switch (l.kind) {
        case kind::main_rdlock_done:
            returned = true;
            [[fallthrough]];
        case kind::main_rdlock_call:
            c = of_iteration(main_reads, l.iteration);
            break;
        case kind::main_unlock_done:
            returned = true;
            [[fallthrough]];
        case kind::main_unlock_call:
            c = of_iteration(main_releases, l.iteration);
            break;
        case kind::writer_wrlock_done:
            returned = true;
            [[fallthrough]];
        case kind::writer_wrlock_call:
            c = request;
            break;
        case kind::writer_unlock_done:
            returned = true;
            [[fallthrough]];
        case kind::writer_unlock_call:
            c = writer_release;
            break;
        case kind::create_failed:
        case kind::main_exit:
        case kind::writer_start:
            break;
        }
        // return_ns is itself optional, so a call that has not returned leaves the line without a
        // time.
        times.push_back(c == nullptr ? std::nullopt
                        : returned   ? c->return_ns
                                     : std::optional(c->enter_ns));
    }
    return times;
}

} // namespace narration

namespace narration
{
namespace
{

// The integers are subtracted before the conversion, so large clock values lose no precision to
// the double.
double ms_between(long long from_ns, long long to_ns)
{
    return static_cast<double>(to_ns - from_ns) / 1e6;
}

// Where main was, by its own calls, when the writer's request reached the lock.
struct main_at_request {
    activity what = activity::absent;
    int iteration = -1;
};

// Takes the last read entered by at_ns and then asks how far it and its release had got. With a
// read from 100 to 110 and its release from 150 to 155, a request at 105 finds main requesting, at
// 130 holding, at 152 releasing and at 160 idle.
main_at_request main_when(const std::vector<const lock_call *> &reads,
                          const std::vector<const lock_call *> &releases, long long at_ns)
{
    main_at_request m;
    for (const lock_call *r : reads) {
        if (r->enter_ns > at_ns) {
            break;
        }
        m.iteration = r->index;
        m.what = r->return_ns && *r->return_ns < at_ns ? activity::holding : activity::requesting;
    }
    // With no read the cast gives a huge number, but it is used only when main was holding, which
    // needs an iteration of 0 or more.
    const auto i = static_cast<std::size_t>(m.iteration);
    if (m.what == activity::holding && i < releases.size() && releases[i]->enter_ns < at_ns) {
        const bool returned = releases[i]->return_ns && *releases[i]->return_ns < at_ns;
        m.what = returned ? activity::idle : activity::releasing;
    }
    return m;
}

// A missing call, a failed one and one that has not returned all count as not granted, so callers
// may pass null.
bool granted(const lock_call *c)
{
    return c != nullptr && c->result == 0 && c->return_ns;
}

} // namespace

// Meant for a summary already filled from the lines: what the calls cannot tell, such as whether
// the writer was created or started, keeps its value, and so does a time for which a call is
// missing.
void take_from_watch(summary &s, const watch_log &watch)
{
    std::vector<const lock_call *> reads;
    std::vector<const lock_call *> releases;
    const lock_call *request = nullptr;
    const lock_call *writer_release = nullptr;
    for (const lock_call &c : watch.calls()) {
        if (c.thread == thread_id::main && c.call == call_kind::rdlock) {
            reads.push_back(&c);
        } else if (c.thread == thread_id::main && c.call == call_kind::unlock) {
            releases.push_back(&c);
        } else if (c.thread == thread_id::writer && c.call == call_kind::wrlock &&
                   request == nullptr) {
            request = &c;
        } else if (c.thread == thread_id::writer && c.call == call_kind::unlock &&
                   writer_release == nullptr) {
            writer_release = &c;
        }
    }
    // These are reset before the early return below, so that without a request from the writer
    // nothing of the lines' policy or counts is passed off as the watch's.
    s.from_watch = true;
    s.policy = policy::not_shown;
    s.reads_granted_while_writer_waited = 0;
    s.reads_waited_behind_writer = 0;
    // Timed only when each read has its release and the last one has returned; otherwise the
    // loop's end is not known.
    if (!reads.empty() && releases.size() == reads.size() && releases.back()->return_ns) {
        s.loop_ms = ms_between(reads.front()->enter_ns, *releases.back()->return_ns);
    }
    if (request == nullptr) {
        return;
    }
    // The lines stop at main's exit, which keeps the writer's later lines
    // out: a grant or a release after main's last line is the calls' to say.
    s.writer_asked = true;
    s.writer_granted = granted(request);
    s.writer_released = writer_release != nullptr && writer_release->return_ns.has_value();
    const main_at_request m = main_when(reads, releases, request->enter_ns);
    s.asked_in = m.iteration;
    s.main_when_asked = m.what;
    std::optional<long long> grant_ns;
    if (granted(request)) {
        grant_ns = *request->return_ns;
        s.writer_wait_ms = ms_between(request->enter_ns, *grant_ns);
        if (writer_release != nullptr) {
            // The hold ends where the release is asked for, as it does when summarize times it
            // from the lines.
            s.writer_hold_ms = ms_between(*grant_ns, writer_release->enter_ns);
        }
    }
    for (const lock_call *r : reads) {
        if (!granted(r)) {
            continue;
        }
        const long long read_ns = *r->return_ns;
        // Take a writer's request at 100, its grant at 200 and its release at 300. A read granted
        // at 150 overtook the waiting writer and counts here. One asked for at 160 and granted at
        // 310 waited behind it and counts below. One asked for at 320 counts in neither.
        s.reads_granted_while_writer_waited +=
            read_ns > request->enter_ns && (!grant_ns || read_ns < *grant_ns) ? 1 : 0;
        const bool made_before_release =
            writer_release == nullptr || r->enter_ns < writer_release->enter_ns;
        const bool after_grant = grant_ns.has_value() && read_ns > grant_ns.value();
        s.reads_waited_behind_writer += after_grant && made_before_release ? 1 : 0;
    }
    // main's next read request after the writer's, and which grant came first.
    const auto next = static_cast<std::size_t>(m.iteration) + 1;
    const lock_call *next_read = next < reads.size() ? reads[next] : nullptr;
    first_grant first = first_grant::neither;
    // The writer is first if main's next read was never granted or was granted later; if neither
    // was granted, first stays as it is and the policy is not shown.
    if (grant_ns && (!granted(next_read) || *grant_ns < *next_read->return_ns)) {
        first = first_grant::writer;
    } else if (granted(next_read)) {
        first = first_grant::main;
    }
    const lock_call *last_release = releases.empty() ? nullptr : releases.back();
    // Main's loop is over only when it has made all its reads and its last release has returned.
    // Before that, a writer still waiting proves nothing about the whole loop.
    const bool loop_over = reads.size() == static_cast<std::size_t>(iterations) &&
                           last_release != nullptr && last_release->return_ns;
    const bool waited_past_loop = loop_over && (!grant_ns || *grant_ns > *last_release->return_ns);
    s.policy = policy_of(m.what, m.iteration, first, waited_past_loop);
}

} // namespace narration
