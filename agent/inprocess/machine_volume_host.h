// The agent's volume host over an in-process simulated machine: volume sizes, shadow copies taken
// by the machine, and reads of a shadow copy through the top of its device stack.
#pragma once

#include "agent/backup.h"
#include "machine/machine.h"

namespace agent {

// "\\?\Volume{GUID}" of a machine's volume, as the agent names it.
std::u16string MachineVolumeName(const VolumeConfig& config);

class MachineVolumeHost : public VolumeHost {
public:
    explicit MachineVolumeHost(Machine& machine) : machine_(machine) {}
    uint64_t VolumeSize(const std::u16string& volumeName) override;
    ShadowCopy CreateShadowCopy(const std::u16string& volumeName) override;
    void DeleteShadowCopy(const std::u16string& deviceName) override;
    // The volume's unique id; an in-process machine has no identity of its own.
    VolumeIdentity Identify(const std::u16string& volumeName) override;

private:
    size_t VolumeIndex(const std::u16string& volumeName);
    Machine& machine_;
};

// Reads a device of the machine through the top of its stack.
class MachineDeviceReader : public BlockReader {
public:
    MachineDeviceReader(Machine& machine, std::u16string deviceName, uint64_t size)
        : machine_(machine), deviceName_(std::move(deviceName)), size_(size) {}
    uint64_t Size() const override { return size_; }
    void Read(uint64_t offset, void* buffer, size_t length) override;

private:
    Machine& machine_;
    std::u16string deviceName_;
    uint64_t size_;
};

}  // namespace agent
