// Repository verification and the streaming comparison of a backup with a device.
#include "agent/verify.h"

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "agent/batch_scheduling.h"
#include "agent/backup_index.h"
#include "agent/chain_view.h"
#include "agent/damaged_blobs.h"
#include "agent/multi_hash.h"
#include "agent/pack_file.h"

namespace fs = std::filesystem;

namespace agent {

namespace {

// 4 MiB. Bounds a batch of blobs in VerifyRun, where a single larger blob is still read whole, and
// the pieces compared in VerifyAgainst, whose zero buffer has this size.
constexpr uint64_t kReadBytes = 4ull << 20;

// Checks one backup's index and the data of every block it recorded.
class BackupVerifier {
public:
    // Progress counts the blocks the verified backups record, of `total`.
    BackupVerifier(const Repository& repository, std::vector<VerifyProblem>* problems, const Progress& progress,
                   uint64_t total)
        : repository_(repository), problems_(problems), packs_(repository.PackDirectory()), progress_(progress),
          total_(total) {}

    // The blobs found damaged so far.
    const DamagedBlobs& Damaged() const { return damaged_; }

    // Problems are appended to the shared list instead of thrown: an index that cannot be opened
    // ends this backup's check, while a bad page or pack costs just the blocks it covers.
    void Verify(const Manifest& manifest) {
        const uint64_t backup = manifest.Number;
        std::unique_ptr<BackupIndex> index;
        try {
            index = std::make_unique<BackupIndex>(repository_.IndexPath(manifest), backup, manifest.VolumeSize,
                                                  manifest.BlockSize, manifest.IndexChecksum);
        } catch (const AgentError& failure) {
            problems_->push_back({backup, std::nullopt, failure.what()});
            return;
        }
        std::vector<bool> usable;
        // Kept in the order of the index's pack list, because a run names its pack by position in
        // that list.
        for (const std::string& name : index->Packs()) usable.push_back(Usable(backup, name));
        uint64_t recorded = 0;
        for (uint64_t pageNumber : index->Pages()) {
            IndexPage page;
            try {
                page = index->ReadPage(pageNumber);
            } catch (const AgentError& failure) {
                // Reported at the first block the page covers. Its blocks are missing from
                // `recorded`, so the count check after the loop can report this backup as well.
                problems_->push_back({backup, pageNumber * kIndexPageBlocks, failure.what()});
                continue;
            }
            for (const IndexRun& run : page.Runs) {
                recorded += run.Count;
                if (run.Zero) {
                    // A zero run has no stored data to read, but its blocks are part of the total
                    // and must still move the progress.
                    Advance(run.Count);
                } else {
                    VerifyRun(manifest, run, usable[run.Pack], index->Packs()[run.Pack]);
                }
            }
        }
        if (recorded != manifest.BlocksCopied) {
            problems_->push_back({backup, std::nullopt,
                                  "its index records " + std::to_string(recorded) + " blocks, its manifest " +
                                      std::to_string(manifest.BlocksCopied)});
        }
        // Checked apart from the manifest's own count: index and manifest can agree with each
        // other and still fall short of the volume.
        if (manifest.Full && recorded != manifest.VolumeBlocks()) {
            problems_->push_back({backup, std::nullopt, "a full backup that does not record every block of the volume"});
        }
    }

private:
    // Called for blobs that could not be read, expanded or matched to their hash. Blocks of an
    // unusable pack are reported without being noted here.
    void NoteDamage(uint64_t backup, const std::string& pack, uint64_t offset) {
        damaged_.Places.insert({pack, offset});
        damaged_.Backups.insert(backup);
    }

    // The total comes from the manifests and the advance from the indexes, so an index recording
    // more than its manifest would overshoot: 120 blocks against a total of 100 is reported as 100
    // of 100.
    void Advance(uint64_t blocks) {
        done_ += blocks;
        if (progress_) progress_(std::min(done_, total_), total_);
    }

    // Whether the pack is there with a sound table; a problem of the backup when it is not.
    bool Usable(uint64_t backup, const std::string& name) {
        // The answer is kept for all backups of this verifier, so a pack's table is read once and
        // its problem goes to the first backup that uses it. Later backups still get a problem for
        // each run that needs the pack.
        auto found = usable_.find(name);
        if (found != usable_.end()) return found->second;
        bool usable = true;
        try {
            // The table itself is discarded; the call is made for the AgentError it throws.
            ReadPackTable(FileHandle(repository_.PackPath(name), O_RDONLY));
        } catch (const AgentError& failure) {
            problems_->push_back({backup, std::nullopt, "pack " + name + ": " + failure.what()});
            usable = false;
        }
        return usable_.emplace(name, usable).first->second;
    }

    // Works in batches: one read, expansion block by block, one hashing pass over what expanded,
    // then the reports. `found` holds at most one problem per block, since a block that failed
    // earlier is not hashed.
    void VerifyRun(const Manifest& manifest, const IndexRun& run, bool usable, const std::string& name) {
        const uint64_t backup = manifest.Number;
        if (!usable) {
            // One problem stands for the whole run: First 100 and Count 8 give "blocks 100 to
            // 107". The progress moves on as if they had been read.
            problems_->push_back({backup, run.First,
                                  "blocks " + std::to_string(run.First) + " to " +
                                      std::to_string(run.First + run.Count - 1) + ": their pack " + name +
                                      " is missing or damaged"});
            Advance(run.Count);
            return;
        }
        const std::shared_ptr<const FileHandle> pack = packs_.Open(name);
        const size_t blockSize = manifest.BlockSize;
        std::vector<uint8_t> stored, blocks;
        std::vector<std::string> found;        // per block of the read: its problem, or empty
        std::vector<const uint8_t*> expanded;  // the blocks that expanded, hashed together
        std::vector<size_t> expandedAt;        // their places in the read
        std::vector<ContentHash> hashes;
        for (size_t i = 0; i < run.Blocks.size();) {
            // As many blobs as fit one read.
            size_t j = i;
            const uint64_t begin = run.Blocks[i].Location.Offset;
            uint64_t end = begin;
            // `j == i` admits the first blob whatever its size, so the outer loop moves forward.
            // The sum takes the next blob as starting at `end`, relying on the run's blobs
            // following one another in the pack. With stored sizes of 3 MiB, 1 MiB and 1 byte, the
            // first two make exactly 4 MiB and the third opens the next read.
            while (j < run.Blocks.size() && (j == i || end - begin + run.Blocks[j].Location.Stored <= kReadBytes)) {
                end = run.Blocks[j].Location.Offset + run.Blocks[j].Location.Stored;
                ++j;
            }
            stored.resize(end - begin);
            blocks.resize((j - i) * blockSize);
            found.assign(j - i, {});
            expanded.clear();
            expandedAt.clear();
            size_t lastLength = blockSize;  // of the last block expanded: the volume's last may be short
            // One read serves the batch, so a false result gives each of its blocks the same
            // problem.
            const bool present = pack->ReadAt(begin, stored.data(), stored.size());
            for (size_t k = i; k < j; ++k) {
                const uint64_t number = run.First + k;
                const IndexBlock& entry = run.Blocks[k];
                const size_t raw = (size_t)manifest.BlockLength(number);
                // Slots are a full block apart even when the volume's last block is shorter, so a
                // block's place follows from its position in the batch.
                uint8_t* block = blocks.data() + (k - i) * blockSize;
                if (!present) {
                    found[k - i] = "pack " + pack->Path() + " ends before it";
                    continue;
                }
                try {
                    // The buffer starts at pack offset `begin`: with begin 1000, a blob at offset
                    // 1500 is found 500 bytes in.
                    ExpandBlob(stored.data() + (entry.Location.Offset - begin), entry.Location, block, raw,
                               "backup " + std::to_string(backup) + " block " + std::to_string(number));
                } catch (const AgentError& failure) {
                    found[k - i] = failure.what();
                    continue;
                }
                // Failed blocks are left out, so positions here drift from those in the batch. If
                // the second of three fails, expandedAt is {0, 2} and the second hash belongs to
                // the third block.
                expanded.push_back(block);
                expandedAt.push_back(k - i);
                // Ends as the length of the last entry in `expanded`. Blocks come in ascending
                // order and just the volume's last can be short; if that one fails to expand, the
                // length stays that of the block before it.
                lastLength = raw;
            }
            hashes.resize(expanded.size());
            // Catches data that expands without an error but is not what the index recorded.
            HashBlocks(expanded.data(), expanded.size(), blockSize, lastLength, hashes.data());
            for (size_t e = 0; e < expanded.size(); ++e) {
                if (!(hashes[e] == run.Blocks[i + expandedAt[e]].Hash)) {
                    found[expandedAt[e]] = "checksum mismatch in pack " + pack->Path();
                }
            }
            // Reporting waits until the hashes are compared, so that read, expansion and checksum
            // problems come out together in block order.
            for (size_t k = i; k < j; ++k) {
                if (found[k - i].empty()) continue;
                problems_->push_back({backup, run.First + k, found[k - i]});
                NoteDamage(backup, name, run.Blocks[k].Location.Offset);
            }
            Advance(j - i);
            i = j;
        }
    }

    const Repository& repository_;
    std::vector<VerifyProblem>* problems_;
    std::map<std::string, bool> usable_;  // by pack: there, with a sound table
    PackCache packs_;
    // Held by reference, like the repository: the caller's object must outlive the verifier.
    const Progress& progress_;
    const uint64_t total_;
    // Runs on across the backups verified, to match a total that spans them.
    uint64_t done_ = 0;
    DamagedBlobs damaged_;
};

// Packs and indexes that no manifest refers to: leftovers a writer removes, or data a damaged or
// deleted manifest referred to. What an unfinished prune names as pending is not reported: it
// replaces or removes those files, and the next writer finishes that.
void FindUnreferenced(const Repository& repository, const std::set<std::string>& packs,
                      const std::set<std::string>& indexes, std::vector<VerifyProblem>* problems) {
    std::set<std::string> pending;
    std::error_code error;
    // With the error_code overload a failed check does not throw; it counts as no pending file.
    if (fs::exists(repository.PendingPath(), error)) {
        std::istringstream lines(ReadWholeFile(repository.PendingPath()));
        for (std::string line; std::getline(lines, line);) pending.insert(line);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(repository.PackDirectory())) {
        const std::string name = entry.path().filename().string();
        // `packs` holds names without the extension, so five characters come off: "abc.pack" is
        // looked up as "abc". Pending entries are relative paths and keep it: "packs/abc.pack".
        if (name.ends_with(".pack") && !packs.count(name.substr(0, name.size() - 5)) && !pending.count("packs/" + name)) {
            problems->push_back({0, std::nullopt, "pack " + entry.path().string() + " is referred to by no backup"});
        }
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(repository.Directory() + "/backups")) {
        const std::string name = entry.path().filename().string();
        // Unlike pack names, the manifests' index names include the extension and are compared
        // whole.
        if (name.ends_with(".index") && !indexes.count(name) && !pending.count("backups/" + name)) {
            problems->push_back({0, std::nullopt, "index " + entry.path().string() + " belongs to no backup"});
        }
    }
}

}  // namespace

// Backup 3 with block 17 gives "backup 3 block 17: " and the problem; without a block that part is
// dropped.
std::string VerifyProblem::Describe() const {
    if (Backup == 0) return "repository: " + What;
    std::string text = "backup " + std::to_string(Backup);
    if (Block) text += " block " + std::to_string(*Block);
    return text + ": " + What;
}

std::vector<VerifyProblem> VerifyRepository(const Repository& repository, std::optional<uint64_t> number,
                                            const Progress& progress) {
    const BatchScheduling batch;
    // Held until the function returns, so it also covers recording the damage and the search for
    // unreferenced files.
    const std::unique_ptr<RepositoryLock> lock = repository.LockForReading("verify");
    std::vector<VerifyProblem> problems;
    const std::vector<uint64_t> all = repository.Backups();
    std::vector<uint64_t> backups = number ? std::vector<uint64_t>{*number} : all;
    // The backups to check, each once, found first so that the progress knows its total.
    std::vector<Manifest> toVerify;
    std::set<uint64_t> listed;
    std::set<std::string> referenced, indexes;
    bool allReadable = true;
    uint64_t total = 0;
    for (uint64_t backup : backups) {
        std::vector<Manifest> chain;
        try {
            chain = repository.Chain(backup);
        } catch (const AgentError& failure) {
            problems.push_back({backup, std::nullopt, failure.what()});
            // What of the chain can be read is still checked.
            try {
                chain = {repository.Load(backup)};
            } catch (const AgentError&) {
                // This manifest's packs and index stay unknown and would look unreferenced, so the
                // search for such files is skipped.
                allReadable = false;
                continue;
            }
        }
        for (Manifest& manifest : chain) {
            // Must come before the manifest is moved into `toVerify` below.
            referenced.insert(manifest.Packs.begin(), manifest.Packs.end());
            indexes.insert(manifest.IndexFile);
            // Chains overlap: when backups 2 and 3 both build on 1, it turns up in several chains
            // but is verified and added to the total once.
            if (!listed.insert(manifest.Number).second) continue;
            total += manifest.BlocksCopied;
            toVerify.push_back(std::move(manifest));
        }
    }
    BackupVerifier verifier(repository, &problems, progress, total);
    for (const Manifest& manifest : toVerify) verifier.Verify(manifest);
    try {
        // Runs after the last Verify, when the set of damaged blobs is complete. A failure to
        // record it becomes a problem too, so the ones already found are still returned.
        if (RecordDamagedBlobs(repository, verifier.Damaged())) {
            problems.push_back({0, std::nullopt, DamagedBlobsPath(repository) +
                                                     " was damaged: it is rewritten with the damaged blobs this verify "
                                                     "found (a verify of every backup finds them all)"});
        }
    } catch (const AgentError& failure) {
        problems.push_back({0, std::nullopt, std::string("the damaged blobs found could not be recorded for the next "
                                                         "backup to store afresh: ") + failure.what()});
    }
    // After checking a single backup, the packs of all the others would seem unreferenced.
    if (!number && allReadable) FindUnreferenced(repository, referenced, indexes, &problems);
    return problems;
}

std::optional<uint64_t> VerifyAgainst(const Repository& repository, uint64_t number, BlockReader& device,
                                      const Progress& progress) {
    const BatchScheduling batch;
    const std::unique_ptr<RepositoryLock> lock = repository.LockForReading("verify of backup " + std::to_string(number));
    const ChainView view(repository, number);
    const Manifest& newest = view.Newest();
    const uint64_t size = std::min(newest.VolumeSize, device.Size());
    std::optional<uint64_t> difference;
    std::vector<uint8_t> fromDevice;
    const std::vector<uint8_t> zeros(kReadBytes, 0);
    // Rounded up so that a partial last block is compared: 10000 bytes in blocks of 4096 make 3.
    const uint64_t comparedBlocks = size / newest.BlockSize + (size % newest.BlockSize ? 1 : 0);
    view.ReadAhead(0, comparedBlocks, [&](uint64_t first, uint64_t count, const uint8_t* data) {
        // The remaining callbacks fall through once a difference is known, which keeps the first
        // one found.
        if (difference) return;
        const uint64_t offset = first * newest.BlockSize;
        // Cuts the last block at the common size: 3 blocks of 4096 from offset 0 reach 12288, but
        // with a size of 10000 the length is 10000.
        const uint64_t length = std::min(size, offset + count * newest.BlockSize) - offset;
        for (uint64_t at = 0; at < length && !difference; at += kReadBytes) {
            const size_t piece = (size_t)std::min(kReadBytes, length - at);
            fromDevice.resize(piece);
            device.Read(offset + at, fromDevice.data(), piece);
            // Null data stands for a range of zeros. A piece is at most kReadBytes long, so the
            // zero buffer covers it.
            const uint8_t* expected = data ? data + at : zeros.data();
            if (std::memcmp(expected, fromDevice.data(), piece) != 0) {
                // The scan needs no bound, because memcmp has just shown that a byte in this piece
                // differs.
                size_t i = 0;
                while (expected[i] == fromDevice[i]) ++i;
                difference = offset + at + i;
            }
        }
        if (progress) progress(first + count, comparedBlocks);
    });
    // Equal up to the shorter end, the two first differ where one stops: 8192 against 12288 bytes
    // gives 8192.
    if (!difference && newest.VolumeSize != device.Size()) difference = size;
    return difference;
}

}  // namespace agent
