// Two threads add one to the same plain int, with nothing ordering the two
// writes: the data race that a race detector exists to see.
//
// The race must be certain, not likely. Left to the scheduler, the other
// thread may have ended before main's write, and ThreadSanitizer then missed
// the race in about 1 run in 100 on a busy 2-core machine. So each thread
// waits for the other through relaxed atomics, which order nothing for a race
// detector: the other thread writes first, main writes while the other thread
// still runs, and only then may the other thread end.

#include <pthread.h>
#include <sched.h>

#include <atomic>

namespace
{

int counter; // shared with no lock and no ordering atomic, on purpose
std::atomic<bool> other_wrote{false};
std::atomic<bool> main_wrote{false};

void wait_until(const std::atomic<bool> &flag)
{
    while (!flag.load(std::memory_order_relaxed)) {
        sched_yield();
    }
}

void *add_one(void * /*unused*/)
{
    ++counter;
    other_wrote.store(true, std::memory_order_relaxed);
    wait_until(main_wrote);
    return nullptr;
}

} // namespace

int main()
{
    pthread_t other;
    if (pthread_create(&other, nullptr, add_one, nullptr) != 0) {
        return 1;
    }
    wait_until(other_wrote);
    ++counter;
    main_wrote.store(true, std::memory_order_relaxed);
    pthread_join(other, nullptr);
    return 0;
}
