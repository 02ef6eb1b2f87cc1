// One backup of a volume: the snapshot cycle with the driver (begin, shadow copy, bitmap with the
// shadow copy's writes folded in and the persisted bitmap merged, complete) and the copy of the
// changed blocks, or of every block when the driver's history cannot be used, into a repository.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/block_copy.h"
#include "agent/block_reader.h"
#include "agent/repository.h"
#include "agent/track_client.h"

namespace agent {

// A shadow copy of a volume, readable until it is deleted.
struct ShadowCopy {
    std::u16string DeviceName;  // as the driver knows the shadow-copy device
    std::unique_ptr<BlockReader> Reader;
};

// The host the volumes live on: their sizes and shadow copies.
class VolumeHost {
public:
    virtual ~VolumeHost() = default;
    // Throw AgentError on failure.
    virtual uint64_t VolumeSize(const std::u16string& volumeName) = 0;
    virtual ShadowCopy CreateShadowCopy(const std::u16string& volumeName) = 0;
    virtual void DeleteShadowCopy(const std::u16string& deviceName) = 0;
    // The machine's identity and the volume's unique id (VolumeIdentity::Machine and UniqueId), as
    // far as the host reports them; empty fields when it does not.
    virtual VolumeIdentity Identify(const std::u16string& volumeName);
};

struct BackupOptions {
    uint32_t BlockSize = 4096;  // a power of two
    // Take a full backup whatever the driver's history and the repository's chain allow.
    bool Full = false;
    Progress OnProgress;
    // Called with the bitmap the driver returned, before the copy (not for a full backup taken
    // without one).
    std::function<void(const ChangeBitmap&)> OnBitmap;
};

// Why a backup has to copy every block; empty when the bitmap can be used. Exposed for the tests
// of each reason.
struct FullBackupDecision {
    bool Full = false;
    std::string Reason;
};

// Takes one backup of the volume into the repository, under the repository's writer lock for the
// whole cycle, and returns its manifest. An incremental backup is built only on the latest backup
// of the same volume identity whose chain checks whole; otherwise the backup is full and its
// reason says why. Throws AgentError when the backup cannot be taken; the repository then holds no
// new backup, and the snapshot is not completed, so the driver keeps the changes for the next
// attempt.
Manifest RunBackup(TrackClient& client, VolumeHost& host, const Repository& repository,
                   const std::u16string& volumeName, const BackupOptions& options);

// A new braced snapshot GUID ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", upper case).
std::u16string NewSnapshotGuid();

}  // namespace agent
