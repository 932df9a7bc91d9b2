/*
 * libbroken_lock_VARIANT, the unusual ones: replacement read-write locks of
 * designs a porter may bring that the bench's own locks (replacement_lock.c)
 * do not have, built once per variant, for the catalogue: each must get the
 * verdict its design deserves. All but the last two are sound and serve a
 * waiting writer first, as replacement_lock.c's sound_writer_first does;
 * what differs is what each does besides, inside the program's calls or
 * beside them, with the functions that the bench's own preloaded libraries
 * (the watch, the probe, the coarse timer) stand in for:
 *
 *   sleeps_in_request    a request that must wait backs off with usleep and
 *                        tries again, instead of sleeping on a condition.
 *   waits_in_request     the same, backing off in turn with nanosleep,
 *                        sched_yield and a futex wait with a timeout.
 *   busy_constructor     its constructor initialises, takes and releases a
 *                        lock of its own, starts a detached thread and
 *                        sleeps with usleep: all before main, some before
 *                        the constructors of the libraries preloaded ahead
 *                        of it have run.
 *   helper_at_init       pthread_rwlock_init starts a detached helper
 *                        thread of the library's own, which takes and
 *                        releases a lock of its own and sleeps, for ever.
 *   helper_at_first_wait the first request that must wait starts such a
 *                        helper, left joinable and never joined.
 *   slow_release         each of main's releases takes slow_release_us
 *                        before it lets go: main's loop lasts over 30 s.
 *   spins_in_call        main's read request of iteration 30 and the
 *                        writer's request each spin for spin_us, without
 *                        sleeping, before they are granted.
 *   untidy               every call takes memory it never gives back,
 *                        leaves errno set after it succeeds, and the init,
 *                        the write request and the destroy each write a
 *                        line on standard error.
 *   mutex_only           one holder at a time, reader or writer: a mutex
 *                        with a read-write lock's names. A release wakes
 *                        every waiter, and a reader that asks again at once
 *                        may come before the woken writer.
 *
 * And two that are broken:
 *
 *   exclusion_broken_with_helper  helper_at_init's helper, and a read
 *                        request granted while the writer holds the lock.
 *   livelock             a waiting writer is granted only once no reader
 *                        has tried for quiet_us; a reader that finds a
 *                        writer waiting backs off with usleep and tries
 *                        again, which keeps the writer waiting: once main
 *                        asks while the writer waits, neither is ever
 *                        granted, on one CPU or many.
 *
 * It serves the program's lock and the locks of its own, each by its
 * address, with state kept here: pthread_rwlock_t's layout is the C
 * library's. It calls the wrapped functions by their names, through the
 * symbol table, as a library of its own would; its waits are on a mutex
 * and condition variables, which nothing of the bench wraps.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define PRELOAD_NAME BROKEN_LOCK_NAME
#include "preload.h"

enum variant {
    sleeps_in_request,
    waits_in_request,
    busy_constructor,
    helper_at_init,
    helper_at_first_wait,
    slow_release,
    spins_in_call,
    untidy,
    mutex_only,
    exclusion_broken_with_helper,
    livelock,
};

/* Chosen per build, by the compile definition BROKEN_LOCK_VARIANT. */
static const enum variant planted = BROKEN_LOCK_VARIANT;

/* A back-off between two tries of a request that must wait. */
static const useconds_t back_off_us = 200;
/* slow_release: over 300 ms, so that main's 100 releases last over 30 s. */
static const long slow_release_us = 310000;
/* spins_in_call: hundreds of milliseconds of one call. */
static const long spin_us = 300000;
/* spins_in_call: main's read request that spins. */
static const int spinning_read = 30;
/* livelock: how long no reader may have tried before a writer gets in: ten
 * times the longest of the reader's back-offs, a 4 ms tick's usleep, and
 * more, so that a reader that keeps trying is never missed. */
static const long quiet_us = 50000;
/* The helper's round: a sleep, then a lock of its own taken and released. */
static const useconds_t helper_round_us = 20000;

/* The locks served, each by its address: the program's and the library's own. */
enum { most_locks = 4 };
struct lock_state {
    const pthread_rwlock_t *lock;
    int readers;
    bool writer_holds;
    int writers_waiting;
    pthread_t writer;
};

static pthread_mutex_t state_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static struct lock_state locks[most_locks];
/* livelock: a reader's tries, which keep a waiting writer out; made by
 * main while the writer sleeps without the state. */
static atomic_ulong reader_tries;
/* untidy: every block it took, kept so that it is never given back. */
static void *taken;
static int main_reads;
static atomic_int futex_word;

static _Thread_local int reads_held;

static struct lock_state *state_of(const pthread_rwlock_t *lock)
{
    for (int i = 0; i < most_locks; ++i) {
        if (locks[i].lock == lock) {
            return &locks[i];
        }
    }
    preload_fail("a read-write lock used before pthread_rwlock_init");
}

static bool on_main_thread(void)
{
    return (pid_t)syscall(SYS_gettid) == getpid();
}

static void say(const char *what)
{
    char line[128];
    const int length = snprintf(line, sizeof line, "%s: %s\n", BROKEN_LOCK_NAME, what);
    const ssize_t unused = write(STDERR_FILENO, line, (size_t)length);
    (void)unused;
}

/* untidy: a block taken at every call and never given back, chained to
 * the others so that a leak checker finds it still reachable. */
static void take_memory(void)
{
    void **block = malloc(64);
    if (block != NULL) {
        *block = taken;
        taken = block;
    }
}

static void spin_for(long us)
{
    struct timespec start;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000L < us);
}

static void *helper(void *argument)
{
    (void)argument;
    pthread_rwlock_t own;
    pthread_rwlock_init(&own, NULL);
    for (;;) {
        usleep(helper_round_us);
        pthread_rwlock_rdlock(&own);
        pthread_rwlock_unlock(&own);
    }
    return NULL;
}

static void start_helper(bool detached)
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, helper, NULL) != 0) {
        preload_fail("cannot start the helper thread");
    }
    if (detached) {
        pthread_detach(thread);
    }
}

__attribute__((constructor)) static void unusual_lock_init(void)
{
    if (planted != busy_constructor) {
        return;
    }
    static pthread_rwlock_t own;
    pthread_rwlock_init(&own, NULL);
    pthread_rwlock_rdlock(&own);
    pthread_rwlock_unlock(&own);
    pthread_rwlock_destroy(&own);
    start_helper(true);
    usleep(1000);
}

/* A request that must wait: on the condition, or, in the variants that
 * back off, without the state for a moment. */
static void wait_a_turn(int tries)
{
    switch (planted) {
    case sleeps_in_request:
    case livelock:
        pthread_mutex_unlock(&state_mutex);
        usleep(back_off_us);
        pthread_mutex_lock(&state_mutex);
        return;
    case waits_in_request: {
        const struct timespec pause = {0, back_off_us * 1000L};
        pthread_mutex_unlock(&state_mutex);
        if (tries % 3 == 0) {
            nanosleep(&pause, NULL);
        } else if (tries % 3 == 1) {
            sched_yield();
        } else {
            syscall(SYS_futex, &futex_word, FUTEX_WAIT_PRIVATE, 0, &pause, NULL, 0);
        }
        pthread_mutex_lock(&state_mutex);
        return;
    }
    case helper_at_first_wait: {
        static bool started;
        if (!started) {
            started = true;
            start_helper(false);
        }
        break;
    }
    default:
        break;
    }
    pthread_cond_wait(&changed, &state_mutex);
}

static int succeeded(void)
{
    if (planted == untidy) {
        take_memory();
        errno = EAGAIN;
    }
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock,
                                       const pthread_rwlockattr_t *attributes)
{
    (void)attributes;
    pthread_mutex_lock(&state_mutex);
    struct lock_state *free_state = NULL;
    for (int i = 0; i < most_locks && free_state == NULL; ++i) {
        free_state = locks[i].lock == NULL || locks[i].lock == lock ? &locks[i] : NULL;
    }
    if (free_state == NULL) {
        preload_fail("more read-write locks than this library serves");
    }
    memset(free_state, 0, sizeof *free_state);
    free_state->lock = lock;
    pthread_mutex_unlock(&state_mutex);
    if ((planted == helper_at_init || planted == exclusion_broken_with_helper) &&
        on_main_thread()) {
        static bool started;
        if (!started) {
            started = true;
            start_helper(true);
        }
    }
    if (planted == untidy) {
        say("init");
    }
    return succeeded();
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    pthread_mutex_lock(&state_mutex);
    struct lock_state *s = state_of(lock);
    const bool busy = s->readers > 0 || s->writer_holds || s->writers_waiting > 0;
    if (!busy) {
        s->lock = NULL;
    }
    pthread_mutex_unlock(&state_mutex);
    if (planted == untidy) {
        say("destroy");
    }
    return busy ? EBUSY : succeeded();
}

/* Whether a read request must wait: a mutex alone waits for any holder,
 * the broken lock lets a reader in beside the writer, and every other waits
 * while a writer holds the lock or waits for it. */
static bool read_must_wait(const struct lock_state *s)
{
    if (planted == mutex_only) {
        return s->readers > 0 || s->writer_holds;
    }
    if (planted == exclusion_broken_with_helper) {
        return s->writers_waiting > 0;
    }
    return s->writer_holds || s->writers_waiting > 0;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    if (planted == spins_in_call && on_main_thread() && main_reads++ == spinning_read) {
        spin_for(spin_us);
    }
    pthread_mutex_lock(&state_mutex);
    struct lock_state *s = state_of(lock);
    for (int tries = 0; read_must_wait(s); ++tries) {
        if (planted == livelock) {
            atomic_fetch_add(&reader_tries, 1);
        }
        wait_a_turn(tries);
    }
    ++s->readers;
    ++reads_held;
    pthread_mutex_unlock(&state_mutex);
    return succeeded();
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    if (planted == untidy) {
        say("a write request");
    }
    pthread_mutex_lock(&state_mutex);
    struct lock_state *s = state_of(lock);
    ++s->writers_waiting;
    for (int tries = 0; s->readers > 0 || s->writer_holds; ++tries) {
        wait_a_turn(tries);
    }
    while (planted == livelock) {
        const unsigned long tries_before = atomic_load(&reader_tries);
        const struct timespec quiet = {0, quiet_us * 1000L};
        pthread_mutex_unlock(&state_mutex);
        nanosleep(&quiet, NULL);
        pthread_mutex_lock(&state_mutex);
        if (atomic_load(&reader_tries) == tries_before && s->readers == 0 && !s->writer_holds) {
            break;
        }
    }
    --s->writers_waiting;
    s->writer_holds = true;
    s->writer = pthread_self();
    pthread_mutex_unlock(&state_mutex);
    if (planted == spins_in_call) {
        spin_for(spin_us);
    }
    return succeeded();
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    if (planted == slow_release && on_main_thread()) {
        const struct timespec slow = {0, slow_release_us * 1000L};
        nanosleep(&slow, NULL);
    }
    pthread_mutex_lock(&state_mutex);
    struct lock_state *s = state_of(lock);
    if (reads_held > 0 && s->readers > 0) {
        --reads_held;
        --s->readers;
    } else if (s->writer_holds && pthread_equal(s->writer, pthread_self()) != 0) {
        s->writer_holds = false;
    } else {
        pthread_mutex_unlock(&state_mutex);
        return EPERM;
    }
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&state_mutex);
    return succeeded();
}
