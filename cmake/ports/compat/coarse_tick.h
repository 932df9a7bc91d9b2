/*
 * A coarse timer for a build that no preloaded library can reach (a Windows
 * program under Wine, a Pth program whose sleeps never reach the C
 * library's usleep): every sleep is rounded up to whole ticks of
 * RWLOCK_COARSE_TIMER_TICK_US microseconds, as the coarse-timer library
 * (tools/coarse_timer) does for a program it is preloaded into, with the
 * same setting, the same refusal of a tick it cannot read (one line on
 * stderr, status 80) and the same rounding.
 *
 * The setting is read once, before main, while no other thread exists: a
 * refusal at the first sleep would end the process while the writer starts,
 * and Wine crashed on that (status 139) about once in 40 runs here.
 */
#ifndef RWLOCK_COARSE_TICK_H
#define RWLOCK_COARSE_TICK_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

/* 0: every sleep lasts as long as asked. Written only before main. */
static unsigned long long rwlock_coarse_tick_us;

__attribute__((constructor)) static void rwlock_coarse_tick_read(void)
{
    const char *text = getenv("RWLOCK_COARSE_TIMER_TICK_US");
    if (text == NULL || *text == '\0') {
        return;
    }
    char *end = NULL;
    errno = 0;
    const unsigned long long tick = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || tick > 10000000ULL) {
        fprintf(stderr,
                "coarse_timer: RWLOCK_COARSE_TIMER_TICK_US is not a tick of 0 to 10000000 "
                "microseconds: %s\n",
                text);
        exit(80);
    }
    rwlock_coarse_tick_us = tick;
}

static inline unsigned long long rwlock_coarse_tick_rounded(unsigned long long usec)
{
    const unsigned long long tick = rwlock_coarse_tick_us;
    return tick == 0 ? usec : (usec + tick - 1) / tick * tick;
}

#endif
