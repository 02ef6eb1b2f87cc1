// A backup read as a device, over its chain's view; the reader's lock is held while it is open, so
// no prune removes what it reads.
#include "agent/backup_image.h"

#include <cstring>

#include "agent/chain_view.h"

namespace agent {

namespace {

class RepositoryImage : public BackupImage {
public:
    RepositoryImage(const Repository& repository, uint64_t number)
        : lock_(repository.LockForReading("backup " + std::to_string(number) + " read as a device")),
          view_(repository, number) {}

    uint64_t Size() const override { return view_.Newest().VolumeSize; }

    void Read(uint64_t offset, void* buffer, size_t length) override {
        const Manifest& newest = view_.Newest();
        if (offset > newest.VolumeSize || length > newest.VolumeSize - offset) {
            throw AgentError("read of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                             " beyond the backup's volume of " + std::to_string(newest.VolumeSize) + " bytes");
        }
        if (length == 0) return;
        uint8_t* out = static_cast<uint8_t*>(buffer);
        const uint64_t end = offset + length;
        view_.ForEachSegment(offset / newest.BlockSize, (end + newest.BlockSize - 1) / newest.BlockSize, true,
                             [&](uint64_t first, uint64_t count, const uint8_t* data) {
                                 const uint64_t from = std::max(offset, first * newest.BlockSize);
                                 const uint64_t to = std::min(end, (first + count) * newest.BlockSize);
                                 if (data == nullptr) {
                                     std::memset(out + (from - offset), 0, to - from);
                                 } else {
                                     std::memcpy(out + (from - offset), data + (from - first * newest.BlockSize),
                                                 to - from);
                                 }
                             });
    }

    void DescribeRanges(uint64_t offset, uint64_t length,
                        const std::function<void(uint64_t offset, uint64_t length, bool zero)>& range) const override {
        const Manifest& newest = view_.Newest();
        const uint64_t end = std::min(newest.VolumeSize, offset + length);
        if (offset >= end) return;
        uint64_t start = offset, at = offset;
        bool zero = false, open = false;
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
        if (open) range(start, at - start, zero);
    }

private:
    std::unique_ptr<RepositoryLock> lock_;
    ChainView view_;
};

}  // namespace

std::unique_ptr<BackupImage> OpenBackupImage(const Repository& repository, uint64_t number) {
    return std::make_unique<RepositoryImage>(repository, number);
}

}  // namespace agent
