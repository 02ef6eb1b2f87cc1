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
    // Throws AgentError when no service answers in stateDir. Deletes the shadow copies that agents
    // which are gone left behind (see ShadowOwner).
    explicit ServiceVolumeHost(std::string stateDir);

    // The owner name the agent gives the shadow copies it makes: "druvel-agent/PID/START", the
    // process and its start time (so that a later process with the same id is not taken for it).
    static std::string ShadowOwner();
    // Whether an owner name is an agent's that no longer runs.
    static bool IsStaleOwner(const std::string& owner);
    // Deletes the machine's shadow copies whose owners are stale agents; their number.
    size_t RemoveStaleShadowCopies();

    // The volume's size, from the service's status (no NBD connection).
    uint64_t VolumeSize(const std::u16string& volumeName) override;
    // A shadow copy taken by the machine, read over its NBD export.
    ShadowCopy CreateShadowCopy(const std::u16string& volumeName) override;
    // The shadow copy's reader must be closed first.
    void DeleteShadowCopy(const std::u16string& deviceName) override;
    // The machine's identity ("machine_id") and the volume's unique id ("unique_id" of its entry)
    // from the service's status, where it reports them.
    VolumeIdentity Identify(const std::u16string& volumeName) override;

    // An export: a volume by its GUID path or device name, a shadow copy by its device name.
    std::unique_ptr<NbdExport> OpenExport(const std::string& name) const;
    // Opens the control device. The device is exclusive: while another connection, for instance
    // the last command's, is being closed it is refused, so a refusal is retried for a few seconds.
    // A driver that disabled itself has no control device: the error then says so.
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
