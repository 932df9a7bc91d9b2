// A thread that takes a read-write lock for writing and returns without
// releasing it, while main waits for it and ends: the fault that helgrind's
// "exiting thread still holds a lock" exists for. The thread's routine has
// the name of the program's writer routine, so that this also shows that the
// suppression for a writer still running when the process ends does not
// hide a thread that really ends with the lock held.

#include <pthread.h>

namespace
{

pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;

void *_start_routine(void * /*unused*/)
{
    pthread_rwlock_wrlock(&lock);
    return nullptr;
}

} // namespace

int main()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, _start_routine, nullptr) != 0) {
        return 1;
    }
    pthread_join(thread, nullptr);
    return 0;
}
