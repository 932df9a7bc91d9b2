/*
 * The watch of the program's read-write lock, between its core
 * (watch_core.c: the records and the rules, once) and a shim that puts it
 * in front of the thread library under test: watch.c, preloaded into a
 * Linux program, or linked_watch.c, linked into a program of any system.
 *
 * A shim's wrapper of each call the watch sees tells the core before the
 * call and, for the calls it records, after it:
 *
 *   ticket = watch_enter_lock_call(watched_rdlock, false);
 *   result = the real pthread_rwlock_rdlock(lock);
 *   watch_return_lock_call(ticket, watched_rdlock, result);
 *
 * The core may end the process in watch_enter_*, watch_join and
 * watch_sleep, for the program's misuse of the lock or for settings it
 * cannot use. The shim in turn gives the core the functions declared last
 * below: who the calling thread is, the clock, and where the records go.
 */
#ifndef RWLOCK_WATCH_CORE_H
#define RWLOCK_WATCH_CORE_H

#include <stdbool.h>
#include <stddef.h>

/* The writer is the first thread that main creates with a start routine of
 * the program's own. */
enum watched_thread { watched_other, watched_main, watched_writer };

enum watched_call { watched_init, watched_rdlock, watched_wrlock, watched_unlock, watched_destroy };

/* What a wrapper carries from a call's enter to its return. */
struct watch_ticket {
    bool armed; /* false: nothing to tell on the return */
    enum watched_thread caller;
    bool starts_writer;
};

/* --- called by a shim's wrappers ------------------------------------------ */

/* Before pthread_create: *routine is the start routine given, which the
 * core replaces with its own when this call starts the writer, so that the
 * writer's thread is known from its first instruction on. */
struct watch_ticket watch_enter_create(void *(**routine)(void *));
/* After it; thread points at the shim's own thread id of the new thread. */
void watch_return_create(struct watch_ticket ticket, int result, const void *thread);

/* Before and after a pthread_rwlock_* call; with_attributes: an init given
 * attributes, not the defaults. */
struct watch_ticket watch_enter_lock_call(enum watched_call call, bool with_attributes);
void watch_return_lock_call(struct watch_ticket ticket, enum watched_call call, int result);

/* Before pthread_join (detaches false) or pthread_detach of thread, which
 * points at the shim's own thread id. */
void watch_join(const void *thread, bool detaches);

/* Before a usleep. */
void watch_sleep(void);

/* A setting's whole number, 0 to most; a setting that is none ends the
 * process with preload_status_bad_setup. For a shim's own settings. */
long watch_setting_number(const char *setting, const char *text, long most);

/* --- given by the shim -------------------------------------------------------
 * All but watch_shim_nap are called with the watch's lock held, one thread
 * at a time. */

/* The calling thread. */
enum watched_thread watch_shim_thread(void);
/* The writer's thread starts: called on that thread, before its routine. */
void watch_shim_writer_starts(void);
/* main has started the writer; thread as given to watch_return_create. */
void watch_shim_writer_created(const void *thread);
/* Whether routine, given to main's pthread_create, is the program's own,
 * not a library's: only the program's starts the writer. */
bool watch_shim_is_program_routine(void *(*routine)(void *));
/* Whether thread, as given to watch_join, is the writer created. */
bool watch_shim_is_writer(const void *thread);

/* The records' clock: monotonic, in nanoseconds. */
long long watch_shim_now_ns(void);

/* Opens where the records go, as the settings say: false when they name no
 * place, and the watch stays unarmed. Ends the process with
 * preload_status_bad_setup when they name one it cannot use. */
bool watch_shim_open_records(void);
/* Writes one record with a single write; false if it could not. */
bool watch_shim_write(const char *text, size_t length);
/* The settings have been taken; a shim that must keep them from the
 * processes the program starts removes them. */
void watch_shim_forget_settings(const char *const *names, size_t count);

/* Waits about a millisecond, letting the writer run; without the lock. */
void watch_shim_nap(void);

#endif
