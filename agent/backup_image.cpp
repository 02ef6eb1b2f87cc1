// A backup read as a device, over its chain's view; the reader's lock is held while it is open, so
// no prune removes what it reads.
#include "agent/backup_image.h"

#include <cstring>

#include "agent/chain_view.h"

namespace agent {

namespace {

class RepositoryImage : public BackupImage {
public:
    // Throws if the lock cannot be had or the view cannot be opened, so an image that exists is
    // ready to read.
    RepositoryImage(const Repository& repository, uint64_t number)
        : lock_(repository.LockForReading("backup " + std::to_string(number) + " read as a device")),
          view_(repository, number) {}

    // In bytes, and not necessarily a multiple of the block size.
    uint64_t Size() const override { return view_.Newest().VolumeSize; }

    // Splits a read into a head, whole blocks and a tail. With 4096-byte blocks, 10000 bytes at
    // 1000 end at 11000: the head is [1000, 4096), block 1 goes straight to out + 3096, and the
    // tail [8192, 11000) goes to out + 7192.
    void Read(uint64_t offset, void* buffer, size_t length) override {
        const Manifest& newest = view_.Newest();
        // Compared by subtraction, because offset + length could wrap around.
        if (offset > newest.VolumeSize || length > newest.VolumeSize - offset) {
            throw AgentError("read of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                             " beyond the backup's volume of " + std::to_string(newest.VolumeSize) + " bytes");
        }
        if (length == 0) return;
        uint8_t* out = static_cast<uint8_t*>(buffer);
        const uint64_t end = offset + length;
        // The whole blocks of the read straight into the buffer; a cut block at either edge through
        // a block's copy.
        const uint64_t blockSize = newest.BlockSize;
        const uint64_t wholeFirst = (offset + blockSize - 1) / blockSize;
        // A read that reaches the volume's end counts the last block as whole even if the volume
        // cuts it short. This relies on view_.Read writing no further than the volume goes.
        const uint64_t wholeEnd = end == newest.VolumeSize ? newest.VolumeBlocks() : end / blockSize;
        // No whole block lies inside, as for [100, 150) or for [4000, 5000), which touches two
        // blocks.
        if (wholeFirst >= wholeEnd) {
            ReadPart(offset, end, out);
            return;
        }
        // For a cut last block, wholeEnd * blockSize lies beyond end; the minimum makes the tail
        // empty then.
        const uint64_t tail = std::min(end, wholeEnd * blockSize);
        ReadPart(offset, wholeFirst * blockSize, out);
        view_.Read(wholeFirst, wholeEnd, out + (wholeFirst * blockSize - offset));
        ReadPart(tail, end, out + (tail - offset));
    }

    void DescribeRanges(uint64_t offset, uint64_t length,
                        const std::function<void(uint64_t offset, uint64_t length, bool zero)>& range) const override {
        // Neighbouring segments of the same kind are joined. Two data segments of two 4096-byte
        // blocks each, followed by one zero block, give two ranges: 16384 bytes of data and 4096
        // of zeros.
        const Manifest& newest = view_.Newest();
        const uint64_t end = std::min(newest.VolumeSize, offset + length);
        if (offset >= end) return;
        uint64_t start = offset, at = offset;
        bool zero = false, open = false;
        // The block range is rounded outwards, but the first range still starts at `offset` and
        // the last one is cut at `end`.
        view_.ForEachSegment(offset / newest.BlockSize, (end + newest.BlockSize - 1) / newest.BlockSize, false,
                             [&](uint64_t first, uint64_t count, const uint8_t* data) {
                                 const uint64_t to = std::min(end, (first + count) * newest.BlockSize);
                                 const bool isZero = data == nullptr;
                                 if (open && isZero != zero) {
                                     range(start, at - start, zero);
                                     start = at;
                                 }
                                 zero = isZero;
                                 open = true;
                                 at = to;
                             });
        // The callback reports a range when the kind changes, so the last one is still open here.
        if (open) range(start, at - start, zero);
    }

private:
    // Bytes [from, to) of the volume into out, through the blocks' copies.
    void ReadPart(uint64_t from, uint64_t to, uint8_t* out) const {
        // Read passes an empty part when an edge falls on a block boundary.
        if (from >= to) return;
        const uint64_t blockSize = view_.Newest().BlockSize;
        view_.ForEachSegment(from / blockSize, (to + blockSize - 1) / blockSize, true,
                             [&](uint64_t first, uint64_t count, const uint8_t* data) {
                                 // Cuts the segment to the wanted bytes. If from is 1000 and the
                                 // segment starts at block 0, the copy takes data + 1000 and
                                 // writes to out + 0.
                                 const uint64_t start = std::max(from, first * blockSize);
                                 const uint64_t stop = std::min(to, (first + count) * blockSize);
                                 if (data == nullptr) {
                                     std::memset(out + (start - from), 0, stop - start);
                                 } else {
                                     std::memcpy(out + (start - from), data + (start - first * blockSize), stop - start);
                                 }
                             });
    }

    // Declared before view_, so the lock is taken before the chain is opened and released after
    // the view is gone.
    std::unique_ptr<RepositoryLock> lock_;
    ChainView view_;
};

}  // namespace

std::unique_ptr<BackupImage> OpenBackupImage(const Repository& repository, uint64_t number) {
    return std::make_unique<RepositoryImage>(repository, number);
}

}  // namespace agent
