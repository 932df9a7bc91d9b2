/*
 * The dynamic loader reads LD_PRELOAD as a list split at colons and white
 * space (glibc's at spaces and colons, musl's at every isspace character and
 * colons) and knows no escape: a library whose path holds one of these must
 * be named another way, by a descriptor of it as /proc/self/fd/N. Read by
 * rwlock_report and by the test bench, which both preload libraries.
 */
#ifndef RWLOCK_LOADER_PATH_H
#define RWLOCK_LOADER_PATH_H

#include <stdbool.h>
#include <string.h>

static inline bool rwlock_loader_would_split(const char *path)
{
    return strpbrk(path, ": \t\n\v\f\r") != NULL;
}

#endif
