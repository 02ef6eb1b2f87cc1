// The heat map of a chain: one row of pixels per backup, one pixel per volume block (scaled down
// to a width limit), coloured by whether the backup copied that block.
#pragma once

#include <string>
#include <vector>

#include "agent/repository.h"

namespace agent {

// Writes the PNG; a pixel that stands for several blocks is as hot as the share of them copied.
// Throws AgentError when the file cannot be written.
// The copied blocks are read from each backup's index.
void WriteHeatMap(const Repository& repository, const std::vector<Manifest>& backups, const std::string& path,
                  size_t maxWidth = 1024);

}  // namespace agent
