// Every process that a run starts stays a descendant of this one, wherever
// it moves (a session or a process group of its own, a daemon's double
// fork): this process is their child subreaper, so that one whose parent
// ends becomes this process's child, not init's. The run's end finds them
// all among this process's children, and kills and reaps them.
//
// That takes one invariant: every descendant of this process belongs to the
// run under way. A process that starts several runs side by side does so
// from one child of its own per run, each of which holds its descendants.
#pragma once

namespace descendants
{

// Makes this process the subreaper of its descendants (a child made by fork
// is not one until it says so). Throws std::runtime_error, naming the call,
// when the kernel refuses (before Linux 3.4).
void hold();

// Kills every child of this process with SIGKILL and reaps it, then the
// children those leave to it, until none is left. Returns how many would
// have run on but for it: not the zombies, which had ended by themselves
// and are only reaped, nor those a signal was already ending (the hangup
// of the program's terminal, at the program's end, to its process group).
// A child that may not be killed (a set-user-ID program's) is left as it
// is. Never throws: it is called on the way out of a run.
int kill_all() noexcept;

} // namespace descendants
