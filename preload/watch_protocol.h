/*
 * What the watch of the lock tells whoever armed it, and how it is set up:
 * read by the watch (watch_core.c, preloaded through watch.c or linked into
 * the program through linked_watch.c) and by rwlock_report, so that both
 * speak the same words. Plain C.
 *
 * The watch is armed by one of two settings, which say where its records
 * go: RWLOCK_WATCH_FD, a descriptor the caller holds open (the report's
 * pipe; the preloaded watch only), or RWLOCK_WATCH_LOG, a file it appends to
 * (the test bench's, a FIFO that the report reads, or a file brought back
 * from another machine). It writes one line per event, each with a single
 * write, in the order the events happened (the watch takes its own lock
 * around each record):
 *
 *   NS main start                   main is about to run: the loader and every
 *                                   constructor are done. Each program image
 *                                   that the settings reach records its own
 *                                   (a shell that runs the program too), so
 *                                   the last one before the greeting is the
 *                                   program's
 *   watch 1                         once, at the program's first call: the
 *                                   watch is in the program
 *   NS THREAD enter CALL            a thread calls CALL
 *   NS THREAD return CALL ERRNO [NAME]
 *                                   CALL returned ERRNO (0 for success),
 *                                   the program's system's number, and the
 *                                   error's name (EDEADLK) where the watch
 *                                   knows it: Windows' numbers are not Linux's;
 *                                   any int the call returned, a negative
 *                                   one (-1) too
 *   NS THREAD misuse STATUS TEXT    the program misused the lock, as TEXT
 *                                   says, and the watch ended the process
 *                                   with STATUS (preload_status.h) before
 *                                   the call; nothing is recorded after it
 *   NS main exit-hold granted MS    at main's end the waiting writer was
 *                                   granted while the exit was held back
 *   NS main exit-hold refused MS    it was not, in MS (RWLOCK_WATCH_HOLD_MS)
 *   NS THREAD blind CALL            a thread called CALL (a thread call or a
 *                                   sleep) before any lock call: the watch
 *                                   sees the process's threads but not its
 *                                   lock, which is then not the program's
 *                                   or not served through the watch (a lock
 *                                   linked into the program, a process of
 *                                   Wine's); nothing is recorded after it
 *
 * NS is the program's own monotonic clock in nanoseconds (CLOCK_MONOTONIC
 * where the system has it), which need not be the reader's: only the
 * records' order and their distances mean anything. THREAD is one of the
 * thread words below: main (the process's first thread), the writer (the
 * first thread main creates with a start routine of the program's own) or
 * another; the calls of the other libraries in the process are the
 * libraries' own, and not recorded (program_calls.h). CALL is one of the call words
 * below. An unlock's enter is its release: the watch records it before the
 * real unlock, so a grant recorded while the other thread still holds the
 * lock is one the lock really gave.
 */
#ifndef RWLOCK_WATCH_PROTOCOL_H
#define RWLOCK_WATCH_PROTOCOL_H

#define RWLOCK_WATCH_FD_SETTING "RWLOCK_WATCH_FD"
#define RWLOCK_WATCH_LOG_SETTING "RWLOCK_WATCH_LOG"
#define RWLOCK_WATCH_HOLD_SETTING "RWLOCK_WATCH_HOLD_MS"
/* Every setting's name begins so; one the watch does not know is refused. */
#define RWLOCK_WATCH_SETTING_PREFIX "RWLOCK_WATCH_"
#define RWLOCK_WATCH_GREETING "watch 1"
#define RWLOCK_WATCH_START "start"

/* No record is longer than this, its newline included. */
#define RWLOCK_WATCH_LONGEST_RECORD 160

/* How long main's end is held back for a writer that still waits, unless
 * the setting says otherwise: ample for a sound lock, which grants it
 * within a few milliseconds. */
#define RWLOCK_WATCH_DEFAULT_HOLD_MS 1000

/* The phases, each a record's third word. */
#define RWLOCK_WATCH_PHASE_ENTER "enter"
#define RWLOCK_WATCH_PHASE_RETURN "return"
#define RWLOCK_WATCH_PHASE_MISUSE "misuse"
#define RWLOCK_WATCH_PHASE_EXIT_HOLD "exit-hold"
#define RWLOCK_WATCH_PHASE_BLIND "blind"

/* What an exit-hold record says of the writer. */
#define RWLOCK_WATCH_HOLD_GRANTED "granted"
#define RWLOCK_WATCH_HOLD_REFUSED "refused"

/* The threads, each a record's second word. */
#define RWLOCK_WATCH_THREAD_MAIN "main"
#define RWLOCK_WATCH_THREAD_WRITER "writer"
#define RWLOCK_WATCH_THREAD_OTHER "other"

/* The calls the watch records; the last three only in a blind record. */
#define RWLOCK_WATCH_CALL_INIT "init"
#define RWLOCK_WATCH_CALL_CREATE "create"
#define RWLOCK_WATCH_CALL_RDLOCK "rdlock"
#define RWLOCK_WATCH_CALL_WRLOCK "wrlock"
#define RWLOCK_WATCH_CALL_UNLOCK "unlock"
#define RWLOCK_WATCH_CALL_DESTROY "destroy"
#define RWLOCK_WATCH_CALL_JOIN "join"
#define RWLOCK_WATCH_CALL_DETACH "detach"
#define RWLOCK_WATCH_CALL_SLEEP "usleep"

#endif
