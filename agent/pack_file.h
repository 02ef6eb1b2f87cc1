// Pack files: the repository's block data. A pack holds many blocks, each compressed with zstd
// (or kept as it is when that does not make it smaller), one after another, then a table of its
// blocks and a footer. A pack is written once under a temporary name, synced, and renamed; it is
// never changed afterwards.
//
//   blob 0 | blob 1 | ... | table: count x {hash[32], offset u64, stored u32, raw u32, flags u8}
//   footer: table offset u64, count u32, SHA-256 of the table [32], magic "DRVPACK1"
//
// All integers little-endian. The table lets a writer find the blocks a repository already holds
// without reading any index; every block's content hash is checked when it is read back.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "agent/aligned_buffer.h"
#include "agent/content_hash.h"
#include "agent/durable_file.h"

namespace agent {

// Where a stored block lies in its pack.
struct BlobLocation {
    uint64_t Offset = 0;
    uint32_t Stored = 0;      // bytes in the pack
    bool Compressed = false;  // zstd frame; otherwise the block's bytes as they are
};

struct PackEntry {
    ContentHash Hash;
    BlobLocation Location;
    uint32_t Raw = 0;  // bytes of the block
};

class PackWriter {
public:
    // Creates DIR/NAME.pack.partial. Its data is written past the page cache (O_DIRECT) where the
    // file system takes that: a backup's data is written once and read rarely, and pages of the
    // page cache cost more to fill than the write itself. Blobs whose bytes and place in the pack
    // are aligned to AlignedBuffer::kAlignment go to the disk from the caller's buffer; the others
    // are gathered into a buffer of the writer's first.
    PackWriter(const std::string& directory, std::string name);
    ~PackWriter();
    PackWriter(const PackWriter&) = delete;
    PackWriter& operator=(const PackWriter&) = delete;

    const std::string& Name() const { return name_; }
    uint64_t Size() const { return size_; }
    // Appends a blob; returns where it lies. Its bytes are written by the next Flush (or Finish)
    // and must stay valid until then.
    BlobLocation Append(const ContentHash& hash, const void* stored, uint32_t storedLength, uint32_t raw,
                        bool compressed);
    // Writes the blobs appended since the last Flush (all but a few bytes of them, copied, when
    // they do not end on an aligned offset).
    void Flush();
    // Writes the table and footer, starts writing the pack back and renames it to DIR/NAME.pack.
    // The caller syncs it (SyncPack) and the folder before anything refers to it: a pack no
    // manifest refers to is a leftover, whatever a crash left of it.
    void Finish();
    // Removes the partial file (a writer that gives up).
    void Abandon();

private:
    // Adds bytes after those queued: as they are where they and the pack's end are aligned,
    // otherwise copied into staging_.
    void Queue(const uint8_t* bytes, size_t length);
    void Stage(const uint8_t* bytes, size_t length);
    // Writes the queued bytes up to the last offset aligned for the file's writes; the rest (fewer
    // than an alignment's bytes, all in staging_) moves to staging_'s start.
    void WriteQueued();
    // Turns writing past the page cache on or off; false when the file system refuses it.
    bool SetDirect(bool direct);

    std::string directory_;
    std::string name_;
    FileHandle file_;
    size_t alignment_ = 1;  // of offsets and lengths of writes: AlignedBuffer::kAlignment when direct
    std::vector<struct iovec> queued_;  // bytes not yet written, in the order of the pack
    size_t queuedBytes_ = 0;
    uint64_t written_ = 0;  // bytes of the file written
    AlignedBuffer staging_;
    size_t staged_ = 0;  // bytes of staging_ in use
    std::vector<PackEntry> entries_;
    uint64_t size_ = 0;
    bool finished_ = false;
};

// Makes a finished pack durable.
void SyncPack(const std::string& path);

// Open packs of a repository for reading, at most a few dozen at a time (a terabyte of backups is
// thousands of packs, more than a process may hold open). Thread-safe.
class PackCache {
public:
    explicit PackCache(std::string directory) : directory_(std::move(directory)) {}
    // The open pack; throws AgentError when it cannot be opened.
    std::shared_ptr<const FileHandle> Open(const std::string& name) const;

private:
    std::string directory_;
    mutable std::mutex mutex_;
    mutable std::list<std::pair<std::string, std::shared_ptr<const FileHandle>>> open_;  // most recent first
};

// A new random pack name (16 hex digits).
std::string NewPackName();

// Reads the table of a finished pack; throws AgentError when the footer or table is damaged.
std::vector<PackEntry> ReadPackTable(const FileHandle& pack);

// Compresses a block for a pack: fills `out` (ZSTD_compressBound(length) bytes available) and
// returns the stored length and whether it is compressed (false: the caller stores the raw bytes).
struct CompressedBlock {
    uint32_t Stored = 0;
    bool Compressed = false;
};
size_t CompressBound(size_t length);
CompressedBlock CompressBlock(const void* data, size_t length, void* out, size_t capacity);
// Expands a stored blob into exactly `raw` bytes; throws AgentError naming `what` on a damaged one.
void ExpandBlob(const void* stored, const BlobLocation& location, void* out, size_t raw, const std::string& what);

}  // namespace agent
