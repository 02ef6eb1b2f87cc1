// The report of the tracked devices that `druvel-agent volumes` and `druvelctl volumes` print: the
// counts and one row per device, as a text table or as one JSON document.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/track_client.h"

namespace agent {

// UTF-16 text as UTF-8, as the host converts it.
using NarrowText = std::function<std::string(const std::u16string&)>;

// "idle", "first-snapshot", "tracking", "next-snapshot", or "unknown".
const char* TrackingStateName(ULONG state);

// The counts, then every device (queried empty) or the one volume queried; throws AgentError naming
// the request and its outcome when one fails.
void FetchVolumes(TrackClient& client, const std::u16string& queried, const NarrowText& narrow, Counts& counts,
                  std::vector<VolumeInfo>& volumes);

nlohmann::json VolumeJson(const VolumeInfo& info, const NarrowText& narrow);
nlohmann::json VolumesJson(const Counts& counts, const std::vector<VolumeInfo>& volumes, const NarrowText& narrow);
// "TRACKED ACTIVE" with the two counts under it.
std::string CountsText(const Counts& counts);
// The device table: a heading, then a row per device.
std::string DeviceTableText(const std::vector<VolumeInfo>& volumes, const NarrowText& narrow);
// The counts, a blank line, the device table.
std::string VolumesText(const Counts& counts, const std::vector<VolumeInfo>& volumes, const NarrowText& narrow);

}  // namespace agent
