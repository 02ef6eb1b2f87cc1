// Repository verification.
#include "agent/verify.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "agent/block_reader.h"

namespace agent {

namespace {

// Reads a whole block file in one read (not a character at a time: a chain has a file per
// block); false when it cannot be opened or read.
bool ReadBlockFile(const std::string& path, std::vector<char>* data) {
    // Opening at the end lets tellg() give the size for the buffer, so the seek back to 0 has to
    // come before the read. An empty file counts as read and leaves data empty.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    data->resize((size_t)in.tellg());
    in.seekg(0);
    return (bool)in.read(data->data(), (std::streamsize)data->size());
}

// Holds one block file in memory at a time and reloads when block.File changes, so blocks sharing
// a file are read once only if they are adjacent in manifest.Blocks.
void VerifyBlocks(const Repository& repository, const Manifest& manifest, std::vector<VerifyProblem>* problems) {
    std::map<uint64_t, uint64_t> fileBytes;  // by first block: the bytes its blocks need
    for (const StoredBlock& block : manifest.Blocks) fileBytes[block.File] += manifest.BlockLength(block.Index);
    std::optional<uint64_t> loaded;
    bool present = false;
    std::vector<char> data;
    for (const StoredBlock& block : manifest.Blocks) {
        const std::string path = repository.BlockPath(manifest.Number, block.File);
        // loaded starts empty and so differs from every file number, 0 included.
        if (loaded != block.File) {
            loaded = block.File;
            present = ReadBlockFile(path, &data);
            // Only surplus bytes are reported here, once per load; a short file shows up below, at
            // each block that runs past its end.
            if (present && data.size() > fileBytes[block.File]) {
                problems->push_back({manifest.Number, block.File,
                                     "block file " + path + " holds " + std::to_string(data.size()) + " bytes, not " +
                                         std::to_string(fileBytes[block.File])});
            }
        }
        // A file is named by its first block: with 4096-byte blocks, block 10 in file 8 starts at
        // (10 - 8) * 4096 = 8192.
        const uint64_t offset = (block.Index - block.File) * manifest.BlockSize;
        const uint64_t length = manifest.BlockLength(block.Index);
        if (!present) {
            problems->push_back({manifest.Number, block.Index, "block file missing: " + path});
        } else if (offset + length > data.size()) {
            problems->push_back({manifest.Number, block.Index, "block file " + path + " ends before it"});
        } else if (BlockChecksum(data.data() + offset, length) != block.Checksum) {
            problems->push_back({manifest.Number, block.Index, "checksum mismatch in " + path});
        }
    }
}

}  // namespace

// Tests whether Block is present, not its value, so block 0 is still printed: "backup 3 block 0:
// ...".
std::string VerifyProblem::Describe() const {
    std::string text = "backup " + std::to_string(Backup);
    if (Block) text += " block " + std::to_string(*Block);
    return text + ": " + What;
}

std::vector<VerifyProblem> VerifyRepository(const Repository& repository, std::optional<uint64_t> number) {
    std::vector<VerifyProblem> problems;
    std::vector<uint64_t> backups;
    if (number) {
        backups.push_back(*number);
    } else {
        backups = repository.Backups();
    }
    // Chains overlap: if 3 builds on 2 and 2 on 1, backup 1 is in three chains, yet its files are
    // read once.
    std::set<uint64_t> blocksChecked;
    for (uint64_t backup : backups) {
        std::vector<Manifest> chain;
        try {
            chain = repository.Chain(backup);
        } catch (const AgentError& error) {
            // A broken chain becomes a problem without a block, and the remaining backups are
            // still checked.
            problems.push_back({backup, std::nullopt, error.what()});
            continue;
        }
        for (const Manifest& manifest : chain) {
            if (blocksChecked.insert(manifest.Number).second) VerifyBlocks(repository, manifest, &problems);
        }
    }
    return problems;
}

}  // namespace agent
