/*
 * Counts the CPUs in the calling thread's affinity mask, or the hardware's when that query fails.
 */
#include "agent/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace agent {

unsigned UsableCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return (unsigned)std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace agent
