// bench_floor: the least a run of rwlock_exercise can take on this machine.
//
// It makes only main's 100 read-lock holds, each a usleep(1000), and nothing
// else: no lock, no thread, no output. Whatever rwlock_exercise takes beyond
// this process's start, sleeps and exit is the cost of its narration, its lock
// calls and its thread.

#define _DEFAULT_SOURCE // usleep is not in strict C11
#include <unistd.h>

int main(void)
{
    for (int n = 0; n <= 99; ++n) {
        usleep(1000);
    }
    return 0;
}
