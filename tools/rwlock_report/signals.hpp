// The signals rwlock_report takes care of itself. INT, TERM and HUP must not
// end the tool while it has a program running or a picture half written: each
// is caught and turned into a byte on a pipe that every wait of the tool also
// watches, and the tool ends by the same signal once it has cleaned up.
// SIGCHLD, which the tool may have been started with ignored (and then no
// child could be waited for), wakes the running program's wait the same way.
#pragma once

namespace signals
{

// Installs the handlers and clears the mask of the signals they take; resets
// SIGCHLD to be delivered. Called once, at the start.
void install();

// In a forked copy of the tool that goes on as a tool of its own: its own
// pipes in place of those it shares with its parent, and the same handlers.
void install_afresh();

// Readable when INT, TERM or HUP has arrived.
int termination_fd();

// The termination signal that arrived, or 0.
int termination();

// Readable after a SIGCHLD; drain_child_fd() empties it.
int child_fd();
void drain_child_fd();

// In a new child, before exec: every signal this module touched as the
// program expects to find it, delivered by default and unblocked.
void reset_for_child();

// Ends the tool by sig, as if it had not been caught.
[[noreturn]] void die_of(int sig);

} // namespace signals
