// The CPUs a run of the program may be kept to: those this tool may run on
// itself, and those a --cpus list names.
#pragma once

#include <string>
#include <vector>

// One element of a CPU list: a CPU, or first-last.
struct cpu_range {
    long first;
    long last;
};

// The CPUs this tool may run on, in order.
std::vector<int> own_cpus();

// The CPUs of a --cpus list, in order: each must be one this tool may run on.
std::vector<int> cpus_for_the_program(const std::vector<cpu_range> &list);

// "0-3,8", as the kernel and taskset write a list of CPUs.
std::string cpu_list_text(const std::vector<int> &cpus);
