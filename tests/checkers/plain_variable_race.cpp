// Two threads add one to the same plain int, with nothing ordering the two
// writes: the data race that a race detector exists to see.

#include <pthread.h>

namespace
{

int counter; // shared with no lock and no atomic, on purpose

void *add_one(void * /*unused*/)
{
    ++counter;
    return nullptr;
}

} // namespace

int main()
{
    pthread_t other;
    if (pthread_create(&other, nullptr, add_one, nullptr) != 0) {
        return 1;
    }
    ++counter;
    pthread_join(other, nullptr);
    return 0;
}
