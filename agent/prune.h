// The prune of agent/retention.h with a hook called before each step that changes the repository,
// so that tests can stop it there as a kill would.
#pragma once

#include <functional>
#include <string>

#include "agent/retention.h"

namespace agent {

// Called with a description of the step about to be taken ("merge 5", "remove 3", "collect").
using PruneStepHook = std::function<void(const std::string& step)>;

PruneResult PruneRepository(Repository& repository, const std::set<uint64_t>& keep, bool dryRun,
                            const PruneStepHook& beforeStep);

}  // namespace agent
