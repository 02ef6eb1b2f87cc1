// How many CPUs this process may run on (its affinity, not the host's count): what the agent
// sizes its worker threads and reads in flight by.
#pragma once

namespace agent {

// At least 1.
unsigned UsableCpus();

}  // namespace agent
