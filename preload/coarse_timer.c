/*
 * libcoarse_timer: preloaded into a program, it makes every usleep() last a
 * whole number of timer ticks, as on a system whose clock ticks coarsely (a
 * 1 ms sleep then takes one full tick).
 *
 * Settings, taken at the first sleep and then removed from the environment,
 * so that a process the program starts sleeps as it would, while a launcher
 * that starts the program under the same preload (valgrind's, which never
 * sleeps) passes them on to it:
 *   RWLOCK_COARSE_TIMER_TICK_US=N     the tick, 0 to 10000000 microseconds;
 *                                     unset or 0 leaves sleeps as they are
 *   RWLOCK_COARSE_TIMER_REPORT_FD=FD  the library writes its tick in
 *                                     microseconds and a newline to this
 *                                     descriptor and closes it, so that
 *                                     whoever preloaded it knows it is in
 *                                     effect (rwlock_report --tick does)
 * Settings it cannot use, or a C library without usleep, end the process at
 * once with status 80 and one line on stderr. The settings' names, the ticks
 * refused and the rounding are the protocol of coarse_tick_rule.h, which
 * rwlock_report and the ports' compatibility header read too.
 *
 * Written in C, so that it loads into a program of any C library with nothing
 * else beside it. Its one rule: the wrapper never calls the function it
 * wraps except through the pointer to the real one.
 */
#define _GNU_SOURCE
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "coarse_tick_rule.h"
#include "unseen_lock.h"

#define PRELOAD_NAME RWLOCK_COARSE_TIMER_NAME
#include "preload.h"

/* Found at load, or at the first use that comes before it (preload.h). */
static int (*real_usleep)(useconds_t);

/* The settings, taken by whichever thread sleeps first. Both threads of the
 * program sleep, so the lock must order nothing between them that a checker
 * of the program sees (unseen_lock.h): a mutex, or pthread_once, would order
 * each sleep before the other thread's next one. */
static unseen_lock settings_lock = UNSEEN_LOCK_INITIALIZER;
static bool settings_taken;
static useconds_t tick_us;

__attribute__((constructor)) static void coarse_timer_init(void)
{
    PRELOAD_RESOLVE(real_usleep, "usleep");
    UNSEEN_BY_RACE_CHECKERS(settings_lock);
    UNSEEN_BY_RACE_CHECKERS(settings_taken);
    UNSEEN_BY_RACE_CHECKERS(tick_us);
}

static void take_settings(void)
{
    const char *tick = getenv(RWLOCK_COARSE_TICK_SETTING);
    if (tick != NULL && *tick != '\0') {
        unsigned long long value = 0;
        if (!rwlock_coarse_tick_read(tick, &value)) {
            preload_fail(RWLOCK_COARSE_TICK_REFUSAL "%s", tick);
        }
        tick_us = (useconds_t)value;
    }
    const char *announce_fd = getenv(RWLOCK_COARSE_TICK_ANNOUNCE_SETTING);
    if (announce_fd != NULL) {
        char line[32];
        snprintf(line, sizeof line, "%lu\n", (unsigned long)tick_us);
        preload_announce("the tick", RWLOCK_COARSE_TICK_ANNOUNCE_SETTING, announce_fd, line);
    }
    unsetenv(RWLOCK_COARSE_TICK_SETTING);
    unsetenv(RWLOCK_COARSE_TICK_ANNOUNCE_SETTING);
}

PRELOAD_EXPORT int usleep(useconds_t usec)
{
    unseen_lock_take(&settings_lock);
    if (!settings_taken) {
        take_settings();
        settings_taken = true;
    }
    const useconds_t tick = tick_us;
    unseen_lock_give(&settings_lock);
    /* Kept within what useconds_t holds: a sleep is never made shorter. */
    const useconds_t longest = (useconds_t)-1;
    const unsigned long long rounded = rwlock_coarse_tick_round(usec, tick);
    /* cppcheck-suppress knownConditionTrueFalse ; a false report: cppcheck
     * does not know useconds_t and takes (useconds_t)-1 for -1. */
    usec = rounded < longest ? (useconds_t)rounded : longest;
    return PRELOAD_REAL(real_usleep, "usleep")(usec);
}
