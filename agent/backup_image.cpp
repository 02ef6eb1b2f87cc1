// A backup read as a device over the manifests and block files: each block of the volume comes
// from the newest backup of the chain that copied it. A block whose recorded checksum is that of
// zeros is a zero range and is read without touching its file. Reads hold no shared state beyond
// the table built at open, so any number of threads may read at once.
#include "agent/backup_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "agent/repository.h"

namespace agent {

namespace {

class ManifestBackupImage final : public BackupImage {
public:
    ManifestBackupImage(const Repository& repository, uint64_t number)
        : repository_(repository), chain_(repository.Chain(number)) {
        const Manifest& newest = chain_.back();
        size_ = newest.VolumeSize;
        blockSize_ = newest.BlockSize;
        sources_.assign(newest.VolumeBlocks(), Source{});
        const std::string zeroFull = ZeroChecksum(blockSize_);
        const std::string zeroLast = ZeroChecksum(newest.VolumeBlocks() ? newest.BlockLength(newest.VolumeBlocks() - 1) : 0);
        // Oldest first: a later backup's copy of a block replaces an earlier one.
        for (uint32_t link = 0; link < chain_.size(); ++link) {
            for (const StoredBlock& block : chain_[link].Blocks) {
                const bool last = block.Index + 1 == sources_.size();
                const bool zero = block.Checksum == (last ? zeroLast : zeroFull);
                sources_[block.Index] = Source{link, &block, zero};
            }
        }
        for (uint64_t index = 0; index < sources_.size(); ++index) {
            if (sources_[index].Block == nullptr) {
                throw AgentError("backup " + std::to_string(number) + ": no backup of its chain holds block " +
                                 std::to_string(index));
            }
        }
    }

    uint64_t Size() const override { return size_; }

    void Read(uint64_t offset, void* buffer, size_t length) override {
        if (offset > size_ || length > size_ - offset) {
            throw AgentError("read of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                             " beyond the volume's " + std::to_string(size_) + " bytes");
        }
        uint8_t* out = static_cast<uint8_t*>(buffer);
        std::vector<uint8_t> run;
        uint64_t index = offset / blockSize_;
        const uint64_t end = offset + length;
        while (offset < end) {
            // The longest run of blocks from here that lie one after another in one block file.
            const Source& first = sources_[index];
            uint64_t count = 1;
            while ((index + count) * blockSize_ < end && Continues(first, sources_[index + count], count)) ++count;
            const uint64_t runStart = index * blockSize_;
            const uint64_t runEnd = std::min(size_, (index + count) * blockSize_);
            const uint64_t from = offset - runStart;
            const uint64_t take = std::min(end, runEnd) - offset;
            if (first.Zero) {
                std::memset(out, 0, take);
            } else {
                run.resize(runEnd - runStart);
                ReadRun(index, run.data(), run.size());
                std::memcpy(out, run.data() + from, take);
            }
            out += take;
            offset += take;
            index += count;
        }
    }

    void DescribeRanges(uint64_t offset, uint64_t length,
                        const std::function<void(uint64_t, uint64_t, bool)>& range) const override {
        const uint64_t end = std::min(size_, offset + length);
        while (offset < end) {
            uint64_t index = offset / blockSize_;
            const bool zero = sources_[index].Zero;
            while ((index + 1) * blockSize_ < end && sources_[index + 1].Zero == zero) ++index;
            const uint64_t stop = std::min(end, (index + 1) * blockSize_);
            range(offset, stop - offset, zero);
            offset = stop;
        }
    }

private:
    struct Source {
        uint32_t Link = 0;                   // the chain's backup that holds the block
        const StoredBlock* Block = nullptr;  // its entry in that backup's manifest
        bool Zero = false;                   // its recorded bytes are all zeros
    };

    static std::string ZeroChecksum(uint64_t length) {
        const std::vector<uint8_t> zeros(length, 0);
        return BlockChecksum(zeros.data(), zeros.size());
    }

    // Whether the block `distance` after `first` is read with it: zero like it, or the next block
    // of the same file.
    static bool Continues(const Source& first, const Source& next, uint64_t distance) {
        if (first.Zero || next.Zero) return first.Zero && next.Zero;
        return next.Link == first.Link && next.Block->File == first.Block->File &&
               next.Block->Index == first.Block->Index + distance;
    }

    // Reads the run of blocks from `index` on (length bytes, in one block file) and checks each block.
    void ReadRun(uint64_t index, uint8_t* data, size_t length) const {
        const Source& first = sources_[index];
        const Manifest& manifest = chain_[first.Link];
        const std::string path = repository_.BlockPath(manifest.Number, first.Block->File);
        const std::string name = "backup " + std::to_string(manifest.Number) + " block " +
                                 std::to_string(first.Block->Index);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw AgentError(name + ": cannot open " + path + ": " + std::strerror(errno));
        size_t done = 0;
        off_t at = (off_t)((first.Block->Index - first.Block->File) * blockSize_);
        while (done < length) {
            const ssize_t got = ::pread(fd, data + done, length - done, at + (off_t)done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                const int error = got < 0 ? errno : 0;
                ::close(fd);
                throw AgentError(name + ": cannot read " + path + ": " +
                                 (error ? std::strerror(error) : "the file ends before the block"));
            }
            done += (size_t)got;
        }
        ::close(fd);
        for (size_t at = 0; at < length; at += blockSize_) {
            const StoredBlock& block = *sources_[index + at / blockSize_].Block;
            const size_t blockLength = std::min<size_t>(blockSize_, length - at);
            if (BlockChecksum(data + at, blockLength) != block.Checksum) {
                throw AgentError("backup " + std::to_string(manifest.Number) + " block " + std::to_string(block.Index) +
                                 ": checksum mismatch");
            }
        }
    }

    const Repository& repository_;
    const std::vector<Manifest> chain_;
    uint64_t size_ = 0;
    uint32_t blockSize_ = 0;
    std::vector<Source> sources_;  // by volume block
};

}  // namespace

std::unique_ptr<BackupImage> OpenBackupImage(const Repository& repository, uint64_t number) {
    return std::make_unique<ManifestBackupImage>(repository, number);
}

}  // namespace agent
