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
 * once with status 80 and one line on stderr.
 *
 * Written in C, so that it loads into a program of any C library with nothing
 * else beside it. Its one rule: the wrapper never calls the function it
 * wraps except through the pointer to the real one.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "coarse_tick_rule.h"

#define COARSE_TIMER_EXPORT __attribute__((visibility("default")))

enum { status_bad_setup = 80 };

static int (*real_usleep)(useconds_t);

/* The settings, taken by whichever thread sleeps first. A mutex rather than
 * pthread_once, so that helgrind and DRD see the hand-over too. */
static pthread_mutex_t settings_mutex = PTHREAD_MUTEX_INITIALIZER;
static bool settings_taken;
static useconds_t tick_us;

static _Noreturn void refuse(const char *what, const char *value)
{
    char message[256];
    int length = snprintf(message, sizeof message, "coarse_timer: %s%s\n", what, value);
    if (length > (int)sizeof message - 1) {
        length = (int)sizeof message - 1;
    }
    if (length > 0) {
        ssize_t unused = write(STDERR_FILENO, message, (size_t)length);
        (void)unused;
    }
    _exit(status_bad_setup);
}

static void announce(const char *fd_text)
{
    char *end = NULL;
    errno = 0;
    long fd = strtol(fd_text, &end, 10);
    char line[32];
    int length = snprintf(line, sizeof line, "%lu\n", (unsigned long)tick_us);
    if (errno != 0 || end == fd_text || *end != '\0' || fd < 0 || fd > INT_MAX ||
        write((int)fd, line, (size_t)length) != length) {
        refuse("cannot report the tick to RWLOCK_COARSE_TIMER_REPORT_FD=", fd_text);
    }
    close((int)fd);
}

__attribute__((constructor)) static void coarse_timer_init(void)
{
    void *function = dlsym(RTLD_NEXT, "usleep");
    if (function == NULL) {
        refuse("cannot find the real usleep", "");
    }
    /* dlsym hands back functions as object pointers; copying the bits is the
     * conversion POSIX guarantees for them. */
    memcpy(&real_usleep, &function, sizeof function);
}

static void take_settings(void)
{
    const char *tick = getenv(RWLOCK_COARSE_TICK_SETTING);
    if (tick != NULL && *tick != '\0') {
        unsigned long long value = 0;
        if (!rwlock_coarse_tick_read(tick, &value)) {
            refuse(RWLOCK_COARSE_TICK_REFUSAL, tick);
        }
        tick_us = (useconds_t)value;
    }
    const char *report_fd = getenv("RWLOCK_COARSE_TIMER_REPORT_FD");
    if (report_fd != NULL) {
        announce(report_fd);
    }
    unsetenv(RWLOCK_COARSE_TICK_SETTING);
    unsetenv("RWLOCK_COARSE_TIMER_REPORT_FD");
}

COARSE_TIMER_EXPORT int usleep(useconds_t usec)
{
    pthread_mutex_lock(&settings_mutex);
    if (!settings_taken) {
        take_settings();
        settings_taken = true;
    }
    const useconds_t tick = tick_us;
    pthread_mutex_unlock(&settings_mutex);
    /* Kept within what useconds_t holds: a sleep is never made shorter. */
    const useconds_t longest = (useconds_t)-1;
    const unsigned long long rounded = rwlock_coarse_tick_round(usec, tick);
    /* cppcheck-suppress knownConditionTrueFalse ; a false report: cppcheck
     * does not know useconds_t and takes (useconds_t)-1 for -1. */
    usec = rounded < longest ? (useconds_t)rounded : longest;
    return real_usleep(usec);
}
