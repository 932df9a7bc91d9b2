/*
 * The watch of the lock linked into the program: forced into
 * rwlock_exercise.cpp after the build's own compatibility header (if its
 * port has one), it sends each call the watch sees to the watch's wrapper
 * of it in linked_watch.c, which tells the watch and makes the call. A
 * build whose lock calls no preloaded library can reach (a Windows program
 * run by Wine, a lock linked into the program, threads in user space)
 * carries the watch so; see linked_watch.c.
 *
 * The system's headers come first, so that the program's own includes of
 * them add nothing after the names below are mapped; a name that the port's
 * header already maps (Pth's, gnulib's) is mapped again, and the wrapper,
 * built with the same header, calls what the program would have called.
 */
#ifndef RWLOCK_LINKED_WATCH_H
#define RWLOCK_LINKED_WATCH_H

#include <pthread.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

int linked_watch_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                void *(*routine)(void *), void *argument);
int linked_watch_pthread_join(pthread_t thread, void **result);
int linked_watch_pthread_detach(pthread_t thread);
int linked_watch_pthread_rwlock_init(pthread_rwlock_t *lock,
                                     const pthread_rwlockattr_t *attributes);
int linked_watch_pthread_rwlock_rdlock(pthread_rwlock_t *lock);
int linked_watch_pthread_rwlock_wrlock(pthread_rwlock_t *lock);
int linked_watch_pthread_rwlock_unlock(pthread_rwlock_t *lock);
int linked_watch_pthread_rwlock_destroy(pthread_rwlock_t *lock);
int linked_watch_usleep(useconds_t microseconds);

#ifdef __cplusplus
}
#endif

/* The wrappers themselves call the names as the port has them. */
#ifndef RWLOCK_LINKED_WATCH_WRAPPERS
#undef pthread_create
#define pthread_create linked_watch_pthread_create
#undef pthread_join
#define pthread_join linked_watch_pthread_join
#undef pthread_detach
#define pthread_detach linked_watch_pthread_detach
#undef pthread_rwlock_init
#define pthread_rwlock_init linked_watch_pthread_rwlock_init
#undef pthread_rwlock_rdlock
#define pthread_rwlock_rdlock linked_watch_pthread_rwlock_rdlock
#undef pthread_rwlock_wrlock
#define pthread_rwlock_wrlock linked_watch_pthread_rwlock_wrlock
#undef pthread_rwlock_unlock
#define pthread_rwlock_unlock linked_watch_pthread_rwlock_unlock
#undef pthread_rwlock_destroy
#define pthread_rwlock_destroy linked_watch_pthread_rwlock_destroy
#undef usleep
#define usleep linked_watch_usleep
#endif

#endif
