/*
 * What rwlock_exercise promises, as everything around it reads it: the
 * libraries preloaded into it, the report tool and the test bench. The
 * program itself (src/) spells each of these out where it uses it, as a
 * reader of that one file expects to see them, and its runs are held to
 * this table: a text that drifted from it is a narration that breaks the
 * rules.
 *
 * Plain C, read by C and C++ alike, and by the bench's Python, which takes
 * each #define of a string or a number from it as it stands.
 */
#ifndef RWLOCK_PROGRAM_CONTRACT_H
#define RWLOCK_PROGRAM_CONTRACT_H

/* main's iterations, numbered 0 to RWLOCK_PROGRAM_ITERATIONS - 1. */
#define RWLOCK_PROGRAM_ITERATIONS 100

/* The program's sleeps, in milliseconds: main's read hold of each
 * iteration, the writer's delay before its request and its write hold. */
#define RWLOCK_PROGRAM_MAIN_HOLD_MS 1
#define RWLOCK_PROGRAM_WRITER_DELAY_MS 200
#define RWLOCK_PROGRAM_WRITER_HOLD_MS 100

/* Every line the program writes, without its line end; "%d" stands where
 * main writes its iteration number. */
#define RWLOCK_TEXT_CREATE_FAILED "pthread_create() failed"
#define RWLOCK_TEXT_MAIN_RDLOCK_CALL "[main] Iteration: %d, call pthread_rwlock_rdlock()"
#define RWLOCK_TEXT_MAIN_RDLOCK_DONE "[main] Iteration: %d, pthread_rwlock_rdlock() - done"
#define RWLOCK_TEXT_MAIN_UNLOCK_CALL "[main] Iteration: %d, call pthread_rwlock_unlock()"
#define RWLOCK_TEXT_MAIN_UNLOCK_DONE "[main] Iteration: %d, pthread_rwlock_unlock() - done"
#define RWLOCK_TEXT_MAIN_EXIT "[main] Exit"
#define RWLOCK_TEXT_WRITER_START "[Thread] start, wait..."
#define RWLOCK_TEXT_WRITER_WRLOCK_CALL "[Thread] call pthread_rwlock_wrlock()"
#define RWLOCK_TEXT_WRITER_WRLOCK_DONE "[Thread] pthread_rwlock_wrlock() - done"
#define RWLOCK_TEXT_WRITER_UNLOCK_CALL "[Thread] call pthread_rwlock_unlock()"
#define RWLOCK_TEXT_WRITER_UNLOCK_DONE "[Thread] pthread_rwlock_unlock() - done, exit thread"

#endif
