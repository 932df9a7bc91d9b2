// The narration that rwlock_exercise writes, as data, and the rules a run of
// the program keeps. The report tool and the test bench both read narrations
// through this one parser, so the rules live in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace narration
{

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

// "line N: what" for a fault.
std::string describe(const fault &f);

} // namespace narration
