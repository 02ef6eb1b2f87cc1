// The writer of one backup: blocks hashed and compressed on worker threads, then stored in order on
// a store thread (zero blocks as nothing, blocks the repository holds already as a reference), so
// the caller only copies the blocks and goes on reading; at the commit packs and index synced and
// the manifest renamed into place.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "agent/backup_index.h"
#include "agent/block_reader.h"
#include "agent/damaged_blobs.h"
#include "agent/pack_file.h"
#include "agent/repository.h"

namespace fs = std::filesystem;

namespace agent {

namespace {

// A pack is closed at this size: large enough for few files, small enough to rewrite in a prune.
constexpr uint64_t kPackTargetBytes = 64ull << 20;
// Data handed over in small pieces (an incremental's scattered blocks) is gathered into jobs of up
// to this many bytes, so that the threads hand over work a few times per MiB and not per block.
constexpr size_t kJobBytes = 1u << 20;
// Jobs queued or in work at most, per worker thread.
constexpr size_t kJobsPerWorker = 3;
// Incompressible data (media, encrypted or compressed files) is common: after this many blocks of a
// worker's jobs in a row that do not compress, only every kProbeStride-th block is tried until one
// does. The count goes on across the worker's jobs: a volume's incompressible stretches are long.
constexpr uint64_t kProbeBlocks = 16;
constexpr uint64_t kProbeStride = 16;

std::string UtcNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool AllZero(const uint8_t* data, size_t length) {
    // Word at a time; the block lengths are multiples of eight but for a volume's odd tail.
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        std::memcpy(&word, data + at, 8);
        if (word != 0) return false;
    }
    for (; at < length; ++at) {
        if (data[at] != 0) return false;
    }
    return true;
}

struct StoredRef {
    std::string Pack;
    BlobLocation Location;
};

}  // namespace

class BackupWriter::Impl {
public:
    Impl(const Repository& repository, Manifest header, const RepositoryLock& lock)
        : repository_(repository), manifest_(std::move(header)) {
        if (lock.Mode() == LockMode::Read) throw AgentError("a backup needs the repository's writer lock");
        if (manifest_.BlockSize < 512 || (manifest_.BlockSize & (manifest_.BlockSize - 1)) != 0) {
            throw AgentError("the block size " + std::to_string(manifest_.BlockSize) + " is not a power of two of at least 512");
        }
        const std::vector<uint64_t> numbers = repository_.Backups();
        manifest_.Number = numbers.empty() ? 1 : numbers.back() + 1;
        if (manifest_.Created.empty()) manifest_.Created = UtcNow();
        LoadStoredBlocks();
        index_ = std::make_unique<IndexWriter>(repository_.IndexPath(manifest_.Number), manifest_.Number,
                                               manifest_.VolumeSize, manifest_.BlockSize);
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const unsigned workers = std::min(4u, std::max(1u, cores - 1));
        maxJobs_ = workers * kJobsPerWorker;
        for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
        storer_ = std::thread([this] { StoreLoop(); });
    }

    ~Impl() {
        StopThreads(true);
        if (pack_) pack_->Abandon();
        if (!committed_) {
            // Packs this writer finished belong to no manifest.
            for (const std::string& name : finishedPacks_) ::unlink(repository_.PackPath(name).c_str());
        }
    }

    const Manifest& Header() const { return manifest_; }

    void AddBlocks(uint64_t first, const void* data, size_t length) {
        const uint64_t blocks = (length + manifest_.BlockSize - 1) / manifest_.BlockSize;
        if (blocks == 0) return;
        CheckOrder(first, blocks);
        if (length != (blocks - 1) * (uint64_t)manifest_.BlockSize + manifest_.BlockLength(first + blocks - 1)) {
            throw AgentError("blocks from " + std::to_string(first) + ": " + std::to_string(length) +
                             " bytes are not whole blocks");
        }
        if (open_ && open_->Input.size() + length > kJobBytes) SubmitOpen();
        if (!open_) {
            open_ = TakeJob();
            open_->First = first;
            open_->Count = 0;
            open_->Zero = false;
            open_->Runs.clear();
            open_->Input.clear();
        }
        Job& job = *open_;
        if (!job.Runs.empty() && job.Runs.back().First + job.Runs.back().Count == first) {
            job.Runs.back().Count += blocks;
        } else {
            job.Runs.push_back({first, blocks});
        }
        job.Count += blocks;
        job.Input.insert(job.Input.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
        if (job.Input.size() >= kJobBytes) SubmitOpen();
    }

    void AddZeroBlocks(uint64_t first, uint64_t count) {
        if (count == 0) return;
        CheckOrder(first, count);
        SubmitOpen();
        std::unique_ptr<Job> job = TakeJob();
        job->First = first;
        job->Count = count;
        job->Zero = true;
        job->Input.clear();
        Submit(std::move(job));
    }

    Manifest Commit() {
        SubmitOpen();
        StopThreads(false);
        if (!storeError_.empty()) throw AgentError(storeError_);
        if (manifest_.Full && manifest_.BlocksCopied != manifest_.VolumeBlocks()) {
            throw AgentError("a full backup recorded " + std::to_string(manifest_.BlocksCopied) + " of the volume's " +
                             std::to_string(manifest_.VolumeBlocks()) + " blocks");
        }
        if (pack_) {
            pack_->Finish();
            finishedPacks_.push_back(pack_->Name());
            pack_.reset();
        }
        for (const std::string& name : finishedPacks_) SyncPack(repository_.PackPath(name));
        SyncDirectory(repository_.PackDirectory());
        IndexWriter::Result index = index_->Finish();
        manifest_.IndexFile = std::filesystem::path(repository_.IndexPath(manifest_.Number)).filename().string();
        manifest_.IndexBytes = index.Bytes;
        manifest_.IndexChecksum = index.Checksum;
        manifest_.Packs = index.Packs;
        SyncDirectory(repository_.Directory() + "/backups");
        WriteFileAtomically(repository_.ManifestPath(manifest_.Number), manifest_.Serialize());
        committed_ = true;
        return manifest_;
    }

private:
    struct BlockResult {
        bool Zero = false;
        ContentHash Hash;
        CompressedBlock Stored;
        size_t OutOffset = 0;  // in Output, when compressed
    };
    struct Run {
        uint64_t First = 0;
        uint64_t Count = 0;
    };
    struct Job {
        uint64_t First = 0;
        uint64_t Count = 0;
        bool Zero = false;
        std::vector<Run> Runs;  // of a data job: its blocks, in the order of Input
        std::vector<uint8_t> Input;
        std::vector<uint8_t> Output;
        std::vector<BlockResult> Results;
        bool Done = false;
        std::string Error;
    };

    void CheckOrder(uint64_t first, uint64_t count) {
        if (first < nextBlock_ || count > manifest_.VolumeBlocks() || first > manifest_.VolumeBlocks() - count) {
            throw AgentError("blocks " + std::to_string(first) + " to " + std::to_string(first + count - 1) +
                             " are out of order or beyond the volume (next block " + std::to_string(nextBlock_) + ")");
        }
        nextBlock_ = first + count;
    }

    // Reads the tables of the packs the repository's backups refer to: the blocks already stored.
    void LoadStoredBlocks() {
        std::set<std::string> packs;
        for (uint64_t number : repository_.Backups()) {
            try {
                for (const std::string& pack : repository_.Load(number).Packs) packs.insert(pack);
            } catch (const AgentError&) {
                // A damaged manifest's packs are not built on.
            }
        }
        DamagedBlobs damaged;
        try {
            damaged = ReadDamagedBlobs(repository_);
        } catch (const AgentError&) {
            return;  // which copies are sound is not known: every block is stored afresh
        }
        for (const std::string& name : packs) {
            try {
                FileHandle pack(repository_.PackPath(name), O_RDONLY);
                for (const PackEntry& entry : ReadPackTable(pack)) {
                    if (damaged.Places.count({name, entry.Location.Offset}) != 0) continue;
                    stored_.emplace(entry.Hash, StoredRef{name, entry.Location});
                }
            } catch (const AgentError&) {
                // A missing or damaged pack is not built on; verify reports it.
            }
        }
    }

    std::unique_ptr<Job> TakeJob() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (spare_.empty()) return std::make_unique<Job>();
        std::unique_ptr<Job> job = std::move(spare_.back());
        spare_.pop_back();
        job->Done = false;
        job->Error.clear();
        return job;
    }

    // Queues the data job being gathered, if any.
    void SubmitOpen() {
        if (open_) Submit(std::move(open_));
    }

    // Queues the job once there is room; throws when the store thread failed.
    void Submit(std::unique_ptr<Job> job) {
        Job* raw = job.get();
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [this] { return queue_.size() < maxJobs_ || !storeError_.empty(); });
        if (!storeError_.empty()) throw AgentError(storeError_);
        raw->Done = raw->Zero;
        queue_.push_back(std::move(job));
        if (!raw->Zero) pending_.push_back(raw);
        changed_.notify_all();
    }

    void Work() {
        for (;;) {
            Job* job;
            {
                std::unique_lock<std::mutex> guard(mutex_);
                changed_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
                if (pending_.empty()) return;
                job = pending_.front();
                pending_.pop_front();
            }
            std::string error;
            try {
                Process(*job);
            } catch (const std::exception& failure) {
                error = failure.what();
            }
            std::lock_guard<std::mutex> guard(mutex_);
            job->Error = std::move(error);
            job->Done = true;
            changed_.notify_all();
        }
    }

    // Stores the jobs in their order as they are done, until the queue is drained after a stop.
    void StoreLoop() {
        for (;;) {
            Job* job;
            {
                std::unique_lock<std::mutex> guard(mutex_);
                changed_.wait(guard, [this] {
                    return aborting_ || (!queue_.empty() && queue_.front()->Done) || (draining_ && queue_.empty());
                });
                if (aborting_ || queue_.empty()) return;
                job = queue_.front().get();
            }
            try {
                Store(*job);
            } catch (const std::exception& failure) {
                std::lock_guard<std::mutex> guard(mutex_);
                storeError_ = failure.what();
                changed_.notify_all();
                return;
            }
            std::lock_guard<std::mutex> guard(mutex_);
            spare_.push_back(std::move(queue_.front()));
            queue_.pop_front();
            changed_.notify_all();
        }
    }

    void Process(Job& job) {
        const size_t blockSize = manifest_.BlockSize;
        const size_t bound = CompressBound(blockSize);
        job.Results.assign(job.Count, {});
        job.Output.resize(job.Count * bound);
        thread_local uint64_t incompressible = 0;  // blocks in a row that did not compress
        for (uint64_t i = 0; i < job.Count; ++i) {
            const uint8_t* block = job.Input.data() + i * blockSize;
            const size_t length = std::min(blockSize, job.Input.size() - i * blockSize);
            BlockResult& result = job.Results[i];
            result.Zero = AllZero(block, length);
            if (result.Zero) continue;
            result.Hash = HashOf(block, length);
            result.OutOffset = i * bound;
            if (incompressible < kProbeBlocks || i % kProbeStride == 0) {
                result.Stored = CompressBlock(block, length, job.Output.data() + result.OutOffset, bound);
                incompressible = result.Stored.Compressed ? 0 : incompressible + 1;
            } else {
                result.Stored = {(uint32_t)length, false};
            }
        }
    }

    // Stores the job's blocks; the blobs it appended are written before it returns, while the
    // job's buffers hold them.
    void Store(Job& job) {
        if (!job.Error.empty()) throw AgentError("blocks from " + std::to_string(job.First) + ": " + job.Error);
        if (job.Zero) {
            Record(job.First, job.Count, true);
            index_->AddZero(job.First, job.Count);
        } else {
            const size_t blockSize = manifest_.BlockSize;
            uint64_t i = 0;  // in Input and Results
            for (const Run& run : job.Runs) {
                for (uint64_t block = run.First; block < run.First + run.Count; ++block, ++i) {
                    StoreBlock(job, i, block, blockSize);
                }
            }
            if (pack_) pack_->Flush();
        }
    }

    // Stores block `block`, the job's i-th.
    void StoreBlock(const Job& job, uint64_t i, uint64_t block, size_t blockSize) {
        const BlockResult& result = job.Results[i];
        if (result.Zero) {
            Record(block, 1, true);
            index_->AddZero(block, 1);
            return;
        }
        Record(block, 1, false);
        auto known = stored_.find(result.Hash);
        if (known != stored_.end()) {
            ++manifest_.DuplicateBlocks;
            index_->AddData(block, known->second.Pack, result.Hash, known->second.Location);
            return;
        }
        const uint32_t raw = (uint32_t)manifest_.BlockLength(block);
        const void* bytes = result.Stored.Compressed ? (const void*)(job.Output.data() + result.OutOffset)
                                                     : (const void*)(job.Input.data() + i * blockSize);
        if (!pack_) pack_ = std::make_unique<PackWriter>(repository_.PackDirectory(), NewPackName());
        const BlobLocation location =
            pack_->Append(result.Hash, bytes, result.Stored.Stored, raw, result.Stored.Compressed);
        manifest_.StoredBytes += location.Stored;
        stored_.emplace(result.Hash, StoredRef{pack_->Name(), location});
        index_->AddData(block, pack_->Name(), result.Hash, location);
        if (pack_->Size() >= kPackTargetBytes) {
            pack_->Finish();  // writes what is unwritten first
            finishedPacks_.push_back(pack_->Name());
            pack_.reset();
        }
    }

    void Record(uint64_t first, uint64_t count, bool zero) {
        manifest_.BlocksCopied += count;
        if (zero) manifest_.ZeroBlocks += count;
        const uint64_t end = first + count;
        manifest_.CopiedBytes += count * manifest_.BlockSize;
        if (end == manifest_.VolumeBlocks()) manifest_.CopiedBytes -= manifest_.BlockSize - manifest_.BlockLength(end - 1);
    }

    // Lets the store thread drain the queue (or, aborting, drop it), then ends every thread.
    void StopThreads(bool abort) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            draining_ = true;
            aborting_ = aborting_ || abort;
            changed_.notify_all();
        }
        if (storer_.joinable()) storer_.join();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            pending_.clear();
            changed_.notify_all();
        }
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
    }

    const Repository& repository_;
    Manifest manifest_;
    uint64_t nextBlock_ = 0;
    std::unordered_map<ContentHash, StoredRef, ContentHashKey> stored_;
    std::unique_ptr<IndexWriter> index_;
    std::unique_ptr<PackWriter> pack_;
    std::vector<std::string> finishedPacks_;
    bool committed_ = false;

    // The pipeline. The store thread alone touches index_, pack_, finishedPacks_, stored_ and the
    // manifest's counts until it is joined.
    size_t maxJobs_ = 1;
    std::unique_ptr<Job> open_;  // the data job the caller is gathering; the caller's alone
    std::vector<std::thread> workers_;
    std::thread storer_;
    std::mutex mutex_;
    std::condition_variable changed_;          // any change of the fields below
    std::deque<std::unique_ptr<Job>> queue_;   // in block order; guarded by mutex_
    std::vector<std::unique_ptr<Job>> spare_;  // guarded by mutex_
    std::deque<Job*> pending_;                 // jobs for the workers; guarded by mutex_
    std::string storeError_;                   // guarded by mutex_
    bool draining_ = false;                    // guarded by mutex_
    bool aborting_ = false;                    // guarded by mutex_
    bool stopping_ = false;                    // guarded by mutex_
};

BackupWriter::BackupWriter(const Repository& repository, Manifest header)
    : ownLock_(repository.LockForWriting("backup of " + header.VolumeName)),
      impl_(std::make_unique<Impl>(repository, std::move(header), *ownLock_)) {}

BackupWriter::BackupWriter(const Repository& repository, Manifest header, const RepositoryLock& lock)
    : impl_(std::make_unique<Impl>(repository, std::move(header), lock)) {}

BackupWriter::~BackupWriter() = default;

uint64_t BackupWriter::Number() const { return impl_->Header().Number; }
uint32_t BackupWriter::BlockSize() const { return impl_->Header().BlockSize; }
uint64_t BackupWriter::VolumeSize() const { return impl_->Header().VolumeSize; }
void BackupWriter::AddBlocks(uint64_t first, const void* data, size_t length) { impl_->AddBlocks(first, data, length); }
void BackupWriter::AddZeroBlocks(uint64_t first, uint64_t count) { impl_->AddZeroBlocks(first, count); }
Manifest BackupWriter::Commit() { return impl_->Commit(); }

}  // namespace agent
