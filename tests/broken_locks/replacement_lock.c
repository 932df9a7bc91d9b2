/*
 * libbroken_lock_VARIANT: a replacement POSIX read-write lock, built on one
 * mutex and two condition variables, with one planted fault per build.
 * Preloaded into the real rwlock_exercise, it stands in for a thread library
 * whose lock a porter wants to judge, so that each verdict of rwlock_report
 * can be shown to fire on the fault it names, and to stay quiet on a lock that
 * is only slow or serves the other side first.
 *
 * The variants, the fault each plants and what a run of the program shows
 * (a "tick" run preloads the coarse timer with a 4 ms tick, so that the writer
 * asks in the middle of main's loop, about iteration 48):
 *
 *   sound_writer_first   none. A read request waits while a writer holds or
 *                        waits; the last reader's release hands the lock to
 *                        the waiting writer at once. A writer that asks
 *                        during main's read hold is served at its release,
 *                        before main's next request; exit 0.
 *   sound_reader_first   none. A read request is granted whenever no writer
 *                        holds the lock; a waiting writer is served once no
 *                        reader holds it and none has been granted it for
 *                        quiet_interval_us (100 ms). A writer that asks while
 *                        main loops is not served then, exit 0; a run that
 *                        holds main back after its loop sees it granted.
 *   sound_slow           none: sound_writer_first, each grant returning
 *                        slow_grant later. Exit 0, the loop much longer.
 *   lost_wakeup          no release ever wakes or hands over to a waiter.
 *                        Tick run: once a request waits, both threads wait
 *                        for ever on a lock that neither holds; no line comes.
 *   crash_in_unlock      SIGSEGV in main's unlock of iteration 48 (its 49th),
 *                        the narration ending with that call's line.
 *   crash_at_first_request  SIGSEGV in main's first read request.
 *   rdlock_eagain        every read request returns EAGAIN, taking nothing.
 *                        Tick run: main's "done" lines come while the writer
 *                        holds the lock.
 *   rdlock_edeadlk       a read request returns EDEADLK while the writer
 *                        holds the lock instead of waiting. Tick run: as
 *                        rdlock_eagain, from the writer's grant on.
 *   destroy_ebusy        destroying the free lock returns EBUSY. The
 *                        narration is a sound one; only the call's result
 *                        shows it.
 *   writer_never_granted a write request waits for ever, even on a free lock;
 *                        reads are still granted. Tick run: looks like
 *                        sound_reader_first; a run that holds main back until
 *                        the writer holds the lock never ends.
 *   exclusion_broken     a read request is granted while the writer holds the
 *                        lock, returning 0. Tick run: main's "done" lines come
 *                        while the writer holds it.
 *   sound_fair           none: requests are served in the order they came, a
 *                        run of readers together. A writer that asks during
 *                        main's read hold is served before main's next
 *                        request, which came after it.
 *
 * The faults below show only in one interleaving, which a natural run
 * rarely has and a forced schedule (rwlock_report --schedules) always does:
 *
 *   reader_first_edeadlk sound_reader_first, but a read request returns
 *                        EDEADLK while the writer holds the lock. Tick run:
 *                        the writer is not served while main loops, so main
 *                        never asks while it holds the lock; exit 0.
 *   release_window       sound_writer_first, but the last reader's release
 *                        finishes lazily, at the next read request: a writer
 *                        that asks in between, after the release has
 *                        returned and before main asks again, parks on a
 *                        wake-up that never comes, and main goes on reading.
 *                        The window is two lines of main's long; a tick run
 *                        almost never has the writer ask there.
 *   exclusion_across_cpus  sound_writer_first, but the readers are counted
 *                        per CPU and a write request looks only at its own
 *                        CPU's count: a writer on another CPU than main's is
 *                        granted while main holds its read lock. On one CPU
 *                        the lock is sound.
 *   fake_read_grant      sound_writer_first, but main's read request of
 *                        iteration 7 returns 0 without taking the lock (and
 *                        its release gives nothing back): only a writer that
 *                        holds the lock or asks for it about then sees it
 *                        (one that asks during main's hold of iteration 6
 *                        holds it when main asks in iteration 7), and the
 *                        tick has the writer ask near iteration 48.
 *
 * And these show only where a forced schedule stops a thread inside its
 * call, moves it to another CPU, or keeps the program's own clock:
 *
 *   late_fast_path       sound_writer_first, but from 150 ms after init a
 *                        read request goes straight in, without waiting for
 *                        a writer that holds the lock: only a writer that
 *                        asks at its real 200 ms, main's loop still running,
 *                        sees main granted during its hold. A tick run shows
 *                        it; every shortened schedule asks long before.
 *   readers_released_on_cpu  readers counted per CPU, as a scalable lock
 *                        keeps them, but each release taken off the count of
 *                        the CPU the reader runs on by then: a reader moved
 *                        during its hold leaves one count up for good, and
 *                        the writer, which waits for every CPU's count to
 *                        fall to zero, waits for ever.
 *   sound_per_cpu        none: readers_released_on_cpu with each release
 *                        taken off the count of the CPU it was granted on.
 *   writer_held_on_cpu   the mirror: the writer's hold marked on the CPU it
 *                        was granted on, and its release clearing the mark
 *                        of the CPU it runs on by then: a writer moved during
 *                        its hold leaves the lock looking held for good.
 *   timed_reader_wakeup  a writer's release wakes no waiting reader, which
 *                        looks again only when its wait times out, 1.5 s
 *                        later: main waits 1.5 s for a lock nobody holds,
 *                        and the run goes on as if nothing were wrong.
 *   unlock_minus_one     every release works and returns -1, which is no
 *                        error number.
 *   rdlock_minus_eintr   every read request returns -EINTR, a raw system
 *                        call's result, taking nothing.
 *   release_while_spinning  a writer that finds the lock held looks again
 *                        spin_looks times before it parks; a last reader's
 *                        release that comes while it spins marks the
 *                        hand-over as done, and the spinning writer, seeing
 *                        that, parks for a wake-up that never comes. Only a
 *                        release made while the writer is inside its request
 *                        shows it.
 *
 * Each fault is certain wherever the program's schedule reaches it: the
 * writer-first handover puts the writer in possession at main's release, so
 * main's next request always finds it holding the lock.
 *
 * The lock's state lives here, not inside pthread_rwlock_t: that type's size
 * and layout are the C library's, which this library must not assume, and the
 * program has exactly one lock. A call on any other lock ends the process
 * with status 80 (preload_status_bad_setup), as does a use before init or
 * after destroy, so that a program this library does not fit cannot pass for
 * a broken lock.
 *
 * Built as a static library too, and for Windows, it is linked into the
 * program instead, with the watch (tests/linked_locks), and judged as it is
 * preloaded.
 *
 * Only the pthread_rwlock_* functions are exported. None of them calls
 * another function this library defines through the symbol table, so the
 * library never intercepts its own calls; it sleeps with nanosleep, which no
 * preloaded library of the bench wraps, and writes diagnostics with write(2).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdbool.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define PRELOAD_NAME BROKEN_LOCK_NAME
#ifdef _WIN32
/* Built for Windows only to be linked into the program (tests/linked_locks):
 * nothing is exported, and there is no dynamic loader to ask. */
#include <windows.h>

#include "preload_portable.h"
#define PRELOAD_EXPORT
#else
#include "preload.h"
#endif

enum variant {
    sound_writer_first,
    sound_reader_first,
    sound_slow,
    lost_wakeup,
    crash_in_unlock,
    crash_at_first_request,
    rdlock_eagain,
    rdlock_edeadlk,
    destroy_ebusy,
    writer_never_granted,
    exclusion_broken,
    sound_fair,
    reader_first_edeadlk,
    release_window,
    exclusion_across_cpus,
    fake_read_grant,
    late_fast_path,
    readers_released_on_cpu,
    sound_per_cpu,
    writer_held_on_cpu,
    timed_reader_wakeup,
    unlock_minus_one,
    rdlock_minus_eintr,
    release_while_spinning,
};

/* Chosen per build, by the compile definition BROKEN_LOCK_VARIANT. */
static const enum variant planted = BROKEN_LOCK_VARIANT;

/* main's unlock that crash_in_unlock crashes in: that of iteration 48. */
static const int crashing_main_unlock = 49;

/* fake_read_grant's false grant: main's read request of iteration 7. */
static const unsigned long faked_read_grant = 7;

/* exclusion_across_cpus counts the readers of each CPU up to this one. */
enum { counted_cpus = 1024 };

/* sound_slow's delay of every grant: a few of main's 1 ms holds. */
static const long slow_grant_us = 3000;

/* late_fast_path's read requests go straight in from this long after init:
 * before the writer's own 200 ms delay ends, after any forced schedule has
 * had the writer ask (main's whole loop takes about 105 ms). */
static const long late_fast_path_after_us = 150000;

/* timed_reader_wakeup's waiting reader looks again after this long. */
static const long reader_timeout_us = 1500000;

/* release_while_spinning's writer looks this many times before it parks,
 * giving up the CPU after each look: a millisecond or two of its own time,
 * however long a busy CPU makes it wait for each turn. */
static const int spin_looks = 2000;

/* How long sound_reader_first's waiting writer needs the lock left alone by
 * readers. Main, asking again at once, takes a read lock every few ms while
 * it loops, so the writer is not served then, unless one iteration of main's
 * takes longer than this; once main stops asking, the writer is granted
 * within two intervals. */
static const long quiet_interval_us = 100000;

static pthread_mutex_t state_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Read requests may go on: the writer has let go. */
static pthread_cond_t readers_turn = PTHREAD_COND_INITIALIZER;
/* The lock was handed to a waiting writer; on the monotonic clock, for
 * sound_reader_first's timed waits, where the condition variables take
 * another clock (winpthreads' keep the realtime one only). */
static pthread_cond_t writer_turn;
#ifdef _WIN32
static const clockid_t wait_clock = CLOCK_REALTIME;
#else
static const clockid_t wait_clock = CLOCK_MONOTONIC;
#endif
/* release_window's parked writer waits here; nobody signals it. */
static pthread_cond_t drained = PTHREAD_COND_INITIALIZER;

/* Guarded by state_mutex. */
static struct {
    const pthread_rwlock_t *lock; /* the lock served; NULL outside init..destroy */
    pthread_t main_thread;        /* the thread that initialised it */
    int readers;
    bool writer_holds;
    bool handed_over; /* writer_holds for a waiting writer not yet awake */
    pthread_t writer; /* the holder, once writer_holds && !handed_over */
    int writers_waiting;
    unsigned long read_grants;
    int main_unlocks;
    /* sound_fair: the order of the requests, by ticket. */
    unsigned long next_ticket;
    unsigned long serving_ticket;
    /* release_window: the last reader's release is not finished yet. */
    bool draining;
    /* exclusion_across_cpus and the per-CPU variants: the readers that hold
     * the lock, counted on each CPU. */
    int readers_on_cpu[counted_cpus];
    /* writer_held_on_cpu: the CPUs whose mark says the writer holds. */
    bool writer_on_cpu[counted_cpus];
    /* late_fast_path: when the lock was initialised. */
    struct timespec initialised;
    /* release_while_spinning: a writer spins in its request; a release came
     * meanwhile. */
    bool writer_spinning;
    bool released_while_spinning;
} state;

/* Read holds are told apart from stray unlocks per thread. */
static _Thread_local int reads_held;
/* exclusion_across_cpus: the CPU each of this thread's read holds counts on. */
static _Thread_local int read_cpu;
/* fake_read_grant: this thread "holds" a read lock it was never given. */
static _Thread_local bool holds_fake_read;

/* A real crash, whatever the program did with SIGSEGV: its default action,
 * unblocked, so that raise cannot return. On Windows, the crash a Windows
 * program has: an access violation that no handler takes. */
static _Noreturn void crash(void)
{
#ifdef _WIN32
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, NULL);
#else
    signal(SIGSEGV, SIG_DFL);
    sigset_t segv;
    sigemptyset(&segv);
    sigaddset(&segv, SIGSEGV);
    pthread_sigmask(SIG_UNBLOCK, &segv, NULL);
    raise(SIGSEGV);
#endif
    /* cppcheck-suppress unreachableCode ; C declares raise as returning,
     * so a _Noreturn function needs an end after it. */
    preload_fail("SIGSEGV did not end the process");
}

__attribute__((constructor)) static void broken_lock_init(void)
{
    pthread_condattr_t timed;
    if (pthread_condattr_init(&timed) != 0 ||
        (wait_clock != CLOCK_REALTIME && pthread_condattr_setclock(&timed, wait_clock) != 0) ||
        pthread_cond_init(&writer_turn, &timed) != 0) {
        preload_fail("cannot make a condition variable on the monotonic clock");
    }
    pthread_condattr_destroy(&timed);
}

/* Takes the state for a call on lock, which must be the one served. */
static void enter(const pthread_rwlock_t *lock)
{
    pthread_mutex_lock(&state_mutex);
    if (state.lock == NULL) {
        preload_fail("a read-write lock used before pthread_rwlock_init or after destroy");
    }
    if (lock != state.lock) {
        preload_fail("a second read-write lock; this library serves only one");
    }
}

static void leave(void)
{
    pthread_mutex_unlock(&state_mutex);
}

static bool on_main_thread(void)
{
    return pthread_equal(pthread_self(), state.main_thread) != 0;
}

static void sleep_us(long us)
{
    struct timespec left = {us / 1000000, us % 1000000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* What a grant costs; called without the state. */
static void grant_delay(void)
{
    if (planted == sound_slow) {
        sleep_us(slow_grant_us);
    }
}

/* The variants built on sound_reader_first. */
static const bool readers_first = planted == sound_reader_first || planted == reader_first_edeadlk;

static long long us_since(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)(now.tv_sec - since->tv_sec) * 1000000LL +
           (now.tv_nsec - since->tv_nsec) / 1000L;
}

/* Whether the writer holds the lock, as the lock sees it: writer_held_on_cpu
 * by its marks. */
static bool writer_in(void)
{
    if (planted != writer_held_on_cpu || state.handed_over) {
        return state.writer_holds;
    }
    for (int cpu = 0; cpu < counted_cpus; ++cpu) {
        if (state.writer_on_cpu[cpu]) {
            return true;
        }
    }
    return false;
}

/* Whether a reader holds the lock, as the lock sees it: the per-CPU
 * variants by every CPU's count. */
static bool reader_in(void)
{
    if (planted != readers_released_on_cpu && planted != sound_per_cpu) {
        return state.readers > 0;
    }
    for (int cpu = 0; cpu < counted_cpus; ++cpu) {
        if (state.readers_on_cpu[cpu] != 0) {
            return true;
        }
    }
    return false;
}

static bool read_must_wait(void)
{
    if (planted == exclusion_broken) {
        return false;
    }
    if (planted == late_fast_path && us_since(&state.initialised) >= late_fast_path_after_us) {
        return false;
    }
    return readers_first ? writer_in() : writer_in() || state.writers_waiting > 0;
}

/* The CPU the calling thread runs on, as exclusion_across_cpus counts it. */
static int current_cpu(void)
{
#ifdef _WIN32
    const int cpu = (int)GetCurrentProcessorNumber();
#else
    const int cpu = sched_getcpu();
#endif
    return cpu >= 0 && cpu < counted_cpus ? cpu : 0;
}

/* The readers a write request sees: all of them, or under
 * exclusion_across_cpus only those of its own CPU. */
static bool readers_seen_by_writer(void)
{
    return planted == exclusion_across_cpus ? state.readers_on_cpu[current_cpu()] > 0 : reader_in();
}

/* After a release: the lock goes to a waiting writer at once where writers
 * come first, else the readers may try again. sound_fair's waiters look for
 * their own turn. */
static void pass_on(void)
{
    if (planted == sound_fair) {
        pthread_cond_broadcast(&readers_turn);
        return;
    }
    if (planted == lost_wakeup || writer_in() || reader_in()) {
        return;
    }
    if (!readers_first && state.writers_waiting > 0) {
        --state.writers_waiting;
        state.writer_holds = true;
        state.handed_over = true;
        pthread_cond_signal(&writer_turn);
    } else if (planted != timed_reader_wakeup) {
        pthread_cond_broadcast(&readers_turn);
    }
}

/* A read request's wait; timed_reader_wakeup's looks again at its time-out,
 * since nothing wakes it. */
static void wait_for_readers_turn(void)
{
    if (planted != timed_reader_wakeup) {
        pthread_cond_wait(&readers_turn, &state_mutex);
        return;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += reader_timeout_us % 1000000 * 1000;
    deadline.tv_sec += reader_timeout_us / 1000000 + deadline.tv_nsec / 1000000000;
    deadline.tv_nsec %= 1000000000;
    pthread_cond_timedwait(&readers_turn, &state_mutex, &deadline);
}

/* release_while_spinning: a writer that finds the lock held spins a while,
 * the state let go, before it parks; true once it holds the lock. */
static bool spin_for_the_lock(void)
{
    state.writer_spinning = true;
    for (int look = 0; look < spin_looks; ++look) {
        leave();
        sched_yield();
        pthread_mutex_lock(&state_mutex);
        if (state.released_while_spinning) {
            for (;;) {
                pthread_cond_wait(&drained, &state_mutex); /* the fault: nobody wakes it */
            }
        }
        if (!writer_in() && !reader_in() && state.writers_waiting == 0) {
            state.writer_spinning = false;
            state.writer_holds = true;
            return true;
        }
    }
    state.writer_spinning = false;
    return false;
}

/* Waits on writer_turn until interval_us has passed, spurious wake-ups and
 * all; nobody signals it under sound_reader_first. */
static void wait_out(long interval_us)
{
    struct timespec deadline;
    clock_gettime(wait_clock, &deadline);
    deadline.tv_nsec += interval_us % 1000000 * 1000;
    deadline.tv_sec += interval_us / 1000000 + deadline.tv_nsec / 1000000000;
    deadline.tv_nsec %= 1000000000;
    while (pthread_cond_timedwait(&writer_turn, &state_mutex, &deadline) == 0) {
    }
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock,
                                       const pthread_rwlockattr_t *attributes)
{
    (void)attributes;
    pthread_mutex_lock(&state_mutex);
    if (state.lock != NULL) {
        preload_fail("a second pthread_rwlock_init; this library serves one lock, once");
    }
    memset(&state, 0, sizeof state);
    state.lock = lock;
    state.main_thread = pthread_self();
    clock_gettime(CLOCK_MONOTONIC, &state.initialised);
    leave();
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    enter(lock);
    int result = 0;
    if (planted == destroy_ebusy || reader_in() || writer_in() || state.writers_waiting > 0) {
        result = EBUSY;
    } else {
        state.lock = NULL;
    }
    leave();
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    enter(lock);
    if (planted == crash_at_first_request && on_main_thread()) {
        crash();
    }
    if (planted == rdlock_eagain) {
        leave();
        return EAGAIN;
    }
    if (planted == rdlock_minus_eintr) {
        leave();
        return -EINTR;
    }
    if ((planted == rdlock_edeadlk || planted == reader_first_edeadlk) && state.writer_holds) {
        leave();
        return EDEADLK;
    }
    if (planted == fake_read_grant && on_main_thread() && state.read_grants == faked_read_grant) {
        ++state.read_grants;
        holds_fake_read = true;
        leave();
        return 0;
    }
    /* The last reader's release, finished only now: a writer that asked
     * meanwhile stays parked. */
    state.draining = false;
    if (planted == sound_fair) {
        const unsigned long ticket = state.next_ticket++;
        while (state.serving_ticket != ticket || state.writer_holds) {
            pthread_cond_wait(&readers_turn, &state_mutex);
        }
        ++state.serving_ticket; /* the readers after this one may come in beside it */
        pthread_cond_broadcast(&readers_turn);
    } else {
        while (read_must_wait()) {
            wait_for_readers_turn();
        }
    }
    ++state.readers;
    ++state.read_grants;
    ++reads_held;
    read_cpu = current_cpu();
    ++state.readers_on_cpu[read_cpu];
    leave();
    grant_delay();
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    enter(lock);
    if (planted == writer_never_granted) {
        for (;;) {
            pthread_cond_wait(&writer_turn, &state_mutex);
        }
    }
    if (planted == release_window && state.draining) {
        for (;;) {
            pthread_cond_wait(&drained, &state_mutex);
        }
    }
    if (planted == sound_fair) {
        const unsigned long ticket = state.next_ticket++;
        while (state.serving_ticket != ticket || state.readers > 0 || state.writer_holds) {
            pthread_cond_wait(&readers_turn, &state_mutex);
        }
        state.writer_holds = true;
    } else if (readers_first) {
        ++state.writers_waiting;
        bool quiet = false;
        while (state.writer_holds || state.readers > 0 || !quiet) {
            const unsigned long grants_before = state.read_grants;
            wait_out(quiet_interval_us);
            quiet = state.read_grants == grants_before;
        }
        --state.writers_waiting;
        state.writer_holds = true;
    } else if (planted == release_while_spinning && (writer_in() || reader_in()) &&
               spin_for_the_lock()) {
        /* granted while it spun */
    } else if (writer_in() || readers_seen_by_writer() || state.writers_waiting > 0) {
        ++state.writers_waiting;
        while (!state.handed_over) {
            pthread_cond_wait(&writer_turn, &state_mutex);
        }
        state.handed_over = false;
    } else {
        state.writer_holds = true;
    }
    if (planted == writer_held_on_cpu) {
        state.writer_on_cpu[current_cpu()] = true;
    }
    state.writer = pthread_self();
    leave();
    grant_delay();
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    enter(lock);
    if (on_main_thread() && ++state.main_unlocks == crashing_main_unlock &&
        planted == crash_in_unlock) {
        crash();
    }
    if (holds_fake_read) {
        holds_fake_read = false;
        leave();
        return 0;
    }
    if (state.writer_holds && !state.handed_over &&
        pthread_equal(state.writer, pthread_self()) != 0) {
        state.writer_holds = false;
        state.writer_on_cpu[current_cpu()] = false; /* writer_held_on_cpu: the fault */
        ++state.serving_ticket;
    } else if (reads_held > 0) {
        --reads_held;
        --state.readers;
        /* readers_released_on_cpu: the fault */
        --state.readers_on_cpu[planted == readers_released_on_cpu ? current_cpu() : read_cpu];
        if (planted == release_while_spinning && state.readers == 0 && state.writer_spinning) {
            state.released_while_spinning = true; /* the fault */
        }
        if (planted == release_window && state.readers == 0 && state.writers_waiting == 0) {
            state.draining = true; /* finished by the next read request */
            leave();
            return 0;
        }
    } else {
        leave();
        return EPERM; /* a thread that holds nothing: a refused request's unlock */
    }
    pass_on();
    leave();
    return planted == unlock_minus_one ? -1 : 0;
}
