// The CPUs a test of the report tool may use, for the runs it keeps to one
// CPU and those that need two.
#pragma once

#include <sched.h>

#include <string>

namespace test_cpus
{

// The first CPU this test may run on, for a run kept to one CPU.
inline std::string first()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &cpus)) {
        ++cpu;
    }
    return std::to_string(cpu);
}

// Whether this test may run on two CPUs, for the threads to have one each.
inline bool two()
{
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
}

} // namespace test_cpus
