/*
 * The coarse tick's protocol, written once for everything that speaks it: the
 * preloaded library (coarse_timer.c), the compatibility header of the builds
 * that no preloaded library can reach (cmake/ports/compat/coarse_tick.h) and
 * rwlock_report, which sets the tick and waits for the library's word that it
 * keeps it. All of them read the same settings, refuse the same ticks with
 * the same words and status, and round alike. Plain C with nothing but the C
 * library, so that C and C++ include it alike; cmake/ports.cmake reads the
 * setting's name from here too.
 */
#ifndef RWLOCK_COARSE_TICK_RULE_H
#define RWLOCK_COARSE_TICK_RULE_H

#include <errno.h>
#include <stdbool.h>
#include <stdlib.h>

#include "preload_status.h"

/* The name the coarse timer's diagnostics carry, wherever it is built in. */
#define RWLOCK_COARSE_TIMER_NAME "coarse_timer"

/* The tick, in whole microseconds. */
#define RWLOCK_COARSE_TICK_SETTING "RWLOCK_COARSE_TIMER_TICK_US"
/* A descriptor to which the library writes the tick it keeps, in
 * microseconds and a newline, and which it then closes. */
#define RWLOCK_COARSE_TICK_ANNOUNCE_SETTING "RWLOCK_COARSE_TIMER_REPORT_FD"

/* The setting's unit, and rwlock_report's (--tick MS). */
#define RWLOCK_COARSE_TICK_US_PER_MS 1000

/* The longest tick, 10 s, in microseconds and in rwlock_report's whole
 * milliseconds. */
#define RWLOCK_COARSE_TICK_MAX_US 10000000
#define RWLOCK_COARSE_TICK_MAX_MS (RWLOCK_COARSE_TICK_MAX_US / RWLOCK_COARSE_TICK_US_PER_MS)

#define RWLOCK_COARSE_TICK_WORDS_(number) #number
#define RWLOCK_COARSE_TICK_WORDS(number) RWLOCK_COARSE_TICK_WORDS_(number)

/* A tick that cannot be read ends the process with this status, after a
 * line on stderr: the library's name, these words and the setting's text. */
#define RWLOCK_COARSE_TICK_REFUSED_STATUS preload_status_bad_setup
#define RWLOCK_COARSE_TICK_REFUSAL                                                                 \
    RWLOCK_COARSE_TICK_SETTING " is not a tick of 0 to " RWLOCK_COARSE_TICK_WORDS(                 \
        RWLOCK_COARSE_TICK_MAX_US) " microseconds: "

/* The tick the setting's text names, in microseconds, or false if it names
 * none: whole microseconds, 0 (no tick) to RWLOCK_COARSE_TICK_MAX_US. */
static inline bool rwlock_coarse_tick_read(const char *text, unsigned long long *tick_us)
{
    char *end = NULL;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' ||
        value > RWLOCK_COARSE_TICK_MAX_US) {
        return false;
    }
    *tick_us = value;
    return true;
}

/* A sleep of usec rounded up to whole ticks, in 64 bits, so that it is never
 * made shorter than asked; a tick of 0 leaves it as it is. */
static inline unsigned long long rwlock_coarse_tick_round(unsigned long long usec,
                                                          unsigned long long tick_us)
{
    return tick_us == 0 ? usec : (usec + tick_us - 1) / tick_us * tick_us;
}

#endif
