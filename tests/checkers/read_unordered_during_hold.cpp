// The writer writes a plain variable, sleeps and asks for the lock, and main,
// holding the read lock, sleeps and reads the variable once the writer has
// asked, with nothing between the two that a race detector takes for an
// order: helgrind, DRD and ThreadSanitizer each report a race. With the
// argument "ordered", both take a mutex of their own around the variable: the
// same run without the fault.
//
// The checkers run it probed at hold:0, where the probe holds main's first
// read hold until the writer has asked for the lock and is blocked in its
// request, which the probe reads in /proc/self/task/TID/stat. Two orders of
// the libraries' would hide the race there: a read(2) of that file through
// the C library is to ThreadSanitizer an acquire of the probe's log line
// "writer asked", written after the variable, and a lock that the coarse
// timer took around each sleep would order the writer's sleep before main's.
// It keeps to the watch's rules for the program: main reads and sleeps only
// while it holds the lock, the writer writes, and main ends after the writer,
// which it waits for only once it has read, through a mutex that orders
// nothing before the read.

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>

namespace
{

pthread_rwlock_t lock;
bool ordered;
pthread_mutex_t ordering = PTHREAD_MUTEX_INITIALIZER; // taken only when ordered
int written_before_asking;
// The writer's end, which main waits for after its read, so that the writer
// holds no lock when the process ends.
pthread_mutex_t end_mutex = PTHREAD_MUTEX_INITIALIZER;
bool writer_done;

bool writer_has_ended()
{
    pthread_mutex_lock(&end_mutex);
    const bool done = writer_done;
    pthread_mutex_unlock(&end_mutex);
    return done;
}

void *write_then_ask(void * /*unused*/)
{
    usleep(200000); // the delay that the probe holds until main's hold
    if (ordered) {
        pthread_mutex_lock(&ordering);
    }
    written_before_asking = 1;
    if (ordered) {
        pthread_mutex_unlock(&ordering);
    }
    usleep(1000);
    pthread_rwlock_wrlock(&lock);
    pthread_rwlock_unlock(&lock);
    pthread_mutex_lock(&end_mutex);
    writer_done = true;
    pthread_mutex_unlock(&end_mutex);
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    ordered = argc > 1 && std::strcmp(argv[1], "ordered") == 0;
    pthread_rwlock_init(&lock, nullptr);
    pthread_t writer;
    if (pthread_create(&writer, nullptr, write_then_ask, nullptr) != 0) {
        return 1;
    }
    pthread_rwlock_rdlock(&lock);
    usleep(1000);
    if (ordered) {
        pthread_mutex_lock(&ordering);
    }
    printf("%d\n", written_before_asking);
    if (ordered) {
        pthread_mutex_unlock(&ordering);
    }
    pthread_rwlock_unlock(&lock);
    while (!writer_has_ended()) {
        sched_yield();
    }
    return 0;
}
