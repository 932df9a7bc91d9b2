/*
 * Forced into rwlock_exercise.cpp by the Windows builds (mingw-w64 with
 * winpthreads): what the program calls that mingw-w64 lacks, and the
 * coarse timer that a preloaded library cannot give a program run by Wine.
 */
#ifndef RWLOCK_WINPTHREADS_H
#define RWLOCK_WINPTHREADS_H

/* The C runtime's own printf, not mingw-w64's replacement, which g++ picks by
   default: the replacement writes one call's output in pieces, and another
   thread's puts could come between them (seen here: "[main] Iteration: 1,
   call p[Thread] start, wait..." in about one run in a hundred). The lock
   below now keeps each call whole with either; the runtime's printf, which
   writes a call at once, is the one the builds were measured with. The
   program prints only "%d", which both format alike. */
#define __USE_MINGW_ANSI_STDIO 0

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "coarse_tick.h"

/* mingw-w64 declares no flockfile, and its C runtime's stream lock
   (_lock_file) does not keep the writer's lines out: on stdout made
   unbuffered below, the runtime's puts does not take it (seen under Wine: a
   thread's puts went out while main held the lock, every time; printf
   waited), and a writer line came after "[main] Exit" about once in 250
   runs of a loaded machine. So the program's own writes to stdout take a
   lock of this header's, which flockfile takes for good: the thread that
   called it writes on alone, any other waits until the process is gone. */
static pthread_mutex_t rwlock_narration_lock = PTHREAD_MUTEX_INITIALIZER;
static __thread int rwlock_narration_kept;

static inline void rwlock_flockfile(FILE *stream)
{
    pthread_mutex_lock(&rwlock_narration_lock);
    rwlock_narration_kept = 1;
    _lock_file(stream); /* the stream's own lock too, as flockfile takes it */
}
#define flockfile rwlock_flockfile

static inline int rwlock_puts(const char *text)
{
    if (rwlock_narration_kept) {
        return puts(text);
    }
    pthread_mutex_lock(&rwlock_narration_lock);
    const int result = puts(text);
    pthread_mutex_unlock(&rwlock_narration_lock);
    return result;
}
#define puts rwlock_puts

static inline int rwlock_printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    if (!rwlock_narration_kept) {
        pthread_mutex_lock(&rwlock_narration_lock);
    }
    const int result = vprintf(format, arguments);
    if (!rwlock_narration_kept) {
        pthread_mutex_unlock(&rwlock_narration_lock);
    }
    va_end(arguments);
    return result;
}
#define printf rwlock_printf

/* On Windows a console takes each call's output as it is made. Under Wine
   the program writes to a pipe instead (see cmake/ports/wine.cmake), which
   the C runtime would fill 4 KB at a time: a whole run would arrive at once
   at its end, and rwlock_report's times would say nothing. Unbuffered, as on
   a console, each line leaves when it is printed. */
__attribute__((constructor)) static void rwlock_stdout_as_on_a_console(void)
{
    setvbuf(stdout, NULL, _IONBF, 0);
}

static inline int rwlock_coarse_usleep(useconds_t usec)
{
    return usleep((useconds_t)rwlock_coarse_tick_rounded(usec));
}
#define usleep rwlock_coarse_usleep

#endif
