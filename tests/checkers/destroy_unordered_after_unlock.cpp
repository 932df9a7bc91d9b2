// The writer writes a plain variable under its write lock and says it is done
// through a relaxed atomic; main waits for that, destroys the lock and reads
// the variable. Nothing that a race detector takes for an order runs from the
// writer's unlock to main's destroy, so helgrind, DRD and ThreadSanitizer
// each report a race there. With the argument "ordered", main takes and
// gives the read lock first, which orders the writer's unlock before its
// destroy and read: the same run without the fault.
//
// The checkers run it watched and probed, as the bench runs the program, to
// prove that neither library orders the two threads for them: a lock of the
// watch's taken around the writer's unlock and around main's destroy would
// order the two and hide the race. It keeps to the watch's rules for the
// program: main reads, the writer writes, main never sleeps, and the lock is
// free when main destroys it.
//
// The writer waits until main has read before it ends, so that the race is
// certain, not left to whether the writer is still running (see
// plain_variable_race.cpp).

#include <pthread.h>
#include <sched.h>
#include <stdio.h>

#include <atomic>
#include <cstring>

namespace
{

pthread_rwlock_t lock;
int written_under_the_lock; // shared with main, which does not take the lock to read it
std::atomic<bool> writer_done{false};
std::atomic<bool> main_read{false};

void wait_until(const std::atomic<bool> &flag)
{
    while (!flag.load(std::memory_order_relaxed)) {
        sched_yield();
    }
}

void *write_under_the_lock(void * /*unused*/)
{
    pthread_rwlock_wrlock(&lock);
    written_under_the_lock = 1;
    pthread_rwlock_unlock(&lock);
    writer_done.store(true, std::memory_order_relaxed);
    wait_until(main_read);
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    const bool ordered = argc > 1 && std::strcmp(argv[1], "ordered") == 0;
    pthread_rwlock_init(&lock, nullptr);
    pthread_t writer;
    if (pthread_create(&writer, nullptr, write_under_the_lock, nullptr) != 0) {
        return 1;
    }
    wait_until(writer_done);
    if (ordered) {
        pthread_rwlock_rdlock(&lock);
        pthread_rwlock_unlock(&lock);
    }
    pthread_rwlock_destroy(&lock);
    printf("%d\n", written_under_the_lock);
    main_read.store(true, std::memory_order_relaxed);
    return 0;
}
