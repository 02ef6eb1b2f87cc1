// Volume host over an in-process machine.
#include "agent/inprocess/machine_volume_host.h"

#include <algorithm>
#include <cstdio>

#include "platform/host.h"

namespace agent {

// Lets the agent use an in-process machine as its volume host: it finds volumes by name, reports
// their size and identity, and takes, reads and deletes shadow copies. VolumeIndex finds a volume
// by building each one's name from its GUID with MachineVolumeName, so a caller's name must match
// that text exactly, with lower-case digits and no trailing backslash. CreateShadowCopy hands back
// a MachineDeviceReader for the new device, and failures are thrown as AgentError.
std::u16string MachineVolumeName(const VolumeConfig& config) {
    char text[64];
    const GUID& g = config.VolumeGuid;
    snprintf(text, sizeof(text), "\\\\?\\Volume{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
             g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return HostWiden(text);
}

size_t MachineVolumeHost::VolumeIndex(const std::u16string& volumeName) {
    for (size_t i = 0; i < machine_.VolumeCount(); ++i) {
        if (MachineVolumeName(machine_.VolumeAt(i).Config()) == volumeName) return i;
    }
    throw AgentError("the machine has no volume " + HostNarrow(volumeName));
}

uint64_t MachineVolumeHost::VolumeSize(const std::u16string& volumeName) {
    return machine_.VolumeAt(VolumeIndex(volumeName)).Config().SizeBytes;
}

VolumeIdentity MachineVolumeHost::Identify(const std::u16string& volumeName) {
    VolumeIdentity identity;
    // Two digits per byte, leading zero kept: 0x0A 0xFF becomes "0aff".
    for (UCHAR byte : machine_.VolumeAt(VolumeIndex(volumeName)).Config().UniqueId) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", byte);
        identity.UniqueId += hex;
    }
    return identity;
}

ShadowCopy MachineVolumeHost::CreateShadowCopy(const std::u16string& volumeName) {
    const size_t index = VolumeIndex(volumeName);
    ShadowCopy shadow;
    NTSTATUS status = machine_.CreateShadowCopy(index, ShadowCopyOptions{}, &shadow.DeviceName);
    if (!NT_SUCCESS(status)) throw AgentError("cannot take a shadow copy of " + HostNarrow(volumeName));
    // The reader keeps a reference to the machine, which must outlive it. Destroying the reader
    // does not delete the shadow copy; that takes DeleteShadowCopy.
    shadow.Reader = std::make_unique<MachineDeviceReader>(machine_, shadow.DeviceName,
                                                          machine_.VolumeAt(index).Config().SizeBytes);
    return shadow;
}

void MachineVolumeHost::DeleteShadowCopy(const std::u16string& deviceName) {
    if (!NT_SUCCESS(machine_.DeleteShadowCopy(deviceName))) {
        throw AgentError("cannot delete the shadow copy " + HostNarrow(deviceName));
    }
}

void MachineDeviceReader::Read(uint64_t offset, void* buffer, size_t length) {
    // The stack is looked up on each call and not kept, so a read after the device has gone does
    // not use an old pointer.
    DeviceStack* stack = machine_.StackOf(deviceName_);
    if (stack == nullptr) throw AgentError("the device " + HostNarrow(deviceName_) + " is gone");
    // Compared by subtraction because offset + length could wrap. With a size of 100 and offset
    // 90, 10 bytes pass and 11 do not.
    if (offset > size_ || length > size_ - offset) throw AgentError("read beyond the end of " + HostNarrow(deviceName_));
    constexpr size_t kMaxRequest = 1 << 20;
    char* bytes = static_cast<char*>(buffer);
    while (length > 0) {
        // At most 1 MiB per request, which also makes the cast to ULONG lossless; 2.5 MiB is read
        // as 1, 1 and 0.5.
        const ULONG part = (ULONG)std::min(length, kMaxRequest);
        NTSTATUS status = stack->Read(offset, bytes, part);
        if (!NT_SUCCESS(status)) {
            char text[16];
            snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
            throw AgentError("read at " + std::to_string(offset) + " of " + HostNarrow(deviceName_) + " failed: " + text);
        }
        bytes += part;
        offset += part;
        length -= part;
    }
}

}  // namespace agent
