// Pack files: appending compressed blocks, the table and footer, reading them back.
#include "agent/pack_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "agent/block_reader.h"
#include "agent/byte_order.h"

namespace agent {

namespace {

// Writes packs as a stream of blobs and reads their tables and blobs back. Append records an entry
// and queues the bytes, either as a pointer to the caller's memory or copied into the staging
// buffer; Flush and Finish push that queue out with pwritev, in aligned amounts while the page
// cache is bypassed. The file keeps its partial name until Finish has added table and footer, and
// a writer destroyed earlier removes it. ReadPackTable checks footer, sizes and checksum before it
// decodes an entry. Compression is separate: the writer stores the bytes and the flag it is
// handed.
constexpr char kMagic[8] = {'D', 'R', 'V', 'P', 'A', 'C', 'K', '1'};
// 49 bytes, in the order Finish writes them: hash at 0, offset at 32, stored length at 40, raw
// length at 44, flag at 48. ReadPackTable uses the same positions, so both change together.
constexpr size_t kEntryBytes = 32 + 8 + 4 + 4 + 1;
constexpr size_t kFooterBytes = 8 + 4 + 32 + 8;
// Fast compression: the agent must keep up with the export.
constexpr int kLevel = 1;

}  // namespace

std::string NewPackName() {
    std::random_device random;
    char text[17];
    snprintf(text, sizeof(text), "%08x%08x", (unsigned)random(), (unsigned)random());
    return text;
}

// file_ is built from directory_ and name_, so those must stay declared before it. O_EXCL refuses
// a partial file that already exists. When SetDirect is refused here, alignment_ stays 1 and the
// writes go through the page cache.
PackWriter::PackWriter(const std::string& directory, std::string name)
    : directory_(directory), name_(std::move(name)),
      file_(directory_ + "/" + name_ + ".pack.partial", O_WRONLY | O_CREAT | O_EXCL) {
    SetDirect(true);
}

PackWriter::~PackWriter() {
    if (!finished_) Abandon();
}

// alignment_ changes only once the file has accepted the mode, so the two cannot disagree.
bool PackWriter::SetDirect(bool direct) {
    if (!file_.SetDirect(direct)) return false;
    alignment_ = direct ? AlignedBuffer::kAlignment : 1;
    return true;
}

BlobLocation PackWriter::Append(const ContentHash& hash, const void* stored, uint32_t storedLength, uint32_t raw,
                                bool compressed) {
    // The offset is size_ before this blob is added. size_ counts blob bytes only, which makes it
    // the table's offset in Finish.
    const BlobLocation location{size_, storedLength, compressed};
    entries_.push_back({hash, location, raw});
    Queue(static_cast<const uint8_t*>(stored), storedLength);
    size_ += storedLength;
    return location;
}

void PackWriter::Queue(const uint8_t* bytes, size_t length) {
    // The first test is the file offset where these bytes will land, the second the address and
    // length together. With an alignment of 4096, a 1000-byte blob is staged, and so is an aligned
    // 4096-byte blob after it, because it would start at offset 1000. With an alignment of 1
    // nothing is copied here.
    if ((written_ + queuedBytes_) % alignment_ != 0 || ((uintptr_t)bytes | length) % alignment_ != 0) {
        Stage(bytes, length);
        return;
    }
    queued_.push_back({const_cast<uint8_t*>(bytes), length});
    queuedBytes_ += length;
}

void PackWriter::Stage(const uint8_t* bytes, size_t length) {
    constexpr size_t kStagingBytes = 1u << 20;
    staging_.Reserve(kStagingBytes);
    while (length > 0) {
        // A full buffer is written out to make room. This resets staged_, so the copy position is
        // worked out only afterwards.
        if (staged_ == staging_.Capacity()) WriteQueued();
        const size_t take = std::min(length, staging_.Capacity() - staged_);
        uint8_t* at = staging_.Data() + staged_;
        std::memcpy(at, bytes, take);
        // Bytes that continue the last piece extend it. Besides saving vectors, this keeps an
        // unaligned tail in one contiguous piece, which WriteQueued relies on when it moves the
        // tail with a single copy.
        if (!queued_.empty() && static_cast<uint8_t*>(queued_.back().iov_base) + queued_.back().iov_len == at) {
            queued_.back().iov_len += take;
        } else {
            queued_.push_back({at, take});
        }
        queuedBytes_ += take;
        staged_ += take;
        bytes += take;
        length -= take;
    }
}

void PackWriter::WriteQueued() {
    // With an alignment of 4096 and 10000 bytes queued, 8192 are written now and 1808 stay behind.
    size_t now = queuedBytes_ / alignment_ * alignment_;
    // The bytes past `now` are the end of the last piece, which is staged: only a staged piece
    // can end off an aligned offset.
    const size_t rest = queuedBytes_ - now;
    size_t first = 0;  // in queued_
    while (now > 0) {
        // Whole pieces only but for the last, cut at `now`.
        std::vector<iovec> vectors;
        size_t bytes = 0;
        // One call takes at most IOV_MAX pieces, so a longer queue needs several rounds. The
        // vectors are copies; queued_ itself advances only by what was really written.
        for (size_t i = first; i < queued_.size() && vectors.size() < IOV_MAX && bytes < now; ++i) {
            vectors.push_back({queued_[i].iov_base, std::min(queued_[i].iov_len, now - bytes)});
            bytes += vectors.back().iov_len;
        }
        const ssize_t written = ::pwritev(file_.Fd(), vectors.data(), (int)vectors.size(), (off_t)written_);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EINVAL && alignment_ > 1 && SetDirect(false)) {
            // The file system refuses this write past the page cache: it goes through it.
            now += rest;
            continue;
        }
        if (written < 0) FailErrno("cannot write", file_.Path());
        written_ += (uint64_t)written;
        now -= (size_t)written;
        queuedBytes_ -= (size_t)written;
        // A write may be short. If pieces of 4096 and 8192 bytes are queued and 6144 get written,
        // the first is used up and the second moves on by 2048, leaving 6144 for the next round.
        for (size_t left = (size_t)written; left > 0;) {
            iovec& piece = queued_[first];
            const size_t take = std::min(left, piece.iov_len);
            piece.iov_base = static_cast<uint8_t*>(piece.iov_base) + take;
            piece.iov_len -= take;
            left -= take;
            if (piece.iov_len == 0) ++first;
        }
    }
    queued_.erase(queued_.begin(), queued_.begin() + (ptrdiff_t)first);
    if (queued_.empty()) {
        staged_ = 0;
    } else {
        // What is left lies at the end of staging_.
        std::memmove(staging_.Data(), queued_.front().iov_base, queuedBytes_);
        // The moved tail becomes the only piece, and staging continues right behind it, so the
        // next staged bytes merge with it.
        queued_.assign(1, {staging_.Data(), queuedBytes_});
        staged_ = queuedBytes_;
    }
}

void PackWriter::Flush() { WriteQueued(); }

void PackWriter::Finish() {
    std::vector<uint8_t> table;
    table.reserve(entries_.size() * kEntryBytes);
    for (const PackEntry& entry : entries_) {
        table.insert(table.end(), entry.Hash.Bytes.begin(), entry.Hash.Bytes.end());
        PutLe64(table, entry.Location.Offset);
        PutLe32(table, entry.Location.Stored);
        PutLe32(table, entry.Raw);
        table.push_back(entry.Location.Compressed ? 1 : 0);
    }
    // Taken before the footer is appended to the same vector, so it covers the entries alone, as
    // ReadPackTable computes it.
    const ContentHash checksum = HashOf(table.data(), table.size());
    PutLe64(table, size_);
    PutLe32(table, (uint32_t)entries_.size());
    table.insert(table.end(), checksum.Bytes.begin(), checksum.Bytes.end());
    table.insert(table.end(), kMagic, kMagic + sizeof(kMagic));
    // The queue may point straight into table, which therefore has to live until the writes below
    // are done.
    Queue(table.data(), table.size());
    WriteQueued();
    // The last bytes, off an aligned length, go through the page cache.
    if (queuedBytes_ > 0) {
        if (!SetDirect(false)) FailErrno("cannot write the end of", file_.Path());
        // With the alignment now 1, nothing is held back as a rest.
        WriteQueued();
    }
    // The data goes to the disk while the writer fills the next pack; the commit waits for it.
    ::sync_file_range(file_.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    file_.Close();
    const std::string path = directory_ + "/" + name_ + ".pack";
    if (::rename((path + ".partial").c_str(), path.c_str()) != 0) FailErrno("cannot rename into", path);
    // Set only after the rename: if a step above throws, the destructor still removes the partial
    // file.
    finished_ = true;
}

// Keeps the packs in order of last use and drops the last one beyond 32. A dropped pack stays open
// as long as a caller holds its pointer. The lock is held while a file is opened, so two threads
// asking for the same pack share one handle.
std::shared_ptr<const FileHandle> PackCache::Open(const std::string& name) const {
    constexpr size_t kOpenPacks = 32;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto entry = open_.begin(); entry != open_.end(); ++entry) {
        if (entry->first == name) {
            open_.splice(open_.begin(), open_, entry);
            return open_.front().second;
        }
    }
    auto pack = std::make_shared<const FileHandle>(directory_ + "/" + name + ".pack", O_RDONLY);
    open_.emplace_front(name, pack);
    if (open_.size() > kOpenPacks) open_.pop_back();
    return pack;
}

void SyncPack(const std::string& path) {
    FileHandle pack(path, O_RDONLY);
    pack.Sync();
}

void PackWriter::Abandon() {
    finished_ = true;
    ::unlink((directory_ + "/" + name_ + ".pack.partial").c_str());
}

std::vector<PackEntry> ReadPackTable(const FileHandle& pack) {
    const uint64_t size = pack.Size();
    const std::string name = "pack " + pack.Path();
    uint8_t footer[kFooterBytes];
    // The size is tested first because the subtraction would wrap around for a file shorter than a
    // footer.
    if (size < kFooterBytes || !pack.ReadAt(size - kFooterBytes, footer, sizeof(footer)) ||
        std::memcmp(footer + kFooterBytes - 8, kMagic, 8) != 0) {
        throw AgentError(name + ": no pack footer (damaged or cut short)");
    }
    const uint64_t tableOffset = GetLe64(footer);
    const uint32_t count = GetLe32(footer + 8);
    // The table must fill the space between data and footer exactly. With a table offset of 1000
    // and 2 entries, the file has 1000 + 98 + 52 = 1150 bytes. This also bounds count by the
    // file's size before memory is reserved for it.
    if (tableOffset > size - kFooterBytes || (size - kFooterBytes - tableOffset) != (uint64_t)count * kEntryBytes) {
        throw AgentError(name + ": its footer does not fit the file");
    }
    std::vector<uint8_t> table((size_t)count * kEntryBytes);
    if (!pack.ReadAt(tableOffset, table.data(), table.size())) throw AgentError(name + ": cut short");
    ContentHash checksum;
    std::memcpy(checksum.Bytes.data(), footer + 12, 32);
    if (!(HashOf(table.data(), table.size()) == checksum)) throw AgentError(name + ": its table's checksum does not match");
    std::vector<PackEntry> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* at = table.data() + (size_t)i * kEntryBytes;
        PackEntry& entry = entries[i];
        std::memcpy(entry.Hash.Bytes.data(), at, 32);
        entry.Location.Offset = GetLe64(at + 32);
        entry.Location.Stored = GetLe32(at + 40);
        entry.Raw = GetLe32(at + 44);
        entry.Location.Compressed = at[48] != 0;
        if (entry.Location.Offset + entry.Location.Stored > tableOffset) {
            throw AgentError(name + ": its table names bytes beyond its data");
        }
    }
    return entries;
}

size_t CompressBound(size_t length) { return ZSTD_compressBound(length); }

// Each thread creates one context at its first call and reuses it until the thread ends.
CompressedBlock CompressBlock(const void* data, size_t length, void* out, size_t capacity) {
    thread_local struct Holder {
        ZSTD_CCtx* ctx = ZSTD_createCCtx();
        ~Holder() { ZSTD_freeCCtx(ctx); }
    } holder;
    if (holder.ctx == nullptr) throw AgentError("cannot create a zstd context");
    const size_t result = ZSTD_compressCCtx(holder.ctx, out, capacity, data, length, kLevel);
    if (ZSTD_isError(result)) throw AgentError(std::string("zstd: ") + ZSTD_getErrorName(result));
    // A result of equal length counts as no gain too. The contents of out are then of no use, and
    // the caller stores its own input.
    if (result >= length) return {(uint32_t)length, false};
    return {(uint32_t)result, true};
}

void ExpandBlob(const void* stored, const BlobLocation& location, void* out, size_t raw, const std::string& what) {
    if (!location.Compressed) {
        if (location.Stored != raw) throw AgentError(what + ": stored length does not match the block");
        std::memcpy(out, stored, raw);
        return;
    }
    thread_local struct Holder {
        ZSTD_DCtx* ctx = ZSTD_createDCtx();
        ~Holder() { ZSTD_freeDCtx(ctx); }
    } holder;
    if (holder.ctx == nullptr) throw AgentError("cannot create a zstd context");
    const size_t result = ZSTD_decompressDCtx(holder.ctx, out, raw, stored, location.Stored);
    // More than raw bytes makes zstd fail for lack of room; fewer are caught by comparing the
    // result.
    if (ZSTD_isError(result) || result != raw) throw AgentError(what + ": its compressed data is damaged");
}

}  // namespace agent
