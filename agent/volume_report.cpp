// The tracked devices' report, as text and as JSON.
#include "agent/volume_report.h"

#include <cstdio>

#include "agent/block_reader.h"

namespace agent {

namespace {

// There is no "unknown" here: a type other than 7 is shown as a shadow copy.
const char* DeviceKind(ULONG deviceType) { return deviceType == 7 ? "volume" : "shadow copy"; }

// The driver reports a volume's size and block size only while it tracks the volume: 0 there means
// not known, not empty.
nlohmann::json Known(uint64_t value) { return value ? nlohmann::json(value) : nlohmann::json(nullptr); }
// The table's counterpart of Known: a dash where the JSON has null.
std::string KnownText(uint64_t value) { return value ? std::to_string(value) : "-"; }

}  // namespace

const char* TrackingStateName(ULONG state) {
    static const char* const names[] = {"idle", "first-snapshot", "tracking", "next-snapshot"};
    // The bound must stay equal to the number of names; ULONG is unsigned, so no lower check is
    // needed.
    return state < 4 ? names[state] : "unknown";
}

void FetchVolumes(TrackClient& client, const std::u16string& queried, const NarrowText& narrow, Counts& counts,
                  std::vector<VolumeInfo>& volumes) {
    Outcome outcome = client.GetCounts(counts);
    if (!outcome.Ok()) throw AgentError("counts of the tracked devices: " + outcome.Describe());
    // Cleared after the counts succeed, so a failure there leaves the caller's list as it was.
    volumes.clear();
    if (queried.empty()) {
        outcome = client.ListAll(TRACK_LIST_ALL, volumes);
        if (!outcome.Ok()) throw AgentError("list of the tracked devices: " + outcome.Describe());
    } else {
        // The entry is added first so that the query fills it in place; if the query fails, the
        // exception leaves a blank entry in the list.
        volumes.emplace_back();
        outcome = client.QueryVolume(queried, volumes.back());
        if (!outcome.Ok()) throw AgentError("query of " + narrow(queried) + ": " + outcome.Describe());
    }
}

// The bitmap size is passed as it is, so 0 stays 0, whereas an unknown volume or block size
// becomes null.
nlohmann::json VolumeJson(const VolumeInfo& info, const NarrowText& narrow) {
    return {{"volume", narrow(info.VolumeName)},
            {"device", narrow(info.DeviceName)},
            {"device_type", info.DeviceType},
            {"tracking_state", info.TrackingState},
            {"tracking_state_name", TrackingStateName(info.TrackingState)},
            {"tracked", info.Tracked},
            {"volume_size", Known(info.VolumeSize)},
            {"block_size", Known(info.BlockSize)},
            {"bitmap_size", info.BitmapSize}};
}

nlohmann::json VolumesJson(const Counts& counts, const std::vector<VolumeInfo>& volumes, const NarrowText& narrow) {
    // Starting from an explicit array makes an empty list print as [] instead of null.
    nlohmann::json out = {{"counts", {{"tracked", counts.TrackedCount}, {"active", counts.ActiveCount}}},
                          {"volumes", nlohmann::json::array()}};
    for (const VolumeInfo& info : volumes) out["volumes"].push_back(VolumeJson(info, narrow));
    return out;
}

std::string CountsText(const Counts& counts) {
    char text[128];
    // The casts match %u whatever type ULONG is. Two ten-digit counts make 40 characters with the
    // heading, well within the buffer.
    snprintf(text, sizeof(text), "%-8s %-8s\n%-8u %-8u\n", "TRACKED", "ACTIVE", (unsigned)counts.TrackedCount,
             (unsigned)counts.ActiveCount);
    return text;
}

std::string VolumesText(const Counts& counts, const std::vector<VolumeInfo>& volumes, const NarrowText& narrow) {
    return CountsText(counts) + "\n" + DeviceTableText(volumes, narrow);
}

std::string DeviceTableText(const std::vector<VolumeInfo>& volumes, const NarrowText& narrow) {
    // Enough for a row: 64 UTF-16 units take at most 192 bytes of UTF-8, and the other columns
    // with their spaces add about 62.
    char line[1024];
    // The widths repeat those of the row format below; change both together or the columns no
    // longer line up.
    snprintf(line, sizeof(line), "%-50s %-12s %-15s %12s %7s %s\n", "VOLUME", "KIND", "STATE", "SIZE", "BLOCK", "DEVICE");
    std::string text = line;
    for (const VolumeInfo& info : volumes) {
        // Names are at most 64 and 256 UTF-16 units; the device name, the longest, is appended whole.
        snprintf(line, sizeof(line), "%-50s %-12s %-15s %12s %7s ", narrow(info.VolumeName).c_str(),
                 DeviceKind(info.DeviceType), TrackingStateName(info.TrackingState), KnownText(info.VolumeSize).c_str(),
                 KnownText(info.BlockSize).c_str());
        text += line + narrow(info.DeviceName) + "\n";
    }
    return text;
}

}  // namespace agent
