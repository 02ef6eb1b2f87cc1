// Backup indexes: the paged run encoding, its writer and its checked reader.
//
// A page is a varint count of runs, then per run: varint gap (blocks from the previous run's end,
// or from the page's start), varint count, a kind byte (0 zero, 1 data); a data run then has a
// varint pack ordinal, a varint pack offset of its first blob and per block a varint
// (stored length << 1 | compressed) and the 32-byte content hash. A data run's blobs lie one after
// another in its pack.
#include "agent/backup_index.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent/block_reader.h"
#include "agent/byte_order.h"

namespace agent {

namespace {

constexpr char kMagic[8] = {'D', 'R', 'V', 'I', 'N', 'D', 'X', '1'};
constexpr char kEndMagic[8] = {'D', 'R', 'V', 'I', 'N', 'D', 'X', 'E'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 40;
constexpr size_t kFooterBytes = 8 + 8 + 32 + 8;
// Page number, offset, length and SHA-256, which the reader finds at bytes 0, 8, 16 and 20 of an
// entry.
constexpr size_t kDirectoryEntryBytes = 8 + 8 + 4 + 32;
constexpr uint8_t kZeroRun = 0;
constexpr uint8_t kDataRun = 1;

// Each run is placed relative to the end of the one before. On page 0, a zero run of 5 blocks at
// block 10 is written as 10, 5, 0; a data run that follows at block 15 has gap 0. Runs must
// therefore be ascending and must not overlap.
std::vector<uint8_t> EncodePage(const IndexPage& page) {
    std::vector<uint8_t> out;
    PutVarint(out, page.Runs.size());
    uint64_t at = page.Number * kIndexPageBlocks;
    for (const IndexRun& run : page.Runs) {
        PutVarint(out, run.First - at);
        PutVarint(out, run.Count);
        out.push_back(run.Zero ? kZeroRun : kDataRun);
        if (!run.Zero) {
            PutVarint(out, run.Pack);
            // Only the first blob's offset is stored; the reader adds up stored lengths for the
            // others. This holds because AddData starts a new run wherever blobs are not adjacent.
            PutVarint(out, run.Blocks.front().Location.Offset);
            for (const IndexBlock& block : run.Blocks) {
                // A compressed blob of 1000 bytes becomes 2001, an uncompressed one 2000. The cast
                // keeps the top bit of a 32-bit length from being shifted out.
                PutVarint(out, ((uint64_t)block.Location.Stored << 1) | (block.Location.Compressed ? 1 : 0));
                out.insert(out.end(), block.Hash.Bytes.begin(), block.Hash.Bytes.end());
            }
        }
        at = run.First + run.Count;
    }
    return out;
}

}  // namespace

// The header goes both to the file and into the summary checksum. Pages stay out of the summary;
// their hashes reach it through the directory, so a page can be written and dropped from memory.
// size_ is the file offset where the next page will start.
IndexWriter::IndexWriter(std::string path, uint64_t backup, uint64_t volumeSize, uint32_t blockSize)
    : path_(std::move(path)), file_(path_ + ".tmp", O_WRONLY | O_CREAT | O_TRUNC) {
    header_.resize(sizeof(kMagic));
    std::memcpy(header_.data(), kMagic, sizeof(kMagic));
    PutLe32(header_, kVersion);
    PutLe32(header_, blockSize);
    PutLe64(header_, volumeSize);
    PutLe64(header_, backup);
    PutLe32(header_, (uint32_t)kIndexPageBlocks);
    PutLe32(header_, 0);
    file_.WriteAll(header_.data(), header_.size());
    summary_.Update(header_.data(), header_.size());
    size_ = header_.size();
}

// An abandoned writer removes its temporary file and leaves any index already at the final path
// alone.
IndexWriter::~IndexWriter() {
    if (!finished_) ::unlink((path_ + ".tmp").c_str());
}

// Moving to another page writes out the current one for good. Going back to it would add a second
// directory entry for the same page, which the reader rejects; hence the ascending order of
// blocks.
void IndexWriter::StartPage(uint64_t block) {
    const uint64_t page = block / kIndexPageBlocks;
    if (pageOpen_ && page == page_.Number) return;
    if (pageOpen_) FlushPage();
    page_.Number = page;
    page_.Runs.clear();
    pageOpen_ = true;
}

void IndexWriter::FlushPage() {
    const std::vector<uint8_t> bytes = EncodePage(page_);
    const ContentHash hash = HashOf(bytes.data(), bytes.size());
    PutLe64(directory_, page_.Number);
    // Recorded before size_ is advanced below, so it is the offset where this page begins.
    PutLe64(directory_, size_);
    PutLe32(directory_, (uint32_t)bytes.size());
    directory_.insert(directory_.end(), hash.Bytes.begin(), hash.Bytes.end());
    ++pages_;
    file_.WriteAll(bytes.data(), bytes.size());
    size_ += bytes.size();
    pageOpen_ = false;
}

// Splits the range at page ends: 10 blocks from 16380 become 4 on page 0 and 6 from 16384 on page
// 1.
void IndexWriter::AddZero(uint64_t first, uint64_t count) {
    while (count > 0) {
        StartPage(first);
        const uint64_t pageEnd = (page_.Number + 1) * kIndexPageBlocks;
        const uint64_t here = std::min(count, pageEnd - first);
        // Extends the previous zero run when this range directly follows it, so zeros added block
        // by block still take one run per page.
        if (!page_.Runs.empty() && page_.Runs.back().Zero && page_.Runs.back().First + page_.Runs.back().Count == first) {
            page_.Runs.back().Count += here;
        } else {
            IndexRun run;
            run.First = first;
            run.Count = here;
            run.Zero = true;
            page_.Runs.push_back(std::move(run));
        }
        first += here;
        count -= here;
    }
}

uint32_t IndexWriter::PackOrdinal(const std::string& pack) {
    auto known = packOrdinals_.find(pack);
    if (known == packOrdinals_.end()) {
        // The ordinal is the list's size before the name is appended, which keeps it equal to the
        // name's position in packs_.
        known = packOrdinals_.emplace(pack, (uint32_t)packs_.size()).first;
        packs_.push_back(pack);
    }
    return known->second;
}

void IndexWriter::AddData(uint64_t block, const std::string& pack, const ContentHash& hash,
                          const BlobLocation& location) {
    AddData(block, PackOrdinal(pack), hash, location);
}

void IndexWriter::AddData(uint64_t block, uint32_t packOrdinal, const ContentHash& hash, const BlobLocation& location) {
    // Checked before StartPage, so a bad ordinal leaves the pages as they were.
    if (packOrdinal >= packs_.size()) throw AgentError("index " + path_ + ": no pack " + std::to_string(packOrdinal));
    StartPage(block);
    IndexRun* last = page_.Runs.empty() ? nullptr : &page_.Runs.back();
    // A run goes on only while block numbers and pack offsets both continue without a gap. A blob
    // that lies elsewhere in the same pack starts a new run. runEnd_ may be out of date after a
    // zero run or a page change, but other conditions start a new run in those cases.
    if (last == nullptr || last->Zero || last->Pack != packOrdinal || last->First + last->Count != block ||
        runEnd_ != location.Offset) {
        IndexRun run;
        run.First = block;
        run.Pack = packOrdinal;
        page_.Runs.push_back(std::move(run));
        last = &page_.Runs.back();
    }
    // Blocks and Count grow together, as the encoder writes one entry per block and the reader
    // expects Count of them.
    last->Blocks.push_back({hash, location});
    ++last->Count;
    runEnd_ = location.Offset + location.Stored;
}

// Writes the pack list, the directory and the footer after the last page. The temporary file gets
// its final name only once it is complete and synced.
IndexWriter::Result IndexWriter::Finish() {
    if (pageOpen_) FlushPage();
    std::vector<uint8_t> tail;
    const uint64_t packsOffset = size_;
    PutLe32(tail, (uint32_t)packs_.size());
    for (const std::string& pack : packs_) {
        // The length takes one byte, so a pack name must not exceed 255 bytes.
        tail.push_back((uint8_t)pack.size());
        tail.insert(tail.end(), pack.begin(), pack.end());
    }
    const uint64_t directoryOffset = packsOffset + tail.size();
    PutLe32(tail, pages_);
    tail.insert(tail.end(), directory_.begin(), directory_.end());
    // Taken before the footer is appended: the checksum covers header, pack list and directory,
    // but not itself or the offsets next to it.
    summary_.Update(tail.data(), tail.size());
    const ContentHash checksum = summary_.Final();
    PutLe64(tail, packsOffset);
    PutLe64(tail, directoryOffset);
    tail.insert(tail.end(), checksum.Bytes.begin(), checksum.Bytes.end());
    tail.insert(tail.end(), kEndMagic, kEndMagic + 8);
    file_.WriteAll(tail.data(), tail.size());
    size_ += tail.size();
    // Synced before the rename, so that the final name does not come to stand for contents that
    // have not reached the disk.
    file_.Sync();
    file_.Close();
    if (::rename((path_ + ".tmp").c_str(), path_.c_str()) != 0) FailErrno("cannot rename into", path_);
    // Set after the rename, so that if the rename fails the destructor still removes the temporary
    // file.
    finished_ = true;
    // The same checksum has to be passed to BackupIndex as expectedChecksum when the index is
    // opened.
    return {checksum.Hex(), size_, packs_};
}

// Checks from the outside in: size and magics, footer offsets, checksum, identity, and only then
// the pack list and directory. Page contents are left to ReadPage, so opening costs no more than
// the header and the tail.
BackupIndex::BackupIndex(const std::string& path, uint64_t backup, uint64_t volumeSize, uint32_t blockSize,
                         const std::string& expectedChecksum)
    : volumeSize_(volumeSize), blockSize_(blockSize) {
    const std::string name = "index " + path;
    try {
        file_ = FileHandle(path, O_RDONLY);
    } catch (const AgentError& error) {
        throw AgentError(name + " is missing: " + error.what());
    }
    const uint64_t size = file_.Size();
    uint8_t header[kHeaderBytes];
    uint8_t footer[kFooterBytes];
    // The size test comes first because size - kFooterBytes would wrap around for a shorter file.
    if (size < kHeaderBytes + kFooterBytes || !file_.ReadAt(0, header, sizeof(header)) ||
        !file_.ReadAt(size - kFooterBytes, footer, sizeof(footer)) || std::memcmp(header, kMagic, 8) != 0 ||
        std::memcmp(footer + kFooterBytes - 8, kEndMagic, 8) != 0) {
        throw AgentError(name + " is damaged or cut short (no header or footer)");
    }
    const uint64_t packsOffset = GetLe64(footer);
    const uint64_t directoryOffset = GetLe64(footer + 8);
    // Keeps header, pages, pack list, directory and footer in that order; the subtractions that
    // size the tail and its two parts cannot go below zero after this.
    if (packsOffset < kHeaderBytes || directoryOffset < packsOffset || directoryOffset > size - kFooterBytes) {
        throw AgentError(name + " is damaged: its footer does not fit the file");
    }
    std::vector<uint8_t> tail(size - kFooterBytes - packsOffset);
    if (!file_.ReadAt(packsOffset, tail.data(), tail.size())) throw AgentError(name + " is cut short");
    Sha256 summary;
    summary.Update(header, sizeof(header));
    summary.Update(tail.data(), tail.size());
    const ContentHash checksum = summary.Final();
    ContentHash recorded;
    std::memcpy(recorded.Bytes.data(), footer + 16, 32);
    if (!(checksum == recorded)) throw AgentError(name + " is damaged: its checksum does not match");
    // The file is consistent in itself at this point, so a difference here means an intact index
    // that belongs to something else.
    if (checksum.Hex() != expectedChecksum) throw AgentError(name + " is not the one its manifest records");
    if (GetLe32(header + 8) != kVersion || GetLe32(header + 12) != blockSize || GetLe64(header + 16) != volumeSize ||
        GetLe64(header + 24) != backup || GetLe32(header + 32) != kIndexPageBlocks) {
        throw AgentError(name + " describes another backup, volume size or block size");
    }
    ByteCursor packs(tail.data(), directoryOffset - packsOffset);
    uint8_t countBytes[4];
    packs.Copy(countBytes, 4);
    // The count comes from the file; the loop also stops once the cursor has failed, and the
    // failure is reported after both lists.
    for (uint32_t count = GetLe32(countBytes), i = 0; i < count && !packs.Failed(); ++i) {
        std::string pack(packs.Byte(), '\0');
        packs.Copy(pack.data(), pack.size());
        packs_.push_back(std::move(pack));
    }
    ByteCursor directory(tail.data() + (directoryOffset - packsOffset), tail.size() - (directoryOffset - packsOffset));
    directory.Copy(countBytes, 4);
    // An upper limit for page numbers. 1 GiB in 4096-byte blocks has 262144 blocks, which gives
    // 17, although pages 0 to 15 hold them all; ReadPage rejects a run on the page beyond.
    const uint64_t pageCount = (volumeSize + blockSize - 1) / blockSize / kIndexPageBlocks + 1;
    for (uint32_t count = GetLe32(countBytes), i = 0; i < count && !directory.Failed(); ++i) {
        uint8_t entry[kDirectoryEntryBytes];
        if (!directory.Copy(entry, sizeof(entry))) break;
        PageEntry page{GetLe64(entry + 8), GetLe32(entry + 16), {}};
        std::memcpy(page.Hash.Bytes.data(), entry + 20, 32);
        const uint64_t number = GetLe64(entry);
        // A failed emplace means that the directory lists the same page twice.
        if (number >= pageCount || page.Offset < kHeaderBytes || page.Offset + page.Length > packsOffset ||
            !directory_.emplace(number, page).second) {
            throw AgentError(name + " is damaged: its directory names a page out of place");
        }
    }
    if (packs.Failed() || directory.Failed()) throw AgentError(name + " is damaged: its pack list or directory is cut");
}

std::vector<uint64_t> BackupIndex::Pages() const {
    std::vector<uint64_t> pages;
    for (const auto& [number, entry] : directory_) pages.push_back(number);
    return pages;
}

IndexPage BackupIndex::ReadPage(uint64_t number) const {
    IndexPage page;
    page.Number = number;
    auto found = directory_.find(number);
    // A page missing from the directory is not an error: the backup recorded none of its blocks.
    if (found == directory_.end()) return page;
    const std::string name = "index " + file_.Path() + " page " + std::to_string(number);
    std::vector<uint8_t> bytes(found->second.Length);
    if (!file_.ReadAt(found->second.Offset, bytes.data(), bytes.size())) throw AgentError(name + " is cut short");
    // The expected hash comes from the directory, whose checksum was compared with the manifest's
    // on opening, so page damage is found before anything is parsed.
    if (!(HashOf(bytes.data(), bytes.size()) == found->second.Hash)) {
        throw AgentError(name + " is damaged: its checksum does not match");
    }
    const uint64_t volumeBlocks = (volumeSize_ + blockSize_ - 1) / blockSize_;
    // The last page may be short: with 20000 blocks, page 1 ends at 20000 and not at 32768.
    const uint64_t pageEnd = std::min(volumeBlocks, (number + 1) * kIndexPageBlocks);
    ByteCursor in(bytes.data(), bytes.size());
    const uint64_t runs = in.Varint();
    uint64_t at = number * kIndexPageBlocks;
    for (uint64_t i = 0; i < runs && !in.Failed(); ++i) {
        IndexRun run;
        run.First = at + in.Varint();
        run.Count = in.Varint();
        const uint8_t kind = in.Byte();
        // The test against `at` catches a gap so large that the sum wrapped around. Count is
        // compared with the room left, which needs First below pageEnd to be checked first. This
        // also limits the resize below to one page's blocks.
        if (in.Failed() || run.Count == 0 || run.First < at || run.First >= pageEnd || run.Count > pageEnd - run.First ||
            kind > kDataRun) {
            throw AgentError(name + " is damaged: a run out of place");
        }
        run.Zero = kind == kZeroRun;
        if (!run.Zero) {
            run.Pack = (uint32_t)in.Varint();
            uint64_t offset = in.Varint();
            if (run.Pack >= packs_.size()) throw AgentError(name + " is damaged: it names an unknown pack");
            run.Blocks.resize(run.Count);
            for (IndexBlock& block : run.Blocks) {
                const uint64_t stored = in.Varint();
                in.Copy(block.Hash.Bytes.data(), 32);
                if (in.Failed() || (stored >> 1) > UINT32_MAX) throw AgentError(name + " is damaged: a block entry is cut");
                // Offsets are rebuilt by adding lengths: a run at 500 with blobs of 100 and 50
                // bytes places them at 500 and 600.
                block.Location = {offset, (uint32_t)(stored >> 1), (stored & 1) != 0};
                offset += block.Location.Stored;
            }
        }
        at = run.First + run.Count;
        page.Runs.push_back(std::move(run));
    }
    // Bytes left over after the last run count as damage just like a page that ends too early.
    if (in.Failed() || !in.AtEnd()) throw AgentError(name + " is damaged: its runs do not parse");
    return page;
}

}  // namespace agent
