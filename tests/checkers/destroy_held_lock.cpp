// Destroys a read-write lock while it still holds it, for reading or for
// writing as its argument says ("read" or "write"): the fault that a lock
// checker exists to see.

#include <pthread.h>

#include <cstring>

int main(int argc, char **argv)
{
    pthread_rwlock_t lock;
    pthread_rwlock_init(&lock, nullptr);
    if (argc > 1 && std::strcmp(argv[1], "read") == 0) {
        pthread_rwlock_rdlock(&lock);
    } else {
        pthread_rwlock_wrlock(&lock);
    }
    pthread_rwlock_destroy(&lock);
    return 0;
}
