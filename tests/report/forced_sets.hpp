// What the tests of --schedules expect of the set "all" on this machine.
#pragma once

#include <sched.h>

#include <string>
#include <vector>

namespace forced_sets
{

inline bool tool_has_two_cpus()
{
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
}

// The first CPU this test may run on, for a run kept to one CPU.
inline std::string first_cpu()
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

// Every schedule of "all", by name, as the tool runs them here: each point
// on one CPU, and on two where the tool has them; together and migrate on
// two only.
inline std::vector<std::string> names_of_all()
{
    std::vector<std::string> names;
    for (const std::string point :
         {"start", "hold:0", "hold:50", "hold:99", "in-rdlock:50", "gap:50", "in-wrlock:50",
          "release:50", "after:50", "together:50", "migrate:50", "clock", "end", "filled:50"}) {
        const bool two_only = point == "together:50" || point == "migrate:50";
        if (!two_only) {
            names.push_back(point + " on 1 CPU");
        }
        if (tool_has_two_cpus()) {
            names.push_back(point + " on 2 CPUs");
        }
    }
    return names;
}

} // namespace forced_sets
