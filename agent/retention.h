// Retention: which backups a policy keeps, and the prune that removes the others while every kept
// backup still restores as before.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace agent {

class Repository;

struct RetentionPolicy {
    uint32_t KeepLast = 0;
    uint32_t KeepDaily = 0;
    uint32_t KeepWeekly = 0;
    uint32_t KeepMonthly = 0;
};

struct BackupTime {
    uint64_t Number = 0;
    std::time_t Created = 0;  // UTC
};

// The numbers of the backups the policy keeps.
std::set<uint64_t> SelectKept(const RetentionPolicy& policy, const std::vector<BackupTime>& backups);

// A backup's creation time as its manifest records it ("YYYY-MM-DDTHH:MM:SSZ"); throws AgentError
// on anything else.
std::time_t ParseBackupTime(const std::string& created);

struct PruneResult {
    std::vector<uint64_t> Removed;
    std::vector<uint64_t> MergedInto;  // kept backups that became self-contained as far as needed
    uint64_t BytesFreed = 0;
};

// Removes every backup not in `keep` (under the writer's lock); a removed backup that a kept one
// depends on is merged forward into it; data no kept backup references is collected. With dryRun
// nothing changes and the result says what would.
PruneResult PruneRepository(Repository& repository, const std::set<uint64_t>& keep, bool dryRun);

}  // namespace agent
