// The prune: kept backups that depend on removed ones merged forward (a new index that refers to
// the same stored blobs: no block data is copied), removed manifests deleted newest first, then the
// packs and indexes no backup refers to collected. Each step is one rename or one unlink, so a
// kill at any point leaves every listed backup restorable; what the prune was about to remove is
// named in prune.pending first, so verify does not report it, and the next writer collects it.
#include "agent/prune.h"

#include <filesystem>
#include <map>
#include <optional>

#include "agent/block_reader.h"
#include "agent/chain_view.h"
#include "agent/durable_file.h"
#include "agent/repository.h"

namespace fs = std::filesystem;

namespace agent {

namespace {

// How a kept backup that depends on a removed one is rewritten.
struct Merge {
    uint64_t Backup = 0;
    std::optional<uint64_t> Parent;  // the nearest kept backup of its chain; none: a synthetic full
    size_t FromLevel = 0;            // chain levels whose records it takes (of its chain when planned)
    std::string IndexFile;           // its new index
};

std::string NextIndexFile(const Manifest& manifest) {
    const std::string base = manifest.IndexFile.substr(0, 6);
    uint64_t generation = 1;
    if (manifest.IndexFile.size() > 13) generation = std::stoull(manifest.IndexFile.substr(8, manifest.IndexFile.size() - 14));
    return base + ".g" + std::to_string(generation + 1) + ".index";
}

// Writes the merged index of one kept backup and returns its new manifest (not yet in place).
Manifest WriteMerged(const Repository& repository, const Manifest& kept, const Merge& merge, const ChainView& view,
                     std::set<std::string>* packsUsed, bool write) {
    Manifest merged = kept;
    merged.Parent = merge.Parent;
    merged.Full = !merge.Parent;
    merged.FullReason = merge.Parent ? "" : "synthetic full: backup " + std::to_string(kept.Number) +
                                                  " merged with the backups it was built on, by a prune";
    merged.BlocksCopied = merged.CopiedBytes = merged.ZeroBlocks = merged.DuplicateBlocks = merged.StoredBytes = 0;
    std::unique_ptr<IndexWriter> index;
    const std::string path = repository.Directory() + "/backups/" + merge.IndexFile;
    if (write) index = std::make_unique<IndexWriter>(path, kept.Number, kept.VolumeSize, kept.BlockSize);
    view.ForEachSource(merge.FromLevel, [&](uint64_t block, const std::string* pack, const IndexBlock* entry) {
        ++merged.BlocksCopied;
        merged.CopiedBytes += kept.BlockLength(block);
        if (pack == nullptr) {
            ++merged.ZeroBlocks;
            if (index) index->AddZero(block, 1);
            return;
        }
        ++merged.DuplicateBlocks;
        packsUsed->insert(*pack);
        if (index) index->AddData(block, *pack, entry->Hash, entry->Location);
    });
    if (index) {
        const IndexWriter::Result result = index->Finish();
        merged.IndexFile = merge.IndexFile;
        merged.IndexBytes = result.Bytes;
        merged.IndexChecksum = result.Checksum;
        merged.Packs = result.Packs;
    }
    return merged;
}

}  // namespace

PruneResult PruneRepository(Repository& repository, const std::set<uint64_t>& keep, bool dryRun,
                            const PruneStepHook& beforeStep) {
    const std::unique_ptr<RepositoryLock> lock = repository.LockForWriting("prune", LockMode::Exclusive);
    std::map<uint64_t, Manifest> manifests;
    for (uint64_t number : repository.Backups()) {
        try {
            manifests.emplace(number, repository.Load(number));
        } catch (const AgentError& failure) {
            throw AgentError(std::string("a prune needs every manifest readable (verify the repository): ") +
                             failure.what());
        }
    }
    PruneResult result;
    for (uint64_t number : keep) {
        if (!manifests.count(number)) throw AgentError("there is no backup " + std::to_string(number) + " to keep");
    }
    for (const auto& [number, manifest] : manifests) {
        if (!keep.count(number)) result.Removed.push_back(number);
    }
    if (result.Removed.empty()) return result;

    // Which kept backups are built on removed ones, and the packs the kept ones use afterwards.
    std::vector<Merge> merges;
    std::set<std::string> packsKept;
    std::vector<std::string> pending;
    for (uint64_t number : keep) {
        const std::vector<Manifest> chain = repository.CheckedChain(number);
        // The nearest kept ancestor, and whether a removed backup lies between it and this one.
        std::optional<size_t> nearestKept;
        bool dependsOnRemoved = false;
        for (size_t level = 0; level + 1 < chain.size(); ++level) {
            if (keep.count(chain[level].Number)) {
                nearestKept = level;
                dependsOnRemoved = false;
            } else {
                dependsOnRemoved = true;
            }
        }
        if (!dependsOnRemoved) {
            packsKept.insert(manifests[number].Packs.begin(), manifests[number].Packs.end());
            continue;
        }
        Merge merge{number, std::nullopt, 0, NextIndexFile(manifests[number])};
        if (nearestKept) {
            merge.Parent = chain[*nearestKept].Number;
            merge.FromLevel = *nearestKept + 1;
        }
        const ChainView view(repository, number);
        WriteMerged(repository, manifests[number], merge, view, &packsKept, false);
        pending.push_back("backups/" + merge.IndexFile);
        pending.push_back("backups/" + manifests[number].IndexFile);
        merges.push_back(merge);
        result.MergedInto.push_back(number);
    }
    for (uint64_t number : result.Removed) pending.push_back("backups/" + manifests[number].IndexFile);
    for (const fs::directory_entry& entry : fs::directory_iterator(repository.PackDirectory())) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".pack") && !packsKept.count(name.substr(0, name.size() - 5))) {
            result.BytesFreed += entry.file_size();
            pending.push_back("packs/" + name);
        }
    }
    if (dryRun) return result;

    std::string text;
    for (const std::string& line : pending) text += line + "\n";
    if (beforeStep) beforeStep("pending");
    WriteFileAtomically(repository.PendingPath(), text);
    for (const Merge& merge : merges) {
        if (beforeStep) beforeStep("merge " + std::to_string(merge.Backup));
        // Earlier merges may have shortened this chain: its levels are counted again.
        const ChainView view(repository, merge.Backup);
        Merge now = merge;
        for (size_t level = 0; merge.Parent && level < view.Chain().size(); ++level) {
            if (view.Chain()[level].Number == *merge.Parent) now.FromLevel = level + 1;
        }
        std::set<std::string> used;
        const Manifest merged = WriteMerged(repository, manifests[merge.Backup], now, view, &used, true);
        SyncDirectory(repository.Directory() + "/backups");
        if (beforeStep) beforeStep("commit " + std::to_string(merge.Backup));
        WriteFileAtomically(repository.ManifestPath(merge.Backup), merged.Serialize());
    }
    // Newest first: a removed backup another removed one is built on goes last, so every listed
    // backup's chain stays whole at every step.
    for (auto number = result.Removed.rbegin(); number != result.Removed.rend(); ++number) {
        if (beforeStep) beforeStep("remove " + std::to_string(*number));
        if (::unlink(repository.ManifestPath(*number).c_str()) != 0) {
            FailErrno("cannot remove", repository.ManifestPath(*number));
        }
        SyncDirectory(repository.Directory() + "/backups");
    }
    if (beforeStep) beforeStep("collect");
    repository.RemoveLeftovers(*lock);
    return result;
}

PruneResult PruneRepository(Repository& repository, const std::set<uint64_t>& keep, bool dryRun) {
    return PruneRepository(repository, keep, dryRun, nullptr);
}

}  // namespace agent
