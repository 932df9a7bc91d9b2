// rwlock_exercise: watch one POSIX read-write lock serve a reader and a writer.
//
// The main thread is the reader. It takes the lock in shared mode 100 times
// in a row, holds it for 1 ms each time, and asks again as soon as it has let
// go. A second thread is the writer: it waits 200 ms, takes the lock in
// exclusive mode, holds it for 100 ms, lets go and ends. Both threads print a
// line before every lock request and release and another when the call has
// returned, so the order of the lines shows which request waited behind which,
// and what the thread library does with a waiting writer when the reader asks
// again at once.
//
// How the lines interleave depends on how long a sleep really lasts. With a
// fine timer the reader's loop is over in about 105 ms, before the writer has
// even asked, and the writer prints only its first line before the process
// ends; main never waits for it. With a coarse timer, where each 1 ms hold
// lasts a whole tick, the writer asks in the middle of the loop.
//
// The narration is the program's whole result, so a narration that could not
// be written is a failure: main says so on standard error and exits with 2.

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

pthread_rwlock_t rwlock;

namespace
{

// Who may still use rwlock. The writer claims it before its write request
// and marks it finished after its release; main closes it after its loop.
// main destroys the lock only when it closes an unclaimed lock or finds it
// finished, and a writer that finds it closed leaves the lock alone, so the
// lock is never destroyed while the writer holds it, waits for it or is
// still to release it.
enum lock_use { lock_unclaimed, lock_claimed, lock_finished, lock_closed };
std::atomic<lock_use> writer_lock_use{lock_unclaimed};

void *_start_routine(void * /*unused*/)
{
    puts("[Thread] start, wait...");
    usleep(200000);

    // Only which of claim and close comes first matters here, and a single
    // atomic word orders that by itself.
    lock_use expected = lock_unclaimed;
    if (!writer_lock_use.compare_exchange_strong(expected, lock_claimed,
                                                 std::memory_order_relaxed)) {
        return nullptr; // main has closed the lock: too late to take it
    }
    puts("[Thread] call pthread_rwlock_wrlock()");
    pthread_rwlock_wrlock(&rwlock);
    puts("[Thread] pthread_rwlock_wrlock() - done");
    usleep(100000);
    puts("[Thread] call pthread_rwlock_unlock()");
    pthread_rwlock_unlock(&rwlock);
    writer_lock_use.store(lock_finished, std::memory_order_release);
    puts("[Thread] pthread_rwlock_unlock() - done, exit thread");
    return nullptr;
}

// Flushes standard output and returns status, or 2 if any of the narration
// could not be written, which is then named on standard error.
int narration_written(int status)
{
    const bool lost_earlier = ferror(stdout) != 0;
    errno = 0;
    if (fflush(stdout) == 0 && !lost_earlier) {
        return status;
    }
    if (errno != 0) {
        perror("rwlock_exercise: write error");
    } else {
        fputs("rwlock_exercise: write error\n", stderr);
    }
    return 2;
}

} // namespace

int main()
{
    pthread_rwlock_init(&rwlock, nullptr);

    pthread_t writer;
    if (pthread_create(&writer, nullptr, _start_routine, nullptr) != 0) {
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

    // The C library flushes stdout at exit without taking the stream's lock,
    // so a writer still printing could tear or repeat a line. Holding the
    // lock from main's last line on keeps any later writer line out; the
    // lock goes with the process, and main never waits for the writer.
    flockfile(stdout);
    puts("[main] Exit");

    // Destroy the lock only if the writer will never touch it again; the
    // acquire pairs with the writer's release after its unlock.
    lock_use expected = lock_unclaimed;
    if (writer_lock_use.compare_exchange_strong(expected, lock_closed, std::memory_order_acq_rel,
                                                std::memory_order_acquire) ||
        expected == lock_finished) {
        pthread_rwlock_destroy(&rwlock);
    }
    return narration_written(0);
}
