/*
 * The watch of the program's read-write lock: its records and its rules,
 * the same whichever shim puts it in front of the thread library under test
 * (watch_core.h). It does two things with every lock call, pthread_create,
 * pthread_join, pthread_detach and usleep that it sees:
 *
 * It records each lock call, and pthread_create, with its thread, what it
 * returned and when, so that a refused request, a failed destroy or two
 * grants at once are seen as what they are, whatever the program prints (it
 * checks no result). The words of the records, and the settings, are in
 * watch_protocol.h; tools/narration/watch_log.cpp reads them and judges the
 * thread library by them.
 *
 * It holds the program to its own use of the lock: a misuse (a destroy
 * while the lock is held or awaited, a use after the destroy, an unlock of a
 * lock the caller does not hold, the writer joined or detached, the lock
 * initialised twice or with attributes, a lock call after the writer could
 * not be created, main sleeping while it holds nothing, main writing or the
 * writer reading) is recorded, said on stderr, and ends the process at once,
 * before the call, with its own status (preload_status.h). The lock's state
 * is booked from the calls and their results; a release is booked before the
 * real one, so that the next holder's booking never overlaps it. Once a lock
 * call has failed, the thread library has broken the run and the program's
 * later calls are not judged.
 *
 * It judges only what it sees. The program's first call is the lock's init,
 * so a thread call or a sleep before any lock call means that the lock's
 * calls do not reach the watch (a lock linked into the program that a
 * preloaded watch cannot see, or a process that is not the program at all:
 * one of Wine's): the watch says so in its records, once, and lets every
 * call go straight through from then on, judging nothing.
 *
 * It also holds main's end back: when the process exits while the writer
 * still waits for the lock, a sound library grants it as soon as nobody
 * asks any more, and a broken one never does. The exit waits up to
 * RWLOCK_WATCH_HOLD_MS for that grant and records which it was. main holds
 * standard output from its last line on, so the writer's later lines stay
 * out of the narration.
 *
 * It must not order the program's threads where the program does not: the
 * checkers of the program (ThreadSanitizer, helgrind, DRD) run it watched,
 * and an order of the watch's would let a program that forgot one pass, a
 * destroy not ordered after the writer's unlock, say. So it books and
 * records under an unseen_lock (unseen_lock.h: an atomic flag, which no
 * checker takes for a hand-over, and its state hidden from helgrind's and
 * DRD's race reports), and its shim writes the records and sleeps by means
 * no checker takes for a hand-over either. tests/checkers proves it with
 * programs whose missing order every checker reports through the watch.
 *
 * The settings are read at the first call the watch sees. Unarmed, every
 * call goes straight through.
 *
 * Portable C11: it needs of its system only what its shim gives it.
 */
/* Where the build has not defined it already (gnulib's config.h does). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "watch_core.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PRELOAD_NAME "watch"
#include "preload_portable.h"
#include "unseen_lock.h"
#include "watch_protocol.h"

/* Settings and what has been seen, guarded by watch_lock; the lock also
 * keeps the records in the order their events happened. It is taken in both
 * threads around each record, so it must not be one that a checker of the
 * program takes for an order between them (unseen_lock.h says why and how). */
static unseen_lock watch_lock = UNSEEN_LOCK_INITIALIZER;
static bool settings_taken;
static bool armed;
static long hold_ms = RWLOCK_WATCH_DEFAULT_HOLD_MS;
static struct {
    bool lock_called; /* any lock call: until then the watch may be blind */
    bool blind;       /* the lock's calls do not reach the watch */
    bool writer_created;
    bool create_failed;
    bool writer_waiting;
    bool writer_granted;
    bool call_failed; /* the library's fault: misuse is judged no more */
    bool initialised;
    bool destroyed;
    int main_reads;
    bool writer_writes;
    int waiting;
} seen;

static void *(*writer_routine)(void *);

static const char *const call_words[] = {
    [watched_init] = RWLOCK_WATCH_CALL_INIT,       [watched_rdlock] = RWLOCK_WATCH_CALL_RDLOCK,
    [watched_wrlock] = RWLOCK_WATCH_CALL_WRLOCK,   [watched_unlock] = RWLOCK_WATCH_CALL_UNLOCK,
    [watched_destroy] = RWLOCK_WATCH_CALL_DESTROY,
};

static const char *const call_names[] = {
    [watched_init] = "pthread_rwlock_init()",       [watched_rdlock] = "pthread_rwlock_rdlock()",
    [watched_wrlock] = "pthread_rwlock_wrlock()",   [watched_unlock] = "pthread_rwlock_unlock()",
    [watched_destroy] = "pthread_rwlock_destroy()",
};

static const char *thread_word(enum watched_thread thread)
{
    switch (thread) {
    case watched_main:
        return RWLOCK_WATCH_THREAD_MAIN;
    case watched_writer:
        return RWLOCK_WATCH_THREAD_WRITER;
    case watched_other:
        break;
    }
    return RWLOCK_WATCH_THREAD_OTHER;
}

/* The decimal digits of a time that is never negative, without the C
 * library's printf, whose "%lld" not every system's knows. */
static size_t decimal(char *text, size_t size, long long value)
{
    char digits[24];
    size_t count = 0;
    unsigned long long left = value < 0 ? 0ULL : (unsigned long long)value;
    do {
        digits[count++] = (char)('0' + left % 10);
        left /= 10;
    } while (left != 0 && count < sizeof digits);
    if (count >= size) {
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        text[i] = digits[count - 1 - i];
    }
    return count;
}

/* One record; the caller holds watch_lock. */
static void record(enum watched_thread thread, const char *what)
{
    char line[RWLOCK_WATCH_LONGEST_RECORD];
    const size_t at = decimal(line, sizeof line, watch_shim_now_ns());
    const int length = snprintf(line + at, sizeof line - at, " %s %s\n", thread_word(thread), what);
    if (at > 0 && length > 0 && (size_t)length < sizeof line - at) {
        watch_shim_write(line, at + (size_t)length);
    }
}

/* The name of an error that a lock call may return, which its record
 * carries beside the number: the numbers are the program's system's, and
 * Windows' are not Linux's. */
static const char *error_word(int error)
{
    static const struct {
        int number;
        const char *word;
    } errors[] = {
        {EPERM, "EPERM"},         {ESRCH, "ESRCH"},
        {EINTR, "EINTR"},         {EIO, "EIO"},
        {EAGAIN, "EAGAIN"},       {ENOMEM, "ENOMEM"},
        {EACCES, "EACCES"},       {EFAULT, "EFAULT"},
        {EBUSY, "EBUSY"},         {EINVAL, "EINVAL"},
        {EDEADLK, "EDEADLK"},     {ENOSYS, "ENOSYS"},
        {ETIMEDOUT, "ETIMEDOUT"}, {ENOTSUP, "ENOTSUP"},
        {EOVERFLOW, "EOVERFLOW"},
    };
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) {
        if (errors[i].number == error) {
            return errors[i].word;
        }
    }
    return NULL;
}

/* A call's enter, or its return with whatever it returned, any int: a
 * negative result is no error number, but it is what the call returned. */
static void record_call(enum watched_thread thread, const char *phase, const char *call,
                        bool returned, int result)
{
    char what[64];
    const char *word = result > 0 ? error_word(result) : NULL;
    if (!returned) {
        snprintf(what, sizeof what, "%s %s", phase, call);
    } else if (word != NULL) {
        snprintf(what, sizeof what, "%s %s %d %s", phase, call, result, word);
    } else {
        snprintf(what, sizeof what, "%s %s %d", phase, call, result);
    }
    record(thread, what);
}

/* A misuse of the lock by the program: recorded, said, and the end of the
 * process. The caller holds watch_lock, which stays taken, so that nothing
 * is recorded after it. */
_Noreturn static void misuse(enum watched_thread thread, enum preload_status status,
                             const char *format, ...) __attribute__((format(__printf__, 3, 4)));
_Noreturn static void misuse(enum watched_thread thread, enum preload_status status,
                             const char *format, ...)
{
    struct preload_diagnostic diagnostic;
    va_list args;
    va_start(args, format);
    preload_complain(&diagnostic, format, args);
    va_end(args);
    /* Room for the time stamp and the thread's word in front of it. */
    char what[RWLOCK_WATCH_LONGEST_RECORD - 32];
    snprintf(what, sizeof what, RWLOCK_WATCH_PHASE_MISUSE " %d %.*s", (int)status,
             (int)(diagnostic.length - preload_name_length - 1),
             diagnostic.text + preload_name_length);
    record(thread, what);
    _Exit((int)status);
}

static void hold_exit_for_writer(void);

long watch_setting_number(const char *setting, const char *text, long most)
{
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > most) {
        preload_fail("%s=%s is not a number this library can use", setting, text);
    }
    return value;
}

static const char *const setting_names[] = {
    RWLOCK_WATCH_FD_SETTING,
    RWLOCK_WATCH_LOG_SETTING,
    RWLOCK_WATCH_HOLD_SETTING,
};
enum { setting_count = sizeof setting_names / sizeof setting_names[0] };

/* The caller holds watch_lock. */
static void take_settings(void)
{
    settings_taken = true;
    UNSEEN_BY_RACE_CHECKERS(watch_lock);
    UNSEEN_BY_RACE_CHECKERS(settings_taken);
    UNSEEN_BY_RACE_CHECKERS(armed);
    UNSEEN_BY_RACE_CHECKERS(hold_ms);
    UNSEEN_BY_RACE_CHECKERS(seen);
    size_t name_length = 0;
    const char *unknown = preload_setting_outside(RWLOCK_WATCH_SETTING_PREFIX, setting_names,
                                                  setting_count, &name_length);
    if (unknown != NULL) {
        preload_fail("unknown setting %.*s", (int)name_length, unknown);
    }
    const char *hold_text = getenv(RWLOCK_WATCH_HOLD_SETTING);
    if (hold_text != NULL) {
        hold_ms = watch_setting_number(RWLOCK_WATCH_HOLD_SETTING, hold_text, 3600L * 1000L);
    }
    armed = watch_shim_open_records();
    watch_shim_forget_settings(setting_names, setting_count);
    if (!armed) {
        return;
    }
    static const char greeting[] = RWLOCK_WATCH_GREETING "\n";
    if (!watch_shim_write(greeting, sizeof greeting - 1)) {
        preload_fail("cannot write the watch's records");
    }
    if (atexit(hold_exit_for_writer) != 0) {
        preload_fail("cannot hold the process's end back");
    }
}

/* Whether the watch is armed, and sees the lock; takes watch_lock when it
 * is, and the caller then releases it. */
static bool watching(void)
{
    unseen_lock_take(&watch_lock);
    if (!settings_taken) {
        take_settings();
    }
    if (!armed || seen.blind) {
        unseen_lock_give(&watch_lock);
        return false;
    }
    return true;
}

/* A call that is not the lock's, seen before any of the lock's: the watch
 * does not see this program's lock, says so and goes blind. Returns whether
 * it has; the caller holds watch_lock and releases it. */
static bool blind_at(enum watched_thread thread, const char *call)
{
    if (!seen.lock_called) {
        char what[32];
        snprintf(what, sizeof what, RWLOCK_WATCH_PHASE_BLIND " %s", call);
        record(thread, what);
        seen.blind = true;
    }
    return seen.blind;
}

/* The checks every lock request and release shares; the caller holds
 * watch_lock. */
static void judge_lock_call(enum watched_thread thread, const char *function, const char *what)
{
    if (seen.call_failed) {
        return;
    }
    if (seen.destroyed) {
        misuse(thread, preload_status_use_after_destroy, "the lock is %s after it was destroyed",
               what);
    }
    if (seen.create_failed) {
        misuse(thread, preload_status_lock_after_failed_start,
               "the program went on to %s after pthread_create() had failed", function);
    }
}

static void *writer_trampoline(void *argument)
{
    unseen_lock_take(&watch_lock);
    watch_shim_writer_starts();
    void *(*routine)(void *) = writer_routine;
    unseen_lock_give(&watch_lock);
    return routine(argument);
}

struct watch_ticket watch_enter_create(void *(**routine)(void *))
{
    struct watch_ticket ticket = {false, watched_other, false};
    if (!watching()) {
        return ticket;
    }
    ticket.caller = watch_shim_thread();
    if (blind_at(ticket.caller, RWLOCK_WATCH_CALL_CREATE)) {
        unseen_lock_give(&watch_lock);
        return ticket;
    }
    ticket.armed = true;
    ticket.starts_writer = ticket.caller == watched_main && !seen.writer_created &&
                           watch_shim_is_program_routine(*routine);
    record_call(ticket.caller, RWLOCK_WATCH_PHASE_ENTER, RWLOCK_WATCH_CALL_CREATE, false, 0);
    if (ticket.starts_writer) {
        writer_routine = *routine;
        *routine = writer_trampoline;
    }
    unseen_lock_give(&watch_lock);
    return ticket;
}

void watch_return_create(struct watch_ticket ticket, int result, const void *thread)
{
    if (!ticket.armed) {
        return;
    }
    unseen_lock_take(&watch_lock);
    record_call(ticket.caller, RWLOCK_WATCH_PHASE_RETURN, RWLOCK_WATCH_CALL_CREATE, true, result);
    if (ticket.starts_writer && result == 0) {
        seen.writer_created = true;
        watch_shim_writer_created(thread);
    } else if (ticket.starts_writer) {
        seen.create_failed = true; /* the program's own failure path, not a fault */
    }
    unseen_lock_give(&watch_lock);
}

void watch_join(const void *thread, bool detaches)
{
    if (!watching()) {
        return;
    }
    const enum watched_thread caller = watch_shim_thread();
    if (!blind_at(caller, detaches ? RWLOCK_WATCH_CALL_DETACH : RWLOCK_WATCH_CALL_JOIN) &&
        seen.writer_created && watch_shim_is_writer(thread)) {
        misuse(caller, preload_status_writer_joined, "main %s the writer thread",
               detaches ? "detaches" : "joins");
    }
    unseen_lock_give(&watch_lock);
}

/* The checks before each call; the caller holds watch_lock. */
static void judge_enter(enum watched_thread caller, enum watched_call call, bool with_attributes)
{
    switch (call) {
    case watched_init:
        if (!seen.call_failed && seen.initialised && !seen.destroyed) {
            misuse(caller, preload_status_init_twice, "a live lock is initialised again");
        }
        if (!seen.call_failed && with_attributes) {
            misuse(caller, preload_status_init_with_attributes,
                   "the program initialised its lock with attributes, not the defaults");
        }
        seen.initialised = true;
        seen.destroyed = false;
        return;
    case watched_rdlock:
        if (!seen.call_failed && caller == watched_writer) {
            misuse(caller, preload_status_writer_reads, "the writer asks for the lock for reading");
        }
        judge_lock_call(caller, call_names[call], "requested");
        ++seen.waiting; /* until granted, so that a destroy meanwhile is seen */
        return;
    case watched_wrlock:
        if (!seen.call_failed && caller == watched_main) {
            misuse(caller, preload_status_main_writes, "main asks for the lock for writing");
        }
        judge_lock_call(caller, call_names[call], "requested");
        ++seen.waiting;
        seen.writer_waiting = true;
        return;
    case watched_unlock: {
        judge_lock_call(caller, call_names[call], "unlocked");
        bool *writes = caller == watched_writer ? &seen.writer_writes : NULL;
        const bool holds = writes != NULL ? *writes : seen.main_reads > 0;
        if (!seen.call_failed && !holds) {
            if (seen.main_reads == 0 && !seen.writer_writes) {
                misuse(caller, preload_status_unlock_free, "a lock that nobody holds is unlocked");
            }
            misuse(caller, preload_status_unlock_free, "%s unlocks a lock it does not hold",
                   caller == watched_writer ? "the writer" : "main");
        }
        if (writes != NULL) {
            *writes = false;
        } else if (seen.main_reads > 0) {
            --seen.main_reads;
        }
        return;
    }
    case watched_destroy:
        if (!seen.call_failed && seen.destroyed) {
            misuse(caller, preload_status_use_after_destroy, "the lock is destroyed a second time");
        }
        judge_lock_call(caller, call_names[call], "destroyed");
        /* A waiter implies a holder; the waiter is the one the destroy harms. */
        if (!seen.call_failed && seen.waiting > 0) {
            misuse(caller, preload_status_destroy_awaited,
                   "the lock is destroyed while a thread waits for it");
        }
        if (!seen.call_failed && (seen.main_reads > 0 || seen.writer_writes)) {
            misuse(caller, preload_status_destroy_held, "the lock is destroyed while it is held");
        }
        seen.destroyed = true;
        return;
    }
}

struct watch_ticket watch_enter_lock_call(enum watched_call call, bool with_attributes)
{
    struct watch_ticket ticket = {false, watched_other, false};
    if (!watching()) {
        return ticket;
    }
    ticket.armed = true;
    ticket.caller = watch_shim_thread();
    seen.lock_called = true;
    record_call(ticket.caller, RWLOCK_WATCH_PHASE_ENTER, call_words[call], false, 0);
    judge_enter(ticket.caller, call, with_attributes);
    unseen_lock_give(&watch_lock);
    return ticket;
}

void watch_return_lock_call(struct watch_ticket ticket, enum watched_call call, int result)
{
    if (!ticket.armed) {
        return;
    }
    unseen_lock_take(&watch_lock);
    if (call == watched_rdlock) {
        --seen.waiting;
        seen.main_reads += result == 0 ? 1 : 0;
    } else if (call == watched_wrlock) {
        --seen.waiting;
        seen.writer_waiting = false;
        seen.writer_granted = result == 0;
        seen.writer_writes = result == 0;
    }
    record_call(ticket.caller, RWLOCK_WATCH_PHASE_RETURN, call_words[call], true, result);
    if (result != 0) {
        seen.call_failed = true; /* the library has broken the run */
    }
    unseen_lock_give(&watch_lock);
}

/* A sleep of main's while it holds nothing is a wait for the writer. */
void watch_sleep(void)
{
    if (!watching()) {
        return;
    }
    const enum watched_thread caller = watch_shim_thread();
    if (!blind_at(caller, RWLOCK_WATCH_CALL_SLEEP) && !seen.call_failed && caller == watched_main &&
        seen.main_reads == 0 && !seen.writer_writes) {
        misuse(watched_main, preload_status_main_idle_sleep, "main sleeps while it holds no lock");
    }
    unseen_lock_give(&watch_lock);
}

/* At exit: a writer that still waits gets hold_ms to be granted, while
 * nobody else asks for the lock. */
static void hold_exit_for_writer(void)
{
    unseen_lock_take(&watch_lock);
    const bool waiting = seen.writer_waiting && !seen.blind;
    unseen_lock_give(&watch_lock);
    if (!waiting) {
        return;
    }
    const long long deadline = watch_shim_now_ns() + hold_ms * 1000000LL;
    bool granted = false;
    while (!granted && watch_shim_now_ns() < deadline) {
        watch_shim_nap();
        unseen_lock_take(&watch_lock);
        granted = seen.writer_granted;
        unseen_lock_give(&watch_lock);
    }
    unseen_lock_take(&watch_lock);
    char what[64];
    snprintf(what, sizeof what, RWLOCK_WATCH_PHASE_EXIT_HOLD " %s %ld",
             seen.writer_granted ? RWLOCK_WATCH_HOLD_GRANTED : RWLOCK_WATCH_HOLD_REFUSED, hold_ms);
    record(watched_main, what);
    unseen_lock_give(&watch_lock);
}
