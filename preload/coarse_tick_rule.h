/*
 * The coarse timer's one rule, shared by the preloaded library
 * (coarse_timer.c) and the compatibility header of the builds that no
 * preloaded library can reach (cmake/ports/compat/coarse_tick.h), so that
 * both read the same setting, refuse the same ticks with the same words and
 * round alike. Plain C with nothing but the C library.
 */
#ifndef RWLOCK_COARSE_TICK_RULE_H
#define RWLOCK_COARSE_TICK_RULE_H

#include <errno.h>
#include <stdbool.h>
#include <stdlib.h>

#define RWLOCK_COARSE_TICK_SETTING "RWLOCK_COARSE_TIMER_TICK_US"
#define RWLOCK_COARSE_TICK_REFUSAL                                                                 \
    RWLOCK_COARSE_TICK_SETTING " is not a tick of 0 to 10000000 microseconds: "

/* The tick the setting's text names, in microseconds, or false if it names
 * none: whole microseconds, 0 (no tick) to 10 s. */
static inline bool rwlock_coarse_tick_read(const char *text, unsigned long long *tick_us)
{
    char *end = NULL;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > 10000000ULL) {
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
