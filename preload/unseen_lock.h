/*
 * The lock with which a preloaded library guards the state it keeps between
 * the program's threads, made so that no checker of the program sees it.
 *
 * A pthread mutex would not do: ThreadSanitizer, helgrind and DRD each take a
 * mutex for a hand-over from the thread that releases it to the one that
 * takes it next. A library that takes one in both threads around each call
 * it wraps thus orders everything one thread did before such a call before
 * everything the other does after its next one, and supplies the order that
 * a program forgot (its writer's unlock before main's destroy, say): the
 * checkers would then prove the library, not the program.
 *
 * This lock is a C11 atomic_flag, and no checker takes it for an order:
 *  - ThreadSanitizer sees of a library built without it only the calls the
 *    library makes through its interceptors. Taking and giving the lock is an
 *    atomic instruction, and its back-off is sched_yield and clock_nanosleep,
 *    neither of which it takes for a hand-over.
 *  - helgrind and DRD see every access, and take no atomic instruction for a
 *    hand-over: they would report the flag and the state it guards as raced
 *    on. UNSEEN_BY_RACE_CHECKERS tells them to ignore those bytes. That adds
 *    no order either: only reports on the library's own bytes are lost.
 * Their client requests come from valgrind's headers, which only a machine
 * with valgrind has; without them the requests are left out, and outside
 * valgrind they do nothing anyway.
 *
 * The back-off yields the CPU, so that on one CPU the holder gets to run and
 * give the lock back, and after a while sleeps a little between tries, in
 * case the holder runs at a lower priority than the one waiting.
 */
#ifndef RWLOCK_UNSEEN_LOCK_H
#define RWLOCK_UNSEEN_LOCK_H

#include <sched.h>
#include <stdatomic.h>
#include <time.h>

#if defined(__has_include)
#if __has_include(<valgrind/helgrind.h>) && __has_include(<valgrind/drd.h>)
#include <valgrind/helgrind.h>
/* After helgrind.h: drd.h takes back the annotation macros both define. */
#include <valgrind/drd.h>
#define UNSEEN_BY_RACE_CHECKERS(variable)                                                          \
    do {                                                                                           \
        VALGRIND_HG_DISABLE_CHECKING(&(variable), sizeof(variable));                               \
        DRD_IGNORE_VAR(variable);                                                                  \
    } while (0)
#endif
#endif
#ifndef UNSEEN_BY_RACE_CHECKERS
#define UNSEEN_BY_RACE_CHECKERS(variable) ((void)sizeof(variable))
#endif

typedef atomic_flag unseen_lock;

#define UNSEEN_LOCK_INITIALIZER ATOMIC_FLAG_INIT

static inline void unseen_lock_take(unseen_lock *lock)
{
    enum { tries_before_sleeping = 100 };
    static const struct timespec between_tries = {0, 100000L};
    int tries = 0;
    while (atomic_flag_test_and_set_explicit(lock, memory_order_acquire)) {
        if (tries < tries_before_sleeping) {
            ++tries;
            sched_yield();
        } else {
            clock_nanosleep(CLOCK_MONOTONIC, 0, &between_tries, NULL);
        }
    }
}

static inline void unseen_lock_give(unseen_lock *lock)
{
    atomic_flag_clear_explicit(lock, memory_order_release);
}

#endif
