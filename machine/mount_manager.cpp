// Mount manager link notifications.
#include "machine/mount_manager.h"

#include <cstdio>
#include <cstring>

#include "platform/host.h"

namespace {

// The buffer holds a length in bytes and then the characters, with no terminator. "\DosDevices\D:"
// has 14 characters, so the length is 28 and the buffer 30 bytes.
NTSTATUS AnnounceLink(DeviceStack& stack, const std::u16string& link) {
    std::vector<UCHAR> buffer(FIELD_OFFSET(MOUNTDEV_NAME, Name) + link.size() * sizeof(WCHAR));
    USHORT nameLength = (USHORT)(link.size() * sizeof(WCHAR));
    memcpy(buffer.data(), &nameLength, sizeof(nameLength));
    memcpy(buffer.data() + FIELD_OFFSET(MOUNTDEV_NAME, Name), link.data(), nameLength);
    return stack.DeviceControl(IOCTL_MOUNTDEV_LINK_CREATED, buffer.data(), (ULONG)buffer.size(), nullptr, 0);
}

}  // namespace

std::u16string MountVolumeGuidLink(const VolumeConfig& config) {
    const GUID& g = config.VolumeGuid;
    char text[64];
    snprintf(text, sizeof(text), "\\??\\Volume{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
             g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return HostWiden(text);
}

std::u16string MountDriveLetterLink(const VolumeConfig& config) {
    // Number 1 gives C and 24 gives Z; 0 would give B. Outside the range the result is empty,
    // which MountAnnounceVolume takes as no letter to announce.
    if (config.Number == 0 || config.Number > 24) return u"";
    return u"\\DosDevices\\" + std::u16string(1, (char16_t)(u'C' + config.Number - 1)) + u":";
}

NTSTATUS MountAnnounceVolume(DeviceStack& stack) {
    const VolumeConfig& config = stack.GetVolume().Config();
    NTSTATUS status = AnnounceLink(stack, MountVolumeGuidLink(config));
    std::u16string letter = MountDriveLetterLink(config);
    if (!letter.empty()) {
        // Sent even if the GUID link failed, since the two names are independent; the earlier
        // failure is still the one returned.
        NTSTATUS letterStatus = AnnounceLink(stack, letter);
        if (NT_SUCCESS(status)) status = letterStatus;
    }
    return status;
}
