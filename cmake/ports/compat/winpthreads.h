/*
 * Forced into rwlock_exercise.cpp by the Windows builds (mingw-w64 with
 * winpthreads): what the program calls that mingw-w64 lacks, and the
 * coarse timer that a preloaded library cannot give a program run by Wine.
 */
#ifndef RWLOCK_WINPTHREADS_H
#define RWLOCK_WINPTHREADS_H

/* The C runtime's own printf, not mingw-w64's replacement, which g++ picks by
   default: the replacement's output of one call can be split by another
   thread's puts (seen here: "[main] Iteration: 1, call p[Thread] start,
   wait..." in about one run in a hundred), while the runtime's printf, like
   its puts, keeps the stream locked for the whole call. The program prints
   only "%d", which both format alike. */
#define __USE_MINGW_ANSI_STDIO 0

#include <stdio.h>
#include <unistd.h>

#include "coarse_tick.h"

/* mingw-w64 declares no flockfile. The C runtime's _lock_file takes the same
   lock of the stream that its puts and printf take for each call, and keeps
   it until _unlock_file, which the program, like a caller of flockfile that
   never unlocks, leaves to the process's end. */
static inline void rwlock_flockfile(FILE *stream)
{
    _lock_file(stream);
}
#define flockfile rwlock_flockfile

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
