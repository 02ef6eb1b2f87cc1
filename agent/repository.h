// The backup repository: backups of volumes as manifests and indexes over shared packs of
// compressed, content-addressed blocks. docs/repository.md describes the files, the commit and the
// checks.
//
//   DIR/format                    what this folder is, and the format's version
//   DIR/lock.write, DIR/lock.read the locks (agent/repository_lock.h)
//   DIR/backups/000001.manifest   a backup: what it is of and what it holds, with a checksum
//   DIR/backups/000001.index      the backup's blocks (agent/backup_index.h)
//   DIR/packs/<name>.pack         block data (agent/pack_file.h)
//
// A backup becomes visible only when its manifest is renamed into place, after its packs and index
// were synced, so an interrupted backup never leaves a manifest that names missing data; the next
// writer removes what it left. A repository may hold backups of several volumes: each backup's
// chain is of one machine's volume (its identity below), never of another volume that shares its
// GUID.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/repository_lock.h"

namespace agent {

// Who a volume is. A chain holds backups of one identity only.
struct VolumeIdentity {
    std::string Machine;   // the machine's identity; empty when the host reports none
    std::string Volume;    // "\\?\Volume{GUID}"
    std::string UniqueId;  // the mount manager's unique id in hex; empty when the host reports none
    uint64_t Size = 0;
    bool operator==(const VolumeIdentity& other) const = default;
    std::string Describe() const;
};

struct Manifest {
    uint64_t Number = 0;
    std::string VolumeName;  // "\\?\Volume{GUID}"
    uint64_t VolumeSize = 0;
    uint32_t BlockSize = 0;
    std::string MachineId;       // VolumeIdentity::Machine
    std::string VolumeUniqueId;  // VolumeIdentity::UniqueId
    std::optional<uint64_t> Parent;  // the backup this one's changes are relative to
    std::string SnapshotGuid;
    bool Full = false;
    std::string FullReason;  // why a full backup was taken; empty for incrementals
    std::string Created;     // UTC, ISO 8601

    // Filled in by the commit.
    uint64_t BlocksCopied = 0;     // blocks this backup recorded, zero ones included
    uint64_t CopiedBytes = 0;      // their bytes on the volume
    uint64_t ZeroBlocks = 0;       // of them, zero: stored as nothing
    uint64_t DuplicateBlocks = 0;  // of them, already in the repository: stored once
    uint64_t StoredBytes = 0;      // bytes of pack data this backup added
    std::string IndexFile;  // its index's file name in backups/ ("000007.index"; a prune's merge: "000007.g2.index")
    uint64_t IndexBytes = 0;
    std::string IndexChecksum;       // SHA-256 (hex) of the index's header, packs and directory
    std::vector<std::string> Packs;  // the packs its index refers to

    VolumeIdentity Identity() const { return {MachineId, VolumeName, VolumeUniqueId, VolumeSize}; }
    uint64_t VolumeBlocks() const { return BlockSize == 0 ? 0 : (VolumeSize + BlockSize - 1) / BlockSize; }
    // Bytes of the block on the volume: the last one may be short.
    uint64_t BlockLength(uint64_t index) const {
        const uint64_t start = index * BlockSize;
        return start >= VolumeSize ? 0 : std::min<uint64_t>(BlockSize, VolumeSize - start);
    }
    // Bytes of the blocks [first, first + count), count > 0: the volume's last block may be short.
    uint64_t RunBytes(uint64_t first, uint64_t count) const {
        return (count - 1) * BlockSize + BlockLength(first + count - 1);
    }
    uint64_t BytesCopied() const { return CopiedBytes; }

    // The manifest file's text: JSON, then a line with the SHA-256 of the JSON's bytes.
    std::string Serialize() const;
    // Throws AgentError on a damaged or malformed manifest.
    static Manifest Parse(const std::string& text);
};

class Repository {
public:
    // Names the repository; nothing on disk changes. Reading commands throw AgentError when the
    // folder is not a repository; a writer creates it.
    explicit Repository(std::string directory);

    const std::string& Directory() const { return directory_; }
    // Whether the folder holds a repository (its format file); no backup was written to it else.
    bool Exists() const;
    // Throws AgentError unless the folder holds a repository of this format.
    void RequireExists() const;
    // Numbers of the backups whose manifests are in place (damaged ones too), ascending.
    std::vector<uint64_t> Backups() const;
    // Throws AgentError when the manifest is missing, damaged or malformed.
    Manifest Load(uint64_t number) const;
    // The newest backup, or nullopt when there is none; throws when its manifest is damaged.
    std::optional<Manifest> Latest() const;
    // The backups that restore `number`: its full ancestor first, `number` last. Throws AgentError
    // naming the backup whose manifest is missing or damaged, or whose parent does not fit
    // (identity, block size). Reads no index.
    std::vector<Manifest> Chain(uint64_t number) const;
    // Chain, and every index of it opened and checked (header, directory, every page).
    std::vector<Manifest> CheckedChain(uint64_t number) const;
    // Calls run(first, count, zero) for the runs of blocks backup `number` recorded, ascending;
    // reads its index page by page.
    void ForEachRecordedRun(uint64_t number,
                            const std::function<void(uint64_t first, uint64_t count, bool zero)>& run) const;

    std::string ManifestPath(uint64_t number) const;
    // The index a new backup `number` is written to.
    std::string IndexPath(uint64_t number) const;
    std::string IndexPath(const Manifest& manifest) const { return directory_ + "/backups/" + manifest.IndexFile; }
    // What a prune is about to replace or remove (one path a line): files verify does not report
    // as referred to by no backup while a prune is unfinished.
    std::string PendingPath() const { return directory_ + "/prune.pending"; }
    std::string PackDirectory() const { return directory_ + "/packs"; }
    std::string PackPath(const std::string& name) const { return PackDirectory() + "/" + name + ".pack"; }

    // How long a command waits for another's lock before it fails.
    std::chrono::milliseconds LockWait() const { return lockWait_; }
    void SetLockWait(std::chrono::milliseconds wait) { lockWait_ = wait; }
    // A reader's lock; throws AgentError when the folder is not a repository.
    std::unique_ptr<RepositoryLock> LockForReading(const std::string& purpose) const;
    // A writer's lock: creates the repository when missing, then removes what interrupted writers
    // left (see RemoveLeftovers).
    std::unique_ptr<RepositoryLock> LockForWriting(const std::string& purpose, LockMode mode = LockMode::Write) const;
    // Removes temporary files, indexes without a manifest, and, when every manifest is readable,
    // packs no manifest refers to. Needs a writer's lock. Returns the paths removed.
    std::vector<std::string> RemoveLeftovers(const RepositoryLock& lock) const;

private:
    std::string directory_;
    std::chrono::milliseconds lockWait_{30000};
};

// Writes one backup: blocks as they come, then its index and manifest. A writer destroyed without
// Commit removes what it wrote. Blocks are given in ascending order, each at most once; the calls
// come from one thread at a time. Hashing and compression run on worker threads.
class BackupWriter {
public:
    // `header` holds everything but Number and what the commit fills in; the writer takes the next
    // free number. This one takes the writer's lock itself.
    BackupWriter(const Repository& repository, Manifest header);
    // Under a writer's lock the caller holds.
    BackupWriter(const Repository& repository, Manifest header, const RepositoryLock& lock);
    ~BackupWriter();
    BackupWriter(const BackupWriter&) = delete;
    BackupWriter& operator=(const BackupWriter&) = delete;

    uint64_t Number() const;
    uint32_t BlockSize() const;
    uint64_t VolumeSize() const;
    // Stores consecutive blocks from `first` on: length bytes, whole blocks except a last one cut at
    // the volume's end. All-zero blocks are recorded as zero and stored as nothing. The bytes are
    // copied; not while a read buffer is out (below).
    void AddBlocks(uint64_t first, const void* data, size_t length);
    // Reads into the writer's own buffers save that copy: ReadBuffer gives room for the next read
    // (valid until its EndRead, or the writer's end); once it holds the read's bytes, AddReadBlocks
    // stores blocks from the oldest read not yet ended, `offset` bytes into its buffer, as
    // AddBlocks does, and EndRead ends it. Reads end in the order their buffers were given.
    uint8_t* ReadBuffer(size_t length);
    void AddReadBlocks(uint64_t first, size_t offset, size_t length);
    void EndRead();
    // Records `count` blocks from `first` on as zero (known zero, e.g. holes of the export).
    void AddZeroBlocks(uint64_t first, uint64_t count);
    // Stores the rest, syncs packs and index, then writes, syncs and renames the manifest into place.
    // A full backup must have recorded every block of the volume.
    Manifest Commit();

private:
    class Impl;
    std::unique_ptr<RepositoryLock> ownLock_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace agent
