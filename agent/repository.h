// The backup repository of one volume: a manifest per backup (JSON) and a folder of block files
// per backup. A block file holds a run of consecutive blocks as read in one extent (one block, or
// up to an extent's worth) and is named by its first block. A backup becomes visible only when its
// manifest is renamed into place, after its blocks were synced, so an interrupted backup never
// leaves a manifest that names missing data.
//
//   DIR/manifests/000001.json      the backups, numbered from 1
//   DIR/blocks/000001/<block>.blk  the blocks copied by backup 1, from <block> on
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent {

// Hex SHA-256 of the bytes.
std::string BlockChecksum(const void* data, size_t length);

struct StoredBlock {
    uint64_t Index = 0;    // block number on the volume
    std::string Checksum;  // BlockChecksum of its bytes
    uint64_t File = 0;     // the first block of the block file holding it (that file's name)
};

struct Manifest {
    uint64_t Number = 0;
    std::string VolumeName;  // "\\?\Volume{GUID}"
    uint64_t VolumeSize = 0;
    uint32_t BlockSize = 0;
    std::optional<uint64_t> Parent;  // the backup this one's changes are relative to
    std::string SnapshotGuid;
    bool Full = false;
    std::string FullReason;  // why a full backup was taken; empty for incrementals
    std::string Created;     // UTC, ISO 8601
    std::vector<StoredBlock> Blocks;

    uint64_t VolumeBlocks() const { return BlockSize == 0 ? 0 : (VolumeSize + BlockSize - 1) / BlockSize; }
    // Bytes of the block on the volume: the last one may be short.
    uint64_t BlockLength(uint64_t index) const;
    uint64_t BytesCopied() const;

    nlohmann::json ToJson() const;
    // Throws AgentError on a malformed manifest.
    static Manifest FromJson(const nlohmann::json& json);
};

class Repository {
public:
    // Opens (and creates, when missing) the repository folder.
    explicit Repository(std::string directory);

    const std::string& Directory() const { return directory_; }
    // Numbers of the backups whose manifests are in place, ascending.
    std::vector<uint64_t> Backups() const;
    // Throws AgentError when the manifest is missing or malformed.
    Manifest Load(uint64_t number) const;
    std::optional<Manifest> Latest() const;
    // The backups that restore `number`: its full ancestor first, `number` last. Throws AgentError
    // naming the backup whose parent is missing or does not fit (volume, size, block size).
    std::vector<Manifest> Chain(uint64_t number) const;

    std::string ManifestPath(uint64_t number) const;
    // The block file whose first block is `file` (StoredBlock::File).
    std::string BlockPath(uint64_t number, uint64_t file) const;
    std::string BlockFolder(uint64_t number) const;

private:
    std::string directory_;
};

// Writes one backup: blocks as they come, then the manifest. A writer destroyed without Commit
// removes the blocks it wrote.
class BackupWriter {
public:
    // `header` holds everything but Number and Blocks; the writer takes the next free number.
    BackupWriter(const Repository& repository, Manifest header);
    ~BackupWriter();
    BackupWriter(const BackupWriter&) = delete;
    BackupWriter& operator=(const BackupWriter&) = delete;

    uint64_t Number() const { return manifest_.Number; }
    uint32_t BlockSize() const { return manifest_.BlockSize; }
    uint64_t VolumeSize() const { return manifest_.VolumeSize; }
    // Stores consecutive blocks from `first` on, in one block file: length bytes, whole blocks
    // except a last one cut at the volume's end.
    void AddBlocks(uint64_t first, const void* data, size_t length);
    // Stores `count` blocks of zeros from `first` on (placeholder: as block files of zeros).
    void AddZeroBlocks(uint64_t first, uint64_t count);
    // Syncs the blocks, then writes, syncs and renames the manifest into place.
    Manifest Commit();

private:
    const Repository& repository_;
    Manifest manifest_;
    bool committed_ = false;
};

// Writes a file so that it is either absent or complete: a temporary file, synced, renamed, and
// the folder synced.
void WriteFileAtomically(const std::string& path, const std::string& contents);

}  // namespace agent
