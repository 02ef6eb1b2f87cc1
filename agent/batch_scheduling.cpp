/*
 * Moves the calling thread between two scheduling policies; pid 0 names the caller, so construct
 * and destroy on one thread.
 */
#include "agent/batch_scheduling.h"

#include <sched.h>

namespace agent {

BatchScheduling::BatchScheduling() {
    const sched_param none{};
    changed_ = sched_getscheduler(0) == SCHED_OTHER && sched_setscheduler(0, SCHED_BATCH, &none) == 0;
}

BatchScheduling::~BatchScheduling() {
    const sched_param none{};
    if (changed_) sched_setscheduler(0, SCHED_OTHER, &none);
}

}  // namespace agent
