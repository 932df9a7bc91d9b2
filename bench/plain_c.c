// bench_plain_c: rwlock_exercise written in plain C11, as a yardstick.
//
// Users reach for this program in plain C, so the benchmark runs this beside
// ours to show what the same work costs without C++. It makes the same calls
// with the same arguments in the same order, writes the same texts and guards
// the lock's lifetime the same way as src/rwlock_exercise.cpp, whose comments
// say why each step is there; keep the two in step (bench/run refuses to
// measure when their narrations differ).

#define _DEFAULT_SOURCE // usleep and flockfile are not in strict C11
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

pthread_rwlock_t rwlock;

enum lock_use { lock_unclaimed, lock_claimed, lock_finished, lock_closed };
static atomic_int writer_lock_use = lock_unclaimed;

// Not _start_routine: C reserves file-scope names that begin with an underscore.
static void *start_routine(void *unused)
{
    (void)unused;
    puts("[Thread] start, wait...");
    usleep(200000);

    int expected = lock_unclaimed;
    if (!atomic_compare_exchange_strong_explicit(&writer_lock_use, &expected, lock_claimed,
                                                 memory_order_relaxed, memory_order_relaxed)) {
        return NULL;
    }
    puts("[Thread] call pthread_rwlock_wrlock()");
    pthread_rwlock_wrlock(&rwlock);
    puts("[Thread] pthread_rwlock_wrlock() - done");
    usleep(100000);
    puts("[Thread] call pthread_rwlock_unlock()");
    pthread_rwlock_unlock(&rwlock);
    atomic_store_explicit(&writer_lock_use, lock_finished, memory_order_release);
    puts("[Thread] pthread_rwlock_unlock() - done, exit thread");
    return NULL;
}

/* The narration's write check, as ours makes it. */
static int narration_written(int status)
{
    const bool lost_earlier = ferror(stdout) != 0;
    errno = 0;
    if (fflush(stdout) == 0 && !lost_earlier) {
        return status;
    }
    if (errno != 0) {
        perror("bench_plain_c: write error");
    } else {
        fputs("bench_plain_c: write error\n", stderr);
    }
    return 2;
}

int main(void)
{
    pthread_rwlock_init(&rwlock, NULL);

    pthread_t writer;
    if (pthread_create(&writer, NULL, start_routine, NULL) != 0) {
        puts("pthread_create() failed");
        return narration_written(1);
    }

    for (int n = 0; n <= 99; ++n) {
        printf("[main] Iteration: %d, call pthread_rwlock_rdlock()\n", n);
        pthread_rwlock_rdlock(&rwlock);
        printf("[main] Iteration: %d, pthread_rwlock_rdlock() - done\n", n);
        usleep(1000);
        printf("[main] Iteration: %d, call pthread_rwlock_unlock()\n", n);
        pthread_rwlock_unlock(&rwlock);
        printf("[main] Iteration: %d, pthread_rwlock_unlock() - done\n", n);
    }

    flockfile(stdout);
    puts("[main] Exit");

    int expected = lock_unclaimed;
    if (atomic_compare_exchange_strong_explicit(&writer_lock_use, &expected, lock_closed,
                                                memory_order_acq_rel, memory_order_acquire) ||
        expected == lock_finished) {
        pthread_rwlock_destroy(&rwlock);
    }
    return narration_written(0);
}
