// The agent's copies run as batch work. A thread of theirs that wakes does not preempt the thread
// running on its CPU: the machine's own work goes on, and a server sending the agent data fills
// the socket before the agent takes it, rather than handing each piece over with a context
// switch. On one CPU that made a full backup of 1 GiB over NBD about a fifth faster.
#pragma once

namespace agent {

// Runs the calling thread, and the threads it starts meanwhile, as batch work (SCHED_BATCH,
// at the same nice value) until destroyed; a thread under another policy is left as it is.
class BatchScheduling {
public:
    BatchScheduling();
    ~BatchScheduling();
    BatchScheduling(const BatchScheduling&) = delete;
    BatchScheduling& operator=(const BatchScheduling&) = delete;

private:
    bool changed_ = false;
};

}  // namespace agent
