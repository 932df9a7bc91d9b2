/*
 * A coarse timer for a build that no preloaded library can reach (a Windows
 * program under Wine, a Pth program whose sleeps never reach the C
 * library's usleep): every sleep is rounded up to whole ticks of
 * RWLOCK_COARSE_TIMER_TICK_US microseconds, as the coarse-timer library
 * (tools/coarse_timer) does for a program it is preloaded into, with the
 * same setting, the same refusal of a tick it cannot read (one line on
 * stderr, status 80) and the same rounding.
 *
 * The variable is read at each sleep rather than once: both threads sleep,
 * the first time at about the same moment, and nothing sets it meanwhile, so
 * reading it needs no state shared between them; only a refusal does.
 */
#ifndef RWLOCK_COARSE_TICK_H
#define RWLOCK_COARSE_TICK_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

/* Both threads sleep first at about the same moment, so both may find the
   tick unreadable at once; a second exit() while the first runs is undefined
   (Wine crashed on it about once in 50 runs). The first refuses; any other
   waits in the real sleep, RWLOCK_REAL_USLEEP of the including header, for
   that exit to end it. */
static inline void rwlock_coarse_tick_refuse(const char *text)
{
    static int refused;
    if (__atomic_exchange_n(&refused, 1, __ATOMIC_ACQ_REL)) {
        for (;;) {
            RWLOCK_REAL_USLEEP(1000000);
        }
    }
    fprintf(stderr,
            "coarse_timer: RWLOCK_COARSE_TIMER_TICK_US is not a tick of 0 to 10000000 "
            "microseconds: %s\n",
            text);
    exit(80);
}

static inline unsigned long long rwlock_coarse_tick_rounded(unsigned long long usec)
{
    const char *text = getenv("RWLOCK_COARSE_TIMER_TICK_US");
    if (text == NULL || *text == '\0') {
        return usec;
    }
    char *end = NULL;
    errno = 0;
    const unsigned long long tick = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || tick > 10000000ULL) {
        rwlock_coarse_tick_refuse(text);
    }
    return tick == 0 ? usec : (usec + tick - 1) / tick * tick;
}

#endif
