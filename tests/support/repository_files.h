// What tests read and damage in a backup repository: the blocks a backup recorded, and where one
// block's stored bytes lie.
#pragma once

#include <fstream>
#include <set>
#include <string>

#include "agent/backup_index.h"
#include "agent/repository.h"

// The blocks backup `number` recorded (read from the volume), zero ones included.
inline std::set<uint64_t> RecordedBlocks(const agent::Repository& repository, uint64_t number) {
    std::set<uint64_t> blocks;
    repository.ForEachRecordedRun(number, [&](uint64_t first, uint64_t count, bool) {
        for (uint64_t block = first; block < first + count; ++block) blocks.insert(block);
    });
    return blocks;
}

// The pack file and offset of the stored bytes of a data block that backup `number` recorded;
// empty path when the backup recorded it as zero or not at all.
struct StoredBytes {
    std::string Pack;
    uint64_t Offset = 0;
    uint32_t Length = 0;
};
inline StoredBytes LocateBlock(const agent::Repository& repository, uint64_t number, uint64_t block) {
    const agent::Manifest manifest = repository.Load(number);
    agent::BackupIndex index(repository.IndexPath(manifest), number, manifest.VolumeSize, manifest.BlockSize,
                             manifest.IndexChecksum);
    for (const agent::IndexRun& run : index.ReadPage(block / agent::kIndexPageBlocks).Runs) {
        if (run.Zero || block < run.First || block >= run.First + run.Count) continue;
        const agent::IndexBlock& entry = run.Blocks[block - run.First];
        return {repository.PackPath(index.Packs()[run.Pack]), entry.Location.Offset, entry.Location.Stored};
    }
    return {};
}

// Flips one bit of a file at offset.
inline void FlipByte(const std::string& path, uint64_t offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg((std::streamoff)offset);
    const char byte = (char)file.get();
    file.seekp((std::streamoff)offset);
    file.put((char)(byte ^ 0x01));
}
