/*
 * Asks the kernel which CPUs this process may run on, expands the requested ranges against that
 * answer, and turns CPU lists into text. The affinity mask is read afresh on each request, and its
 * ascending order is what both the membership search and the grouping into ranges rely on.
 */
#include "cpus.hpp"

#include "tool_errors.hpp"

#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

// "0-3,8", as the kernel and taskset write a list of CPUs.
std::string cpu_list_text(const std::vector<int> &cpus)
{
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t last = i;
        // Extends the run while the next CPU is exactly one higher, so the list must be ascending:
        // 0,1,2,3,8 gives "0-3", then ",8".
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) {
            ++last;
        }
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]) +
                (last > i ? "-" + std::to_string(cpus[last]) : "");
        i = last + 1;
    }
    return text;
}

// The CPUs this tool may run on, in order.
std::vector<int> own_cpus()
{
    // The kernel refuses a mask smaller than its own with EINVAL, so the size doubles until it
    // fits; any other error is thrown.
    for (int count = std::max(get_nprocs_conf(), CPU_SETSIZE);; count *= 2) {
        const auto free_set = [](cpu_set_t *set) { CPU_FREE(set); };
        const std::unique_ptr<cpu_set_t, decltype(free_set)> set(CPU_ALLOC(count), free_set);
        const std::size_t size = CPU_ALLOC_SIZE(count);
        if (!set) {
            throw std::bad_alloc();
        }
        if (sched_getaffinity(0, size, set.get()) == 0) {
            std::vector<int> cpus;
            for (int cpu = 0; cpu < count; ++cpu) {
                if (CPU_ISSET_S(static_cast<std::size_t>(cpu), size, set.get())) {
                    cpus.push_back(cpu);
                }
            }
            return cpus;
        }
        if (errno != EINVAL) {
            throw tool_error(error_text("cannot read this tool's own CPUs", errno));
        }
    }
}

// The CPUs of a --cpus list, in order. The program can only be kept to CPUs
// that this tool may run on itself.
std::vector<int> cpus_for_the_program(const std::vector<cpu_range> &list)
{
    const long configured = get_nprocs_conf();
    const std::vector<int> allowed = own_cpus();
    std::vector<int> cpus;
    for (const cpu_range &range : list) {
        // Checked before the loop below, so a huge last CPU is refused at once and each number
        // fits the cast to int.
        if (range.last >= configured) {
            throw tool_error("CPU " + std::to_string(range.last) +
                             " does not exist: this machine has CPUs 0-" +
                             std::to_string(configured - 1));
        }
        for (long cpu = range.first; cpu <= range.last; ++cpu) {
            if (!std::binary_search(allowed.begin(), allowed.end(), cpu)) {
                throw tool_error("CPU " + std::to_string(cpu) +
                                 " is not one this tool may run on (it may run on " +
                                 cpu_list_text(allowed) + ")");
            }
            cpus.push_back(static_cast<int>(cpu));
        }
    }
    // Ranges may overlap or come in any order: 4-5,0-4 ends as 0,1,2,3,4,5, with 4 once. unique
    // drops only neighbouring duplicates, hence the sort first.
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}
