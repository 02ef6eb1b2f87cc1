// The mount manager: once a volume's stack has started, it tells the stack the volume's persistent
// names with IOCTL_MOUNTDEV_LINK_CREATED, the "\??\Volume{GUID}" name first, then the drive-letter
// link, as the system's mount manager does.
#pragma once

#include <string>
#include <vector>

#include "machine/device_stack.h"

// "\??\Volume{guid}" of a volume (lower-case hexadecimal digits).
std::u16string MountVolumeGuidLink(const VolumeConfig& config);
// "\DosDevices\X:" of a volume, X = 'C' + Number - 1 (volumes past Z get none).
std::u16string MountDriveLetterLink(const VolumeConfig& config);

// Announces both links of the volume at the top of its started stack; returns the status of the
// first announcement that failed, else STATUS_SUCCESS.
NTSTATUS MountAnnounceVolume(DeviceStack& stack);
