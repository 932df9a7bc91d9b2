/*
 * A coarse timer for a build that no preloaded library can reach (a Windows
 * program under Wine, a Pth program whose sleeps never reach the C
 * library's usleep): every sleep is rounded up to whole ticks of
 * RWLOCK_COARSE_TIMER_TICK_US microseconds, as the coarse-timer library does
 * for a program it is preloaded into. Unset, empty or 0 leaves sleeps as
 * they are.
 *
 * The variable is read at each sleep rather than once: both threads sleep,
 * the first time at about the same moment, and nothing sets it meanwhile, so
 * reading it needs no state shared between them.
 */
#ifndef RWLOCK_COARSE_TICK_H
#define RWLOCK_COARSE_TICK_H

#include <stdio.h>
#include <stdlib.h>

/* The longest tick accepted, 10 s, as the coarse-timer library's. */
#define RWLOCK_COARSE_TICK_MAX_US 10000000UL

static inline unsigned long rwlock_coarse_tick_rounded(unsigned long usec)
{
    const char *text = getenv("RWLOCK_COARSE_TIMER_TICK_US");
    if (text == NULL || *text == '\0') {
        return usec;
    }
    char *end = NULL;
    const unsigned long tick = strtoul(text, &end, 10);
    if (*end != '\0' || tick > RWLOCK_COARSE_TICK_MAX_US) {
        /* A run that went on without the tick asked for would measure
           something else than it says. */
        fprintf(stderr,
                "rwlock_exercise: RWLOCK_COARSE_TIMER_TICK_US=%s is not a tick of 0 to "
                "10000000 microseconds\n",
                text);
        exit(125);
    }
    return tick == 0 ? usec : (usec + tick - 1) / tick * tick;
}

#endif
