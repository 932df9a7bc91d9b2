// libcoarse_timer: preloaded into a program, it makes every usleep() last a
// whole number of timer ticks, as on a system whose clock ticks coarsely (a
// 1 ms sleep then takes one full tick). The tick is COARSE_TIMER_TICK_US
// microseconds; unset or 0 leaves sleeps as they are.
//
// Written in the plain C subset so that it loads into a program of any C
// library without a C++ runtime beside it.

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace
{

using usleep_fn = int (*)(useconds_t);

usleep_fn real_usleep = nullptr;
useconds_t tick_us = 0;

// Resolved once at load, before the program's threads exist.
__attribute__((constructor)) void coarse_timer_init()
{
    real_usleep = reinterpret_cast<usleep_fn>(dlsym(RTLD_NEXT, "usleep"));
    const char *tick = getenv("COARSE_TIMER_TICK_US");
    if (tick != nullptr && *tick != '\0') {
        char *end = nullptr;
        const unsigned long value = strtoul(tick, &end, 10);
        if (*end != '\0' || value > 10000000UL) {
            fprintf(stderr,
                    "libcoarse_timer: COARSE_TIMER_TICK_US=%s is not a tick of 0 to "
                    "10000000 microseconds\n",
                    tick);
            _exit(125);
        }
        tick_us = static_cast<useconds_t>(value);
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) int usleep(useconds_t usec)
{
    if (tick_us != 0) {
        usec = (usec + tick_us - 1) / tick_us * tick_us;
    }
    return real_usleep(usec);
}
