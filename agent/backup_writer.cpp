// The writer of one backup: blocks hashed and compressed on worker threads, then stored in order on
// a store thread (zero blocks as nothing, blocks the repository holds already as a reference), so
// the caller only reads the blocks (into the writer's buffers) and goes on reading; at the commit
// packs and index synced and the manifest renamed into place.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "agent/aligned_buffer.h"
#include "agent/backup_index.h"
#include "agent/blob_table.h"
#include "agent/block_reader.h"
#include "agent/damaged_blobs.h"
#include "agent/multi_hash.h"
#include "agent/pack_file.h"
#include "agent/repository.h"
#include "agent/usable_cpus.h"

namespace fs = std::filesystem;

namespace agent {

namespace {

// A pack is closed at this size: large enough for few files, small enough to rewrite in a prune.
constexpr uint64_t kPackTargetBytes = 64ull << 20;
// Data handed over in small pieces (an incremental's scattered blocks) is gathered into jobs of up
// to this many bytes, so that the threads hand over work a few times per MiB and not per block.
constexpr size_t kJobBytes = 1u << 20;
// Runs of a job at most, when they are zero runs with no data between (an incremental's changed
// blocks the export reports as zero): its record stays small.
constexpr size_t kJobRuns = 4096;
// Bytes of jobs queued or in work at most: enough for the reads and the hashing to go on while the
// store thread waits for the disk (packs are written past the page cache, and the disk pauses now
// and then). With a queue of 4 MiB a full backup on one CPU left it idle a fifth of the time.
constexpr size_t kQueueBytes = 32u << 20;
// Incompressible data (media, encrypted or compressed files) is common: after this many tries in a
// row of a worker's blocks that do not compress, the worker tries one block in `stride`, the
// stride doubling with every try that fails, up to kMaxProbeStride (a try of an incompressible
// 4 KiB block costs about as much as its SHA-256, 2 us). The count goes on across the worker's
// jobs: a volume's incompressible stretches are long.
constexpr uint64_t kProbeBlocks = 16;
constexpr uint64_t kMaxProbeStride = 256;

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
        LoadStoredBlocks(numbers);
        index_ = std::make_unique<IndexWriter>(repository_.IndexPath(manifest_.Number), manifest_.Number,
                                               manifest_.VolumeSize, manifest_.BlockSize);
        const unsigned workers = std::min(4u, std::max(1u, UsableCpus() - 1));
        maxJobs_ = kQueueBytes / kJobBytes;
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
        if (!reads_.empty()) throw AgentError("blocks from " + std::to_string(first) + " added while a read buffer is out");
        const uint64_t blocks = CheckBlocks(first, length);
        if (blocks == 0) return;
        Job& job = JobWithRoom(length);
        std::memcpy(job.Input.Data() + job.Used, data, length);
        AddRun(job, {first, blocks, job.Used, false});
        Use(job, length);
    }

    uint8_t* ReadBuffer(size_t length) {
        Job& job = JobWithRoom(length);
        uint8_t* at = job.Input.Data() + job.Used;
        reads_.push_back({&job, job.Used, length});
        ++job.OpenReads;
        Use(job, length);
        return at;
    }

    void AddReadBlocks(uint64_t first, size_t offset, size_t length) {
        if (reads_.empty()) throw AgentError("blocks from " + std::to_string(first) + " added from no read buffer");
        const ReadSpan& read = reads_.front();
        if (offset > read.Length || length > read.Length - offset) {
            throw AgentError("blocks from " + std::to_string(first) + " lie beyond their read's buffer");
        }
        const uint64_t blocks = CheckBlocks(first, length);
        if (blocks > 0) AddRun(*read.Owner, {first, blocks, read.Offset + offset, false});
    }

    void EndRead() {
        if (reads_.empty()) throw AgentError("no read buffer to end");
        --reads_.front().Owner->OpenReads;
        reads_.pop_front();
        SubmitReady();
    }

    void AddZeroBlocks(uint64_t first, uint64_t count) {
        if (count == 0) return;
        CheckOrder(first, count);
        nextBlock_ = first + count;
        AddRun(RecordJob(), {first, count, 0, true});
    }

    Manifest Commit() {
        if (!reads_.empty()) throw AgentError("a read buffer was not ended before the commit");
        if (!filling_.empty()) filling_.back()->Closed = true;
        SubmitReady();
        StopThreads(false);
        if (!storeError_.empty()) throw AgentError(storeError_);
        if (manifest_.Full && manifest_.BlocksCopied != manifest_.VolumeBlocks()) {
            throw AgentError("a full backup recorded " + std::to_string(manifest_.BlocksCopied) + " of the volume's " +
                             std::to_string(manifest_.VolumeBlocks()) + " blocks");
        }
        if (pack_) FinishPack();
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
    // Consecutive blocks of a job: zero, or data at Offset in its Input.
    struct Run {
        uint64_t First = 0;
        uint64_t Count = 0;
        size_t Offset = 0;
        bool Zero = false;
    };
    struct Job {
        std::vector<Run> Runs;  // in block order
        uint64_t DataBlocks = 0;
        AlignedBuffer Input;  // its blocks are written to a pack as they are where aligned
        size_t Used = 0;       // bytes of Input given to reads or filled
        size_t OpenReads = 0;  // read buffers given from Input and not yet ended
        bool Closed = false;   // takes no more bytes
        AlignedBuffer Output;      // the compressed blocks, one after another
        std::vector<BlockResult> Results;  // per data block, in the order of Runs
        bool Done = false;
        std::string Error;
    };
    // A read buffer given out: where it lies.
    struct ReadSpan {
        Job* Owner = nullptr;
        size_t Offset = 0;
        size_t Length = 0;
    };

    void CheckOrder(uint64_t first, uint64_t count) const {
        const uint64_t volumeBlocks = manifest_.VolumeBlocks();
        if (first < nextBlock_ || count > volumeBlocks || first > volumeBlocks - count) {
            throw AgentError("blocks " + std::to_string(first) + " to " + std::to_string(first + count - 1) +
                             " are out of order or beyond the volume (next block " + std::to_string(nextBlock_) + ")");
        }
    }

    // The blocks of `length` bytes from `first` on, checked to be in order and whole; the next
    // block expected is then the one after them.
    uint64_t CheckBlocks(uint64_t first, size_t length) {
        const uint64_t blocks = (length + manifest_.BlockSize - 1) / manifest_.BlockSize;
        if (blocks == 0) return 0;
        CheckOrder(first, blocks);
        if (length != manifest_.RunBytes(first, blocks)) {
            throw AgentError("blocks from " + std::to_string(first) + ": " + std::to_string(length) +
                             " bytes are not whole blocks");
        }
        nextBlock_ = first + blocks;
        return blocks;
    }

    // Reads the tables of the packs the repository's backups refer to: the blocks already stored.
    void LoadStoredBlocks(const std::vector<uint64_t>& numbers) {
        std::set<std::string> packs;
        for (uint64_t number : numbers) {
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
            std::vector<PackEntry> entries;
            try {
                entries = ReadPackTable(FileHandle(repository_.PackPath(name), O_RDONLY));
            } catch (const AgentError&) {
                continue;  // a missing or damaged pack is not built on; verify reports it
            }
            const uint32_t pack = (uint32_t)packNames_.size();
            packNames_.push_back(name);
            blobs_.Reserve(blobs_.Size() + entries.size());
            for (const PackEntry& entry : entries) {
                if (damaged.Places.count({name, entry.Location.Offset}) == 0) blobs_.Add(entry.Hash, pack, entry.Location);
            }
        }
    }

    std::unique_ptr<Job> TakeJob() {
        std::unique_ptr<Job> job;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!spare_.empty()) {
                job = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (!job) return std::make_unique<Job>();
        job->Runs.clear();
        job->DataBlocks = 0;
        job->Used = 0;
        job->OpenReads = 0;
        job->Closed = false;
        job->Done = false;
        job->Error.clear();
        return job;
    }

    // The newest job being filled while it is open and `fits` says it takes more; else that one
    // is closed (and queued when it can be) and a new one begun.
    template <typename Fits>
    Job& OpenJob(const Fits& fits) {
        if (!filling_.empty()) {
            Job& last = *filling_.back();
            if (!last.Closed && fits(last)) return last;
            last.Closed = true;
            SubmitReady();
        }
        filling_.push_back(TakeJob());
        return *filling_.back();
    }

    // The job the next `length` bytes go to.
    Job& JobWithRoom(size_t length) {
        Job& job = OpenJob([&](const Job& last) { return last.Used + length <= last.Input.Capacity(); });
        job.Input.Reserve(std::max(kJobBytes, length));  // a new job's; one with room has it
        return job;
    }

    // The job blocks and zero runs are recorded in: that of the oldest read not yet ended, else
    // the newest one.
    Job& RecordJob() {
        if (!reads_.empty()) return *reads_.front().Owner;
        return OpenJob([](const Job& last) { return last.Runs.size() < kJobRuns; });
    }

    void Use(Job& job, size_t length) {
        job.Used += length;
        if (job.Used >= kJobBytes) job.Closed = true;
    }

    void AddRun(Job& job, const Run& run) {
        if (!job.Runs.empty()) {
            Run& last = job.Runs.back();
            if (last.Zero == run.Zero && last.First + last.Count == run.First &&
                (run.Zero || last.Offset + last.Count * manifest_.BlockSize == run.Offset)) {
                last.Count += run.Count;
                if (!run.Zero) job.DataBlocks += run.Count;
                return;
            }
        }
        job.Runs.push_back(run);
        if (!run.Zero) job.DataBlocks += run.Count;
    }

    // Queues the oldest jobs being filled that are closed and have no read open, in order.
    void SubmitReady() {
        while (!filling_.empty() && filling_.front()->Closed && filling_.front()->OpenReads == 0) {
            std::unique_ptr<Job> job = std::move(filling_.front());
            filling_.pop_front();
            Submit(std::move(job));
        }
    }

    // Queues the job once there is room; throws when the store thread failed.
    void Submit(std::unique_ptr<Job> job) {
        Job* raw = job.get();
        std::unique_lock<std::mutex> guard(mutex_);
        room_.wait(guard, [this] { return queue_.size() < maxJobs_ || !storeError_.empty(); });
        if (!storeError_.empty()) throw AgentError(storeError_);
        raw->Done = raw->DataBlocks == 0;
        queue_.push_back(std::move(job));
        if (!raw->Done) {
            pending_.push_back(raw);
            work_.notify_one();
        } else if (queue_.front().get() == raw) {
            stored_.notify_one();
        }
    }

    void Work() {
        for (;;) {
            Job* job;
            {
                std::unique_lock<std::mutex> guard(mutex_);
                work_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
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
            // The store thread waits for the oldest job only.
            if (queue_.front().get() == job) stored_.notify_one();
        }
    }

    // Stores the jobs in their order as they are done, until the queue is drained after a stop.
    void StoreLoop() {
        for (;;) {
            Job* job;
            {
                std::unique_lock<std::mutex> guard(mutex_);
                stored_.wait(guard, [this] {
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
                room_.notify_all();
                return;
            }
            std::lock_guard<std::mutex> guard(mutex_);
            spare_.push_back(std::move(queue_.front()));
            queue_.pop_front();
            room_.notify_one();
        }
    }

    void Process(Job& job) {
        const size_t blockSize = manifest_.BlockSize;
        const size_t bound = CompressBound(blockSize);
        job.Results.resize(job.DataBlocks);
        uint8_t* out = job.Output.Reserve(job.DataBlocks * bound);
        size_t used = 0;  // of Output
        // Tries in a row that did not compress, and blocks to pass over before the next try.
        thread_local struct {
            uint64_t Failed = 0, Stride = 1, Skip = 0;
        } probe;
        // Zero blocks are found first; the others are hashed together, then compressed. Only the
        // last of them can be short: the volume's last block.
        thread_local std::vector<const uint8_t*> data;
        thread_local std::vector<BlockResult*> dataResults;
        thread_local std::vector<ContentHash> hashes;
        data.clear();
        dataResults.clear();
        size_t lastLength = blockSize;
        uint64_t i = 0;  // in Results
        for (const Run& run : job.Runs) {
            if (run.Zero) continue;
            for (uint64_t n = 0; n < run.Count; ++n, ++i) {
                const uint8_t* block = job.Input.Data() + run.Offset + n * blockSize;
                const size_t length = (size_t)manifest_.BlockLength(run.First + n);
                BlockResult& result = job.Results[i];
                result.Zero = AllZero(block, length);
                if (result.Zero) continue;
                data.push_back(block);
                dataResults.push_back(&result);
                lastLength = length;
            }
        }
        hashes.resize(data.size());
        HashBlocks(data.data(), data.size(), blockSize, lastLength, hashes.data());
        for (size_t d = 0; d < data.size(); ++d) {
            BlockResult& result = *dataResults[d];
            const size_t length = d + 1 == data.size() ? lastLength : blockSize;
            result.Hash = hashes[d];
            if (probe.Skip > 0) {
                --probe.Skip;
                result.Stored = {(uint32_t)length, false};
            } else {
                result.Stored = CompressBlock(data[d], length, out + used, bound);
                if (result.Stored.Compressed) {
                    probe.Failed = 0;
                    probe.Stride = 1;
                } else if (++probe.Failed >= kProbeBlocks) {
                    probe.Stride = std::min(kMaxProbeStride, probe.Stride * 2);
                }
                probe.Skip = probe.Stride - 1;
            }
            result.OutOffset = used;
            if (result.Stored.Compressed) used += result.Stored.Stored;
        }
    }

    // Stores the job's blocks; the blobs it appended are written before it returns, while the
    // job's buffers hold them.
    void Store(Job& job) {
        if (!job.Error.empty()) throw AgentError("a job from block " + std::to_string(job.Runs.front().First) + ": " + job.Error);
        uint64_t i = 0;  // in Results
        for (const Run& run : job.Runs) {
            if (run.Zero) {
                Record(run.First, run.Count, true);
                index_->AddZero(run.First, run.Count);
                continue;
            }
            for (uint64_t n = 0; n < run.Count; ++n, ++i) {
                StoreBlock(job, i, run.First + n, job.Input.Data() + run.Offset + n * manifest_.BlockSize);
            }
        }
        if (pack_) pack_->Flush();
    }

    // Stores block `block`, the job's i-th data block, whose bytes are at `bytes`.
    void StoreBlock(const Job& job, uint64_t i, uint64_t block, const uint8_t* bytes) {
        const BlockResult& result = job.Results[i];
        if (result.Zero) {
            Record(block, 1, true);
            index_->AddZero(block, 1);
            return;
        }
        Record(block, 1, false);
        if (const BlobTable::Blob* known = blobs_.Find(result.Hash)) {
            ++manifest_.DuplicateBlocks;
            index_->AddData(block, IndexOrdinal(known->Pack()), result.Hash, known->Location());
            return;
        }
        const void* stored = result.Stored.Compressed ? job.Output.Data() + result.OutOffset : bytes;
        if (!pack_) {
            pack_ = std::make_unique<PackWriter>(repository_.PackDirectory(), NewPackName());
            packId_ = (uint32_t)packNames_.size();
            packNames_.push_back(pack_->Name());
        }
        const BlobLocation location =
            pack_->Append(result.Hash, stored, result.Stored.Stored, (uint32_t)manifest_.BlockLength(block),
                          result.Stored.Compressed);
        manifest_.StoredBytes += location.Stored;
        blobs_.Add(result.Hash, packId_, location);
        index_->AddData(block, IndexOrdinal(packId_), result.Hash, location);
        if (pack_->Size() >= kPackTargetBytes) FinishPack();
    }

    void FinishPack() {
        pack_->Finish();  // writes what is unwritten first
        finishedPacks_.push_back(pack_->Name());
        pack_.reset();
    }

    // The ordinal of pack `pack` (of packNames_) in the index.
    uint32_t IndexOrdinal(uint32_t pack) {
        constexpr uint32_t kNone = UINT32_MAX;
        if (pack >= indexOrdinals_.size()) indexOrdinals_.resize(pack + 1, kNone);
        if (indexOrdinals_[pack] == kNone) indexOrdinals_[pack] = index_->PackOrdinal(packNames_[pack]);
        return indexOrdinals_[pack];
    }

    void Record(uint64_t first, uint64_t count, bool zero) {
        manifest_.BlocksCopied += count;
        if (zero) manifest_.ZeroBlocks += count;
        manifest_.CopiedBytes += manifest_.RunBytes(first, count);
    }

    // Lets the store thread drain the queue (or, aborting, drop it), then ends every thread.
    void StopThreads(bool abort) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            draining_ = true;
            aborting_ = aborting_ || abort;
            stored_.notify_one();
        }
        if (storer_.joinable()) storer_.join();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            pending_.clear();
            work_.notify_all();
        }
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
    }

    const Repository& repository_;
    Manifest manifest_;
    uint64_t nextBlock_ = 0;
    std::unique_ptr<IndexWriter> index_;
    bool committed_ = false;

    // The store thread alone touches these, and the manifest's counts, until it is joined.
    BlobTable blobs_;                      // the blobs stored, with pack ids of packNames_
    std::vector<std::string> packNames_;   // by pack id
    std::vector<uint32_t> indexOrdinals_;  // by pack id: its ordinal in the index
    std::unique_ptr<PackWriter> pack_;
    uint32_t packId_ = 0;  // pack_'s
    std::vector<std::string> finishedPacks_;

    // The caller's alone: the jobs being filled (oldest first) and the read buffers given out.
    std::deque<std::unique_ptr<Job>> filling_;
    std::deque<ReadSpan> reads_;

    // The pipeline.
    size_t maxJobs_ = 1;
    std::vector<std::thread> workers_;
    std::thread storer_;
    std::mutex mutex_;
    std::condition_variable room_;    // the caller's: the queue has room, or the store failed
    std::condition_variable work_;    // the workers': a job is pending, or they stop
    std::condition_variable stored_;  // the store thread's: the oldest job is done, or it stops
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
uint8_t* BackupWriter::ReadBuffer(size_t length) { return impl_->ReadBuffer(length); }
void BackupWriter::AddReadBlocks(uint64_t first, size_t offset, size_t length) { impl_->AddReadBlocks(first, offset, length); }
void BackupWriter::EndRead() { impl_->EndRead(); }
void BackupWriter::AddZeroBlocks(uint64_t first, uint64_t count) { impl_->AddZeroBlocks(first, count); }
Manifest BackupWriter::Commit() { return impl_->Commit(); }

}  // namespace agent
