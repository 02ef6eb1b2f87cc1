// Prune is not built into this agent yet: the command line reports it.
#include "agent/block_reader.h"
#include "agent/retention.h"

namespace agent {

PruneResult PruneRepository(Repository&, const std::set<uint64_t>&, bool) {
    throw AgentError("prune is not available");
}

}  // namespace agent
