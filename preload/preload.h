/*
 * What every preloaded library of this project shares, in the shape of
 * libfaketime's: functions exported by name alone, the real functions found
 * once with dlsym(RTLD_NEXT) and checked, diagnostics on stderr only (stdout
 * carries the narration), each one line from a bounded buffer, prefixed with
 * the library's name and cut to fit, and the statuses of preload_status.h.
 *
 * A library defines PRELOAD_NAME, its name as its diagnostics give it, and
 * _GNU_SOURCE (for environ and RTLD_NEXT) before it includes this header.
 * Nothing here calls a function that any of the libraries wraps.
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

#include "preload_status.h"

/* Only the functions a library stands in for are seen from outside it. */
#define PRELOAD_EXPORT __attribute__((visibility("default")))

/* The longest line a library writes, a diagnostic or a log line, its
 * newline included. */
enum { preload_line_size = 256 };

/* Formats one line into line[size], cut to fit, always ending in a newline;
 * returns its length. */
static inline size_t preload_format_line(char *line, size_t size, const char *format, va_list args)
{
    int length = vsnprintf(line, size - 1, format, args);
    if (length < 0) {
        length = 0;
    }
    if ((size_t)length > size - 2) {
        length = (int)(size - 2);
    }
    line[length] = '\n';
    return (size_t)length + 1;
}

/* A diagnostic: "PRELOAD_NAME: " and one line. */
struct preload_diagnostic {
    char text[sizeof PRELOAD_NAME ": " - 1 + preload_line_size];
    size_t length; /* all of text that is used, its newline included */
};

/* The length of the name's prefix, where the diagnostic's message begins. */
enum { preload_name_length = sizeof PRELOAD_NAME ": " - 1 };

/* Formats a diagnostic and writes it on stderr. */
static inline void preload_complain(struct preload_diagnostic *diagnostic, const char *format,
                                    va_list args)
{
    memcpy(diagnostic->text, PRELOAD_NAME ": ", preload_name_length);
    diagnostic->length =
        preload_name_length + preload_format_line(diagnostic->text + preload_name_length,
                                                  preload_line_size, format, args);
    ssize_t unused = write(STDERR_FILENO, diagnostic->text, diagnostic->length);
    (void)unused;
}

/* The library cannot work as it was set up: says why and ends the process
 * at once with preload_status_bad_setup. */
_Noreturn static inline void preload_fail(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
_Noreturn static inline void preload_fail(const char *format, ...)
{
    struct preload_diagnostic diagnostic;
    va_list args;
    va_start(args, format);
    preload_complain(&diagnostic, format, args);
    va_end(args);
    _exit(preload_status_bad_setup);
}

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

/* The first variable of the environment whose name begins with prefix and
 * is none of the count names known, and the length of its name; NULL if
 * there is none. A library's settings share its prefix, so that a misspelt
 * one, which would leave the library unset where its user takes it for
 * set, is found and refused. */
static inline const char *preload_setting_outside(const char *prefix, const char *const *known,
                                                  size_t count, size_t *name_length)
{
    const size_t prefix_length = strlen(prefix);
    for (char **entry = environ; *entry != NULL; ++entry) {
        if (strncmp(*entry, prefix, prefix_length) != 0) {
            continue;
        }
        *name_length = strcspn(*entry, "=");
        bool is_known = false;
        for (size_t i = 0; i < count && !is_known; ++i) {
            is_known =
                strlen(known[i]) == *name_length && strncmp(*entry, known[i], *name_length) == 0;
        }
        if (!is_known) {
            return *entry;
        }
    }
    return NULL;
}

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
