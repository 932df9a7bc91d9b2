/*
 * What every preloaded library of this project shares, in the shape of
 * libfaketime's: functions exported by name alone, the real functions found
 * once with dlsym(RTLD_NEXT) and checked, diagnostics on stderr only (stdout
 * carries the narration), each one line from a bounded buffer, prefixed with
 * the library's name and cut to fit, and the statuses of preload_status.h.
 *
 * A library defines PRELOAD_NAME, its name as its diagnostics give it, and
 * _GNU_SOURCE (for environ and RTLD_NEXT) before it includes this header.
 * The diagnostics and the reading of settings are preload_portable.h's,
 * which the watch's portable core and its linked form share. Nothing here calls a function
 * that any of the libraries wraps.
 */
#ifndef RWLOCK_PRELOAD_H
#define RWLOCK_PRELOAD_H

#ifndef PRELOAD_NAME
#error "define PRELOAD_NAME, the library's name in its diagnostics, before preload.h"
#endif

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "preload_portable.h"

/* Only the functions a library stands in for are seen from outside it. */
#define PRELOAD_EXPORT __attribute__((visibility("default")))

/* The real function of this name, the next one after this library's; a
 * library without it cannot work. */
static inline void *preload_resolve(const char *name)
{
    void *function = dlsym(RTLD_NEXT, name);
    if (function == NULL) {
        preload_fail("cannot find the real %s", name);
    }
    return function;
}

/* Sets the function pointer to the real function of this name. dlsym hands
 * back functions as object pointers; copying the bits is the conversion POSIX
 * guarantees for them. */
#define PRELOAD_RESOLVE(pointer, name)                                                             \
    do {                                                                                           \
        void *preload_function_ = preload_resolve(name);                                           \
        memcpy(&(pointer), &preload_function_, sizeof preload_function_);                          \
    } while (0)

/* The real function that pointer stands for, found at the first call that
 * needs it: a library preloaded after this one has its constructor run
 * first, and that may call what this library wraps before this library's
 * own constructor has run. A thread that finds it empty stores the same
 * function as any other would. */
static inline void *preload_slot(void *slot, const char *name)
{
    void *function = NULL;
    memcpy(&function, slot, sizeof function);
    if (function == NULL) {
        function = preload_resolve(name);
        memcpy(slot, &function, sizeof function);
    }
    return slot;
}
#define PRELOAD_REAL(pointer, name) (*(__typeof__(pointer) *)preload_slot(&(pointer), name))

/* Tells whoever preloaded the library that it is in effect: writes line, which
 * reports what, to the descriptor that the setting named setting holds
 * (fd_text, its value) and closes it. A descriptor that cannot take the line
 * ends the process: the one waiting for it would otherwise take the library
 * for absent. */
static inline void preload_announce(const char *what, const char *setting, const char *fd_text,
                                    const char *line)
{
    char *end = NULL;
    errno = 0;
    const long fd = strtol(fd_text, &end, 10);
    const size_t length = strlen(line);
    if (errno != 0 || end == fd_text || *end != '\0' || fd < 0 || fd > INT_MAX ||
        write((int)fd, line, length) != (ssize_t)length) {
        preload_fail("cannot report %s to %s=%s", what, setting, fd_text);
    }
    close((int)fd);
}

#endif
