// The agent's side of a machine service.
#include "agent/service_host.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/host.h"
#include "wire/ops_frame.h"
#include "wire/service_paths.h"

namespace agent {

namespace {

constexpr int kControlOpenAttempts = 250;  // 20 ms apart
constexpr useconds_t kControlRetryMicroseconds = 20000;
constexpr const char* kOwnerPrefix = "druvel-agent/";

// The start time of a process (field 22 of /proc/PID/stat, clock ticks since the host booted);
// nullopt when there is no such process.
std::optional<unsigned long long> ProcessStartTime(long pid) {
    // Its size reads as 0: read as a stream.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) return std::nullopt;
    // The command name in parentheses may hold spaces: the fields that count follow its end.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    unsigned long long start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

// The unsigned number behind "key": in a JSON text; false when the key is absent or not a number.
bool JsonNumber(const std::string& text, const std::string& key, unsigned long* value) {
    const std::string field = "\"" + key + "\":";
    const size_t at = text.find(field);
    if (at == std::string::npos) return false;
    const char* digits = text.c_str() + at + field.size();
    if (*digits < '0' || *digits > '9') return false;
    *value = strtoul(digits, nullptr, 10);
    return true;
}

// Why the control device cannot be opened when the driver's boot-failure guard disabled it, with
// how to undo it; empty when it did not (or the machine operations do not answer this user).
std::string DisabledDriverText(const std::string& stateDir) {
    wire::OpsResult result = wire::OpsResult::Failed;
    std::string status;
    int connectErrno = 0;
    if (!wire::AskOps(wire::StatePath(stateDir, wire::kOpsSocketName), "status-json", &result, &status,
                      &connectErrno) ||
        result != wire::OpsResult::Ok) {
        return {};
    }
    if (status.find("\"inactive_by_boot_guard\":true") == std::string::npos) return {};
    unsigned long count = 0;
    const std::string unclean = JsonNumber(status, "boot_guard_count", &count) ? std::to_string(count) + " " : "";
    return "the driver disabled itself after " + unclean +
           "unclean shutdowns (its boot-failure guard); re-enable it with: druvel-machine down " + stateDir +
           " && druvel-machine driver rearm " + stateDir + " && druvel-machine up " + stateDir;
}

// The entry of a machine's status that describes a volume, by its GUID path or device name.
const nlohmann::json* VolumeEntry(const nlohmann::json& status, const std::string& name) {
    if (!status.is_object() || !status.contains("volumes") || !status["volumes"].is_array()) return nullptr;
    for (const nlohmann::json& volume : status["volumes"]) {
        if (volume.is_object() && (volume.value("path", "") == name || volume.value("device", "") == name)) return &volume;
    }
    return nullptr;
}

// The machine's status ("status-json"); not an object when it cannot be parsed.
nlohmann::json StatusOf(const ServiceVolumeHost& host) {
    return nlohmann::json::parse(host.Ask("status-json"), nullptr, /*allow_exceptions=*/false);
}

}  // namespace


ServiceVolumeHost::ServiceVolumeHost(std::string stateDir) : stateDir_(std::move(stateDir)) {
    Ask("status");
    RemoveStaleShadowCopies();
}

std::string ServiceVolumeHost::ShadowOwner() {
    const long pid = (long)getpid();
    return kOwnerPrefix + std::to_string(pid) + "/" + std::to_string(ProcessStartTime(pid).value_or(0));
}

bool ServiceVolumeHost::IsStaleOwner(const std::string& owner) {
    const std::string prefix = kOwnerPrefix;
    if (owner.compare(0, prefix.size(), prefix) != 0) return false;  // not an agent's
    long pid = 0;
    unsigned long long start = 0;
    char slash = 0;
    std::istringstream fields(owner.substr(prefix.size()));
    std::string rest;
    if (!(fields >> pid >> slash >> start) || slash != '/' || (fields >> rest) || pid <= 0) return false;
    const std::optional<unsigned long long> running = ProcessStartTime(pid);
    return !running || *running != start;
}

size_t ServiceVolumeHost::RemoveStaleShadowCopies() {
    std::istringstream lines(Ask("shadow-list"));
    std::string line;
    size_t removed = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string device, volume, owner;
        if (!(words >> device >> volume >> owner) || !IsStaleOwner(owner)) continue;
        try {
            Ask("shadow-delete " + device);
            ++removed;
        } catch (const AgentError&) {
            // Another agent may have removed it meanwhile; one still in use stays for a later run.
        }
    }
    return removed;
}

// When the exchange itself fails, answer holds the reason; otherwise it holds the machine's reply,
// which becomes the error text unless the result is Ok. Trailing newlines are stripped because
// callers use the reply as a value, such as a device name.
std::string ServiceVolumeHost::Ask(const std::string& command) const {
    wire::OpsResult result = wire::OpsResult::Failed;
    std::string answer;
    int connectErrno = 0;
    if (!wire::AskOps(wire::StatePath(stateDir_, wire::kOpsSocketName), command, &result, &answer, &connectErrno)) {
        throw AgentError("no machine service answers in " + stateDir_ + " (" + answer +
                         "); bring it up with: druvel-machine up " + stateDir_);
    }
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    if (result != wire::OpsResult::Ok) throw AgentError("machine operation \"" + command + "\": " + answer);
    return answer;
}

uint64_t ServiceVolumeHost::VolumeSize(const std::u16string& volumeName) {
    const nlohmann::json status = StatusOf(*this);
    const nlohmann::json* volume = VolumeEntry(status, HostNarrow(volumeName));
    if (!volume || !volume->contains("size") || !(*volume)["size"].is_number_unsigned()) {
        throw AgentError("the machine in " + stateDir_ + " reports no volume " + HostNarrow(volumeName));
    }
    return (*volume)["size"];
}

ShadowCopy ServiceVolumeHost::CreateShadowCopy(const std::u16string& volumeName) {
    ShadowCopy shadow;
    const std::string device = Ask("shadow-create " + HostNarrow(volumeName) + " " + ShadowOwner());
    shadow.DeviceName = HostWiden(device);
    try {
        shadow.Reader = OpenExport(device);
    } catch (...) {
        DeleteShadowCopy(shadow.DeviceName);
        throw;
    }
    return shadow;
}

VolumeIdentity ServiceVolumeHost::Identify(const std::u16string& volumeName) {
    const nlohmann::json status = StatusOf(*this);
    VolumeIdentity identity;
    if (!status.is_object()) return identity;
    if (status.contains("machine_id") && status["machine_id"].is_string()) identity.Machine = status["machine_id"];
    const nlohmann::json* volume = VolumeEntry(status, HostNarrow(volumeName));
    if (volume && volume->contains("unique_id") && (*volume)["unique_id"].is_string()) {
        identity.UniqueId = (*volume)["unique_id"];
    }
    return identity;
}

void ServiceVolumeHost::DeleteShadowCopy(const std::u16string& deviceName) {
    Ask("shadow-delete " + HostNarrow(deviceName));
}

std::unique_ptr<NbdExport> ServiceVolumeHost::OpenExport(const std::string& name) const {
    return std::make_unique<NbdExport>(wire::StatePath(stateDir_, wire::kNbdSocketName), name);
}

std::unique_ptr<SocketControlTransport> ServiceVolumeHost::OpenControl(const std::string& stateDir) {
    const std::string path = wire::StatePath(stateDir, wire::kControlSocketName);
    std::unique_ptr<SocketControlTransport> transport;
    std::string error;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (int attempt = 0; attempt < kControlOpenAttempts; ++attempt) {
        status = SocketControlTransport::Connect(path, &transport, &error);
        if (status != STATUS_ACCESS_DENIED) break;
        usleep(kControlRetryMicroseconds);
    }
    if (status == STATUS_ACCESS_DENIED) {
        throw AgentError(error + " (another agent holds it, or this user is not one of the machine's administrators)");
    }
    if (!NT_SUCCESS(status)) {
        // A driver that disabled itself has no control device: say so, and how to undo it.
        const std::string disabled = DisabledDriverText(stateDir);
        throw AgentError("cannot open the control device: " + error + (disabled.empty() ? "" : ": " + disabled));
    }
    return transport;
}

}  // namespace agent
