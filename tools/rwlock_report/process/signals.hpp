// The signals rwlock_report takes care of itself. INT, TERM, HUP and QUIT
// must not end the tool while it has a program running or a picture half
// written: each is caught and turned into a byte on a pipe that every wait of
// the tool also watches, and the tool ends by the same signal once it has
// cleaned up. SIGCHLD, which the tool may have been started with ignored
// (and then no child could be waited for), wakes the running program's wait
// the same way. SIGCONT says that the tool was stopped (Ctrl-Z, SIGSTOP) and
// goes on: how long it was stopped is kept, so that a run does not take the
// stop for a program that went quiet.
#pragma once

#include <optional>
#include <stdexcept>

// A termination signal arrived: whatever was under way is undone on the way
// out, and the tool then ends by that signal.
struct interrupted {
    int signal;
};

namespace signals
{

// Installs the handlers and clears the mask of the signals they take; resets
// SIGCHLD to be delivered. Called once, at the start. Throws
// std::runtime_error, naming the call that failed, when the pipes cannot be
// made (a descriptor limit).
void install();

// In a forked copy of the tool that goes on as a tool of its own: its own
// pipes in place of those it shares with its parent, and the same handlers.
// Throws as install() does.
void install_afresh();

// Readable when INT, TERM, HUP or QUIT has arrived.
int termination_fd();

// The termination signal that arrived, or 0.
int termination();

// Readable after a SIGCHLD; drain_child_fd() empties it.
int child_fd();
void drain_child_fd();

// The clock that the times below are on: milliseconds of CLOCK_MONOTONIC.
double monotonic_ms();

// A wait that can be stopped calls this before and after it, at least every
// awake_interval_ms, so that a stop is dated from the last call before it.
constexpr double awake_interval_ms = 50;
void note_awake();

// Readable after a SIGCONT; take_suspension() empties it.
int continued_fd();

// The time the tool spent stopped, when a SIGCONT has arrived since the last
// call: from the last note_awake() before it to the SIGCONT. A SIGCONT that
// comes less than two awake intervals after the last note_awake() cannot be
// told from the tool's own wait and counts as none.
struct suspension {
    double from_ms;
    double to_ms;
};
std::optional<suspension> take_suspension();

// In a new child, before exec: every signal this module touched as the
// program expects to find it, delivered by default and unblocked.
void reset_for_child();

// Ends the tool by sig, as if it had not been caught.
[[noreturn]] void die_of(int sig);

} // namespace signals

// Ends what is under way when a termination signal has arrived.
inline void stop_if_interrupted()
{
    if (signals::termination() != 0) {
        throw interrupted{signals::termination()};
    }
}
