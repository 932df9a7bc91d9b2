/*
 * A coarse timer for a build that no preloaded library can reach (a Windows
 * program under Wine, a Pth program whose sleeps never reach the C
 * library's usleep): every sleep is rounded up to whole ticks of
 * RWLOCK_COARSE_TIMER_TICK_US microseconds, as the coarse-timer library
 * (preload/coarse_timer.c) does for a program it is preloaded into, by the rule
 * both share (preload/coarse_tick_rule.h): the same setting, the
 * same refusal of a tick it cannot read (one line on stderr, the same status)
 * and the same rounding.
 *
 * The setting is read once, before main, while no other thread exists: a
 * refusal at the first sleep would end the process while the writer starts,
 * and Wine crashed on that (status 139) about once in 40 runs here.
 */
#ifndef RWLOCK_COARSE_TICK_H
#define RWLOCK_COARSE_TICK_H

#include <stdio.h>
#include <stdlib.h>

/* From preload/, which the build's toolchain file puts on the include path. */
#include "coarse_tick_rule.h"

/* 0: every sleep lasts as long as asked. Written only before main. */
static unsigned long long rwlock_coarse_tick_us;

__attribute__((constructor)) static void rwlock_coarse_tick_take(void)
{
    const char *text = getenv(RWLOCK_COARSE_TICK_SETTING);
    if (text != NULL && *text != '\0' && !rwlock_coarse_tick_read(text, &rwlock_coarse_tick_us)) {
        fprintf(stderr, RWLOCK_COARSE_TIMER_NAME ": " RWLOCK_COARSE_TICK_REFUSAL "%s\n", text);
        exit(RWLOCK_COARSE_TICK_REFUSED_STATUS);
    }
}

static inline unsigned long long rwlock_coarse_tick_rounded(unsigned long long usec)
{
    return rwlock_coarse_tick_round(usec, rwlock_coarse_tick_us);
}

#endif
