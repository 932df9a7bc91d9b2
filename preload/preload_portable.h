/*
 * What this project's libraries in the program share, preloaded or linked
 * in, that builds on any system with POSIX's write(2) and environ (a
 * Windows one too): diagnostics, each one line on stderr from a bounded
 * buffer, prefixed with the library's name and cut to fit; the end of a
 * process whose library cannot work as it was set up, with the statuses of
 * preload_status.h; and the refusal of a setting the library does not know.
 * The watch's core (watch_core.c) needs no more; preload.h adds what only a
 * preloaded library needs.
 *
 * A library defines PRELOAD_NAME, its name as its diagnostics give it,
 * before it includes this header.
 */
#ifndef RWLOCK_PRELOAD_PORTABLE_H
#define RWLOCK_PRELOAD_PORTABLE_H

#ifndef PRELOAD_NAME
#error "define PRELOAD_NAME, the library's name in its diagnostics, before preload_portable.h"
#endif

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "preload_status.h"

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
    /* Windows' write takes an unsigned int; a diagnostic is far shorter. */
    const int unused = (int)write(STDERR_FILENO, diagnostic->text, (unsigned)diagnostic->length);
    (void)unused;
}

/* The library cannot work as it was set up: says why and ends the process
 * at once with preload_status_bad_setup. */
_Noreturn static inline void preload_fail(const char *format, ...)
    __attribute__((format(__printf__, 1, 2)));
_Noreturn static inline void preload_fail(const char *format, ...)
{
    struct preload_diagnostic diagnostic;
    va_list args;
    va_start(args, format);
    preload_complain(&diagnostic, format, args);
    va_end(args);
    _exit(preload_status_bad_setup);
}

/* POSIX leaves environ for the program to declare, glibc declares it only
 * for _GNU_SOURCE (which a header forced in ahead of it may have come
 * before), and Windows' C runtime has it as a macro. */
#ifndef environ
extern char **environ; // NOLINT(readability-redundant-declaration): see above
#endif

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

#endif
