// The agent's side of a running machine service, found by its state directory: the control
// device on the control socket, shadow copies through machine operations, and volumes and shadow
// copies read and written as NBD exports.
#pragma once

#include <memory>
#include <string>

#include "agent/backup.h"
#include "agent/nbd_export.h"
#include "agent/socket_transport.h"

namespace agent {

class ServiceVolumeHost : public VolumeHost {
public:
    // Throws AgentError when no service answers in stateDir.
    explicit ServiceVolumeHost(std::string stateDir);

    // The volume's export size.
    uint64_t VolumeSize(const std::u16string& volumeName) override;
    // A shadow copy taken by the machine, read over its NBD export.
    ShadowCopy CreateShadowCopy(const std::u16string& volumeName) override;
    // The shadow copy's reader must be closed first.
    void DeleteShadowCopy(const std::u16string& deviceName) override;

    // An export: a volume by its GUID path or device name, a shadow copy by its device name.
    std::unique_ptr<NbdExport> OpenExport(const std::string& name) const;
    // Opens the control device. The device is exclusive: while another connection, for instance
    // the last command's, is being closed it is refused, so a refusal is retried for a few seconds.
    std::unique_ptr<SocketControlTransport> OpenControl() const { return OpenControl(stateDir_); }
    // The same without asking the machine operations first: the control socket alone.
    static std::unique_ptr<SocketControlTransport> OpenControl(const std::string& stateDir);
    // One machine operation (see wire/ops_frame.h); its answer, or AgentError with the reason.
    std::string Ask(const std::string& command) const;

    const std::string& StateDirectory() const { return stateDir_; }

private:
    std::string stateDir_;
};

}  // namespace agent
