/*
 * What the watch library (watch.c) tells whoever preloaded it, and how it
 * is set up: read by the library and by rwlock_report, so that both speak
 * the same words. Plain C.
 *
 * The library is armed by one of two settings, which say where its
 * records go: RWLOCK_WATCH_FD, a descriptor the caller holds open (the
 * report's pipe), or RWLOCK_WATCH_LOG, a file it appends to (the test
 * bench's). It writes one line per event, each with a single write(2), in
 * the order the events happened (the library takes its own lock around
 * each record):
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
 *   NS THREAD return CALL ERRNO     CALL returned ERRNO (0 for success)
 *   NS THREAD misuse STATUS TEXT    the program misused the lock, as TEXT
 *                                   says, and the library ended the process
 *                                   with STATUS (preload_status.h) before
 *                                   the call; nothing is recorded after it
 *   NS main exit-hold granted       at main's end the waiting writer was
 *                                   granted while the exit was held back
 *   NS main exit-hold refused       it was not, in RWLOCK_WATCH_HOLD_MS
 *
 * NS is CLOCK_MONOTONIC in nanoseconds; THREAD is "main" (the process's
 * first thread), "writer" (the first thread main creates) or "other"; CALL
 * is one of the call words below. An unlock's enter
 * is its release: the library records it before the real unlock, so a
 * grant recorded while the other thread still holds the lock is one the
 * lock really gave.
 */
#ifndef RWLOCK_WATCH_PROTOCOL_H
#define RWLOCK_WATCH_PROTOCOL_H

#define RWLOCK_WATCH_FD_SETTING "RWLOCK_WATCH_FD"
#define RWLOCK_WATCH_LOG_SETTING "RWLOCK_WATCH_LOG"
#define RWLOCK_WATCH_HOLD_SETTING "RWLOCK_WATCH_HOLD_MS"
#define RWLOCK_WATCH_GREETING "watch 1"
#define RWLOCK_WATCH_START "start"

/* No record is longer than this, its newline included. */
#define RWLOCK_WATCH_LONGEST_RECORD 160

/* How long main's end is held back for a writer that still waits, unless
 * the setting says otherwise: ample for a sound lock, which grants it
 * within a few milliseconds. */
#define RWLOCK_WATCH_DEFAULT_HOLD_MS 1000

#define RWLOCK_WATCH_CALL_INIT "init"
#define RWLOCK_WATCH_CALL_CREATE "create"
#define RWLOCK_WATCH_CALL_RDLOCK "rdlock"
#define RWLOCK_WATCH_CALL_WRLOCK "wrlock"
#define RWLOCK_WATCH_CALL_UNLOCK "unlock"
#define RWLOCK_WATCH_CALL_DESTROY "destroy"

#endif
