// The index of one backup: for each block the backup recorded, where its data lies (pack, offset,
// stored length, compression, content hash) or that it is zero. Blocks the backup did not record
// (unchanged since its parent) are absent. Runs of blocks that lie one after another in a pack
// are stored as one run with a small entry per block, zero runs as two numbers, so a sparse
// volume's index is small whatever its size.
//
// The index is cut into pages of kIndexPageBlocks blocks; a reader reads the page it needs, so a
// random read or a streaming restore keeps one page per backup in memory, not the volume's list.
//
//   header (40): "DRVINDX1", version u32, block size u32, volume size u64, backup u64,
//                page blocks u32, reserved u32
//   pages:       runs of varint fields (see backup_index.cpp)
//   packs:       count u32, then per pack: length u8 + name
//   directory:   count u32, then per page: page u64, offset u64, length u32, SHA-256 [32]
//   footer (56): packs offset u64, directory offset u64, SHA-256 of header + packs + directory
//                [32], "DRVINDXE"
//
// Each page is checked against its directory entry when read; the directory against the footer's
// checksum, which the manifest records too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/content_hash.h"
#include "agent/durable_file.h"
#include "agent/pack_file.h"

namespace agent {

inline constexpr uint64_t kIndexPageBlocks = 16384;

struct IndexBlock {
    ContentHash Hash;
    BlobLocation Location;
};

struct IndexRun {
    uint64_t First = 0;
    uint64_t Count = 0;
    bool Zero = false;
    uint32_t Pack = 0;               // ordinal in the index's pack list (data runs)
    std::vector<IndexBlock> Blocks;  // Count entries (data runs)
};

// Runs in ascending block order, all within one page.
struct IndexPage {
    uint64_t Number = 0;
    std::vector<IndexRun> Runs;
};

class IndexWriter {
public:
    // Writes PATH.tmp; Finish renames it to PATH.
    IndexWriter(std::string path, uint64_t backup, uint64_t volumeSize, uint32_t blockSize);
    ~IndexWriter();
    IndexWriter(const IndexWriter&) = delete;
    IndexWriter& operator=(const IndexWriter&) = delete;

    // Blocks come in ascending order, each at most once.
    void AddZero(uint64_t first, uint64_t count);
    void AddData(uint64_t block, const std::string& pack, const ContentHash& hash, const BlobLocation& location);
    // The same with the pack given by its ordinal in this index's pack list (PackOrdinal), for a
    // writer that adds a block at a time.
    void AddData(uint64_t block, uint32_t packOrdinal, const ContentHash& hash, const BlobLocation& location);
    // The pack's ordinal in this index's pack list; a pack not yet in it is added.
    uint32_t PackOrdinal(const std::string& pack);

    struct Result {
        std::string Checksum;  // hex
        uint64_t Bytes = 0;
        std::vector<std::string> Packs;
    };
    // Writes the rest, syncs and renames (the folder is synced by the caller).
    Result Finish();

private:
    void StartPage(uint64_t block);
    void FlushPage();
    std::string path_;
    FileHandle file_;
    uint64_t size_ = 0;
    Sha256 summary_;  // header, packs and directory
    std::vector<uint8_t> header_;
    IndexPage page_;
    bool pageOpen_ = false;
    uint64_t runEnd_ = 0;  // pack offset after the last data run's last blob
    std::vector<std::string> packs_;
    std::map<std::string, uint32_t> packOrdinals_;
    std::vector<uint8_t> directory_;
    uint32_t pages_ = 0;
    bool finished_ = false;
};

class BackupIndex {
public:
    // Opens the index and checks its header, pack list and directory; `expectedChecksum` (hex) is
    // what the manifest recorded. Throws AgentError naming the file on any damage.
    BackupIndex(const std::string& path, uint64_t backup, uint64_t volumeSize, uint32_t blockSize,
                const std::string& expectedChecksum);

    const std::string& Path() const { return file_.Path(); }
    const std::vector<std::string>& Packs() const { return packs_; }
    // Pages that hold at least one block, ascending.
    std::vector<uint64_t> Pages() const;
    bool HasPage(uint64_t page) const { return directory_.count(page) != 0; }
    // The page's runs, checked against its checksum; no runs when the page holds none.
    IndexPage ReadPage(uint64_t page) const;

private:
    struct PageEntry {
        uint64_t Offset = 0;
        uint32_t Length = 0;
        ContentHash Hash;
    };
    FileHandle file_;
    uint64_t volumeSize_;
    uint32_t blockSize_;
    std::vector<std::string> packs_;
    std::map<uint64_t, PageEntry> directory_;
};

}  // namespace agent
