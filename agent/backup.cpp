// The backup of one volume: snapshot cycle with the driver and the copy into the repository.
#include "agent/backup.h"

#include <algorithm>
#include <random>
#include <vector>

#include "agent/batch_scheduling.h"
#include "agent/damaged_blobs.h"
#include "platform/host.h"

namespace agent {

namespace {

// TRACK_VOLUME_INFO.TrackingState values as the driver reports them.
constexpr ULONG kStateIdle = 0;
// In this state, as in idle, RunBackup requests no bitmap, and Decide answers with a full backup
// before it looks at the bitmap's outcome.
constexpr ULONG kStateFirstSnapshot = 1;

// Without the cast to unsigned char, a byte above 0x7F could reach tolower as a negative number,
// which it is not defined for.
std::string Lower(std::string text) {
    for (char& c : text) c = (char)std::tolower((unsigned char)c);
    return text;
}

// Turns a failed driver call into an AgentError, so RunBackup stops at the first step that fails.
void Require(const Outcome& outcome, const std::string& what) {
    if (!outcome.Ok()) throw AgentError(what + ": " + outcome.Describe());
}

// Decides from the driver's state before the begin and the bitmap request's answer whether the
// bitmap tells every block that changed since the repository's latest backup.
FullBackupDecision Decide(const std::optional<Manifest>& latest, ULONG stateBefore, const Outcome& bitmapOutcome,
                          const ChangeBitmap& bitmap, uint64_t volumeSize, uint32_t blockSize) {
    // The order of the tests matters: `latest` is dereferenced further down, and the two states
    // have to be handled before the bitmap's outcome, which in them belongs to no request.
    if (!latest) return {true, "first snapshot: the repository holds no backup of this volume"};
    if (stateBefore == kStateIdle) {
        return {true, "idle volume: the driver was not tracking it (reset, or started without its persisted state)"};
    }
    if (stateBefore == kStateFirstSnapshot) {
        return {true, "first snapshot: the driver's earlier first cycle never completed"};
    }
    if (!bitmapOutcome.Ok()) {
        // The name comes from the level that failed: the tracking status when the call itself went
        // through, otherwise the call's own NTSTATUS.
        const std::string status = NT_SUCCESS(bitmapOutcome.IoStatus) ? TrackStatusName(bitmapOutcome.Status)
                                                                       : TrackStatusName((ULONG)bitmapOutcome.IoStatus);
        if (bitmapOutcome.Status == (ULONG)TRACK_STATUS_BITMAP_INVALID) {
            return {true, "TRACK_STATUS_BITMAP_INVALID: the driver cannot vouch for its bitmap (a persisted bitmap "
                          "that does not validate, as after a crash, or shadow-copy writes that do not fit)"};
        }
        if (bitmapOutcome.Status == (ULONG)TRACK_STATUS_SNAPSHOT_WRITES_LOST) {
            return {true, "TRACK_STATUS_SNAPSHOT_WRITES_LOST: writes on a shadow copy were not logged"};
        }
        return {true, "no bitmap: " + status};
    }
    // The bitmap lists changes since its base snapshot, so it fits only if the latest backup holds
    // that very snapshot. With a newer base, the blocks changed in between would be missing from
    // the incremental. Letter case is ignored, as it does not tell GUIDs apart.
    if (Lower(HostNarrow(bitmap.BaseSnapshotGuid)) != Lower(latest->SnapshotGuid)) {
        return {true, "mismatch: the bitmap counts from snapshot " + HostNarrow(bitmap.BaseSnapshotGuid) +
                          ", the latest backup is of snapshot " + latest->SnapshotGuid};
    }
    // A bit stands for a block number, and the number means a place only together with the block
    // size: block 3 starts at byte 12288 with blocks of 4096 bytes, at 24576 with 8192. The latest
    // backup, the driver's bitmap and this run must therefore agree.
    if (latest->VolumeSize != volumeSize || latest->BlockSize != blockSize || bitmap.BlockSize != blockSize) {
        return {true, "mismatch: the volume size or the block size changed since the latest backup"};
    }
    // The default decision is an incremental backup with no reason.
    return {};
}

}  // namespace

// Four random 32-bit words make the 128 bits. The two middle words are split into 16-bit halves,
// so 0x1234ABCD prints as 1234-ABCD. The text has 38 characters and fits the 40-byte array with
// its terminator.
std::u16string NewSnapshotGuid() {
    std::random_device random;
    uint32_t words[4];
    for (uint32_t& word : words) word = random();
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%04X-%04X%08X}", words[0], words[1] >> 16, words[1] & 0xFFFF,
             words[2] >> 16, words[2] & 0xFFFF, words[3]);
    return HostWiden(text);
}

// The default for a host that reports no identity. RunBackup fills in the volume name and size
// itself.
VolumeIdentity VolumeHost::Identify(const std::u16string&) { return {}; }

namespace {

// The backup an incremental would be built on, or why there is none to build on.
struct ChainBase {
    // May be set together with Broken: a latest backup exists, but an incremental cannot build on
    // it. If both are empty, this is a plain first backup and Decide gives the reason.
    std::optional<Manifest> Latest;
    std::string Broken;  // non-empty: a full backup is needed, for this reason
};

// Looks for the newest readable backup with this identity, then checks that its chain can carry
// another incremental. Problems in the repository end up in Broken as a reason for a full backup
// instead of failing the run.
ChainBase FindBase(const Repository& repository, const VolumeIdentity& identity) {
    ChainBase base;
    std::optional<uint64_t> damaged;
    std::string damage;
    bool sameGuid = false;
    const std::vector<uint64_t> numbers = repository.Backups();
    // Walks from the highest number down, which relies on Backups() being ascending, and stops at
    // the first match.
    for (auto number = numbers.rbegin(); number != numbers.rend() && !base.Latest; ++number) {
        try {
            Manifest manifest = repository.Load(*number);
            if (manifest.Identity() == identity) {
                base.Latest = std::move(manifest);
            } else if (manifest.VolumeName == identity.Volume) {
                sameGuid = true;
            }
        } catch (const AgentError& failure) {
            // An unreadable manifest does not say which volume it belongs to, so it is remembered
            // and the search goes on. The first failure met, that of the newest such backup,
            // supplies the text.
            if (!damaged) damaged = *number, damage = failure.what();
        }
    }
    // Damage takes precedence over a volume of the same name as the reason, because the unreadable
    // backup may have been the one to build on.
    if (!base.Latest) {
        if (damaged) {
            base.Broken = "broken chain: " + damage + "; no earlier backup of this volume to build on";
        } else if (sameGuid) {
            base.Broken = "first backup of this volume: the repository's backups of " + identity.Volume +
                          " are of another volume (" + identity.Describe() + " here), kept apart";
        }
        return base;
    }
    // The loop ended at Latest, so whatever was damaged is newer. With backup 5 unreadable and
    // backup 4 a match, 5 may have been this volume's latest, and an incremental on 4 could miss
    // changes.
    if (damaged) {
        base.Broken = "broken chain: " + damage + ", newer than backup " + std::to_string(base.Latest->Number) +
                      ", the latest readable backup of this volume";
        return base;
    }
    try {
        const std::vector<Manifest> chain = repository.CheckedChain(base.Latest->Number);
        // Blocks of the chain whose stored copy verify found damaged cannot be restored; a full
        // backup stores them afresh.
        const DamagedBlobs damaged = ReadDamagedBlobs(repository);
        for (const Manifest& manifest : chain) {
            // One damaged member is enough, since an incremental would depend on the whole chain.
            if (damaged.Backups.count(manifest.Number) == 0) continue;
            base.Broken = "broken chain: verify found stored blocks of backup " + std::to_string(manifest.Number) +
                          " damaged";
            break;
        }
    } catch (const AgentError& failure) {
        base.Broken = std::string("broken chain: ") + failure.what();
    }
    return base;
}

}  // namespace

// The steps depend on their order: lock, query, begin, shadow copy, bitmap, copy, commit,
// complete. From the moment the shadow copy exists, each way out deletes it or reports that it
// could not.
Manifest RunBackup(TrackClient& client, VolumeHost& host, const Repository& repository,
                   const std::u16string& volumeName, const BackupOptions& options) {
    const BatchScheduling batch;
    const std::string volume = HostNarrow(volumeName);
    // Taken before the repository is read, so that the base found below is still the latest when
    // the new backup is committed.
    const std::unique_ptr<RepositoryLock> lock = repository.LockForWriting("backup of " + volume);
    VolumeInfo info;
    // Queried before the begin, because Decide needs the state the driver was in before this
    // cycle.
    Require(client.QueryVolume(volumeName, info), "query of " + volume);
    const uint64_t volumeSize = host.VolumeSize(volumeName);
    VolumeIdentity identity = host.Identify(volumeName);
    identity.Volume = volume;
    identity.Size = volumeSize;
    const ChainBase base = FindBase(repository, identity);
    // This GUID ties the cycle together: begin, bitmap and complete all name it, and the manifest
    // stores it so that the next run can compare it with the bitmap's base.
    const std::u16string snapshotGuid = NewSnapshotGuid();
    Require(client.SnapshotBegin(volumeName, volumeSize, options.BlockSize, snapshotGuid), "snapshot begin of " + volume);
    // Stands outside the try block, because if it throws there is no shadow copy to delete.
    ShadowCopy shadow = host.CreateShadowCopy(volumeName);
    Manifest manifest;
    try {
        ChangeBitmap bitmap;
        Outcome bitmapOutcome;
        if (info.TrackingState != kStateIdle && info.TrackingState != kStateFirstSnapshot) {
            GetBitmapOptions bitmapOptions;
            bitmapOptions.SnapshotDeviceName = shadow.DeviceName;
            bitmapOptions.MergePersisted = true;  // merges only after a boot that restored the volume
            bitmapOutcome = client.GetBitmap(volumeName, snapshotGuid, bitmapOptions, bitmap);
        }
        FullBackupDecision decision;
        // A request comes first, then the state of the chain, then the driver's history. The
        // bitmap was fetched before this, so OnBitmap can see it even when the backup is full for
        // another reason.
        if (options.Full) {
            decision = {true, "requested (--full)"};
        } else if (!base.Broken.empty()) {
            decision = {true, base.Broken};
        } else {
            decision = Decide(base.Latest, info.TrackingState, bitmapOutcome, bitmap, volumeSize, options.BlockSize);
        }

        Manifest header;
        header.VolumeName = volume;
        header.VolumeSize = volumeSize;
        header.MachineId = identity.Machine;
        header.VolumeUniqueId = identity.UniqueId;
        header.BlockSize = options.BlockSize;
        header.SnapshotGuid = HostNarrow(snapshotGuid);
        header.Full = decision.Full;
        header.FullReason = decision.Reason;
        // Latest is set here, since Decide asks for a full backup without it.
        if (!decision.Full) header.Parent = base.Latest->Number;
        BackupWriter writer(repository, header, *lock);

        // The outcome is default-constructed when no bitmap was requested, so the bit count is
        // tested as well.
        if (bitmapOutcome.Ok() && options.OnBitmap && bitmap.BitCount > 0) options.OnBitmap(bitmap);

        const uint64_t volumeBlocks = header.VolumeBlocks();
        const std::vector<BlockRun> runs =
            decision.Full ? std::vector<BlockRun>{{0, volumeBlocks}} : SetBlockRuns(bitmap, volumeBlocks);
        CopyBlocks(*shadow.Reader, runs, writer, options.OnProgress);
        // Stored before the driver is told to complete. The other way round, a failed commit would
        // leave the driver counting from a snapshot that no backup holds.
        manifest = writer.Commit();
        // The backup is stored; completing names the shadow copy, whose writes the driver keeps
        // for the next cycle.
        Require(client.SnapshotComplete(volumeName, snapshotGuid, shadow.DeviceName),
                "backup " + std::to_string(manifest.Number) + " is stored, but the snapshot complete of " + volume);
    } catch (const std::exception& failure) {
        // The failure is the news; a clean-up that fails too (the service went down with it) is
        // told after it.
        shadow.Reader.reset();
        try {
            host.DeleteShadowCopy(shadow.DeviceName);
        } catch (const std::exception& cleanup) {
            throw AgentError(std::string(failure.what()) + "; then the shadow copy " + HostNarrow(shadow.DeviceName) +
                             " could not be deleted: " + cleanup.what());
        }
        // Rethrows the original exception with its own type; a failed clean-up above replaces it
        // with an AgentError that carries both messages.
        throw;
    }
    // The reader is closed first because it reads from the device that is about to be deleted.
    shadow.Reader.reset();
    host.DeleteShadowCopy(shadow.DeviceName);
    return manifest;
}

}  // namespace agent
