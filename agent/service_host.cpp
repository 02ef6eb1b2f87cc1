// The agent's side of a machine service.
#include "agent/service_host.h"

#include <unistd.h>

#include "platform/host.h"
#include "wire/ops_frame.h"
#include "wire/service_paths.h"

namespace agent {

namespace {

constexpr int kControlOpenAttempts = 250;  // 20 ms apart
constexpr useconds_t kControlRetryMicroseconds = 20000;

}  // namespace

ServiceVolumeHost::ServiceVolumeHost(std::string stateDir) : stateDir_(std::move(stateDir)) {
    Ask("status");
}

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
    return OpenExport(HostNarrow(volumeName))->Size();
}

ShadowCopy ServiceVolumeHost::CreateShadowCopy(const std::u16string& volumeName) {
    ShadowCopy shadow;
    const std::string device = Ask("shadow-create " + HostNarrow(volumeName));
    shadow.DeviceName = HostWiden(device);
    try {
        shadow.Reader = OpenExport(device);
    } catch (...) {
        DeleteShadowCopy(shadow.DeviceName);
        throw;
    }
    return shadow;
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
    if (!NT_SUCCESS(status)) throw AgentError("cannot open the control device: " + error);
    return transport;
}

}  // namespace agent
