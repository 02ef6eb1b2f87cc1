// Restore of a backup from its chain, and comparison of an image with a device.
#include "agent/restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace agent {

namespace {

// Rebuilds a volume from a backup chain into a block target, and finds the first byte at which a
// file and a device differ. A restore walks the chain from the newest backup to the oldest, reads
// each block not yet restored from its block file, checks its checksum and writes it to the
// target. A bit per block records what is already restored and so decides what older backups still
// supply. The target is finished only once no block is missing. The file wrapper owns its
// descriptor and reports failures as AgentError with the path and the errno text.
class File {
public:
    File(const std::string& path, int flags) : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
        if (fd_ < 0) Fail("cannot open");
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads exactly length bytes at offset; false at the end of the file.
    bool ReadAt(uint64_t offset, void* buffer, size_t length) {
        char* bytes = static_cast<char*>(buffer);
        while (length > 0) {
            // pread may return fewer bytes than asked for, so the loop continues where it stopped:
            // with 65536 bytes wanted and 40960 received, the next call asks for 24576 at offset +
            // 40960. An interrupted call is simply repeated.
            ssize_t got = ::pread(fd_, bytes, length, (off_t)offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) Fail("cannot read");
            if (got == 0) return false;
            bytes += got;
            offset += (uint64_t)got;
            length -= (size_t)got;
        }
        return true;
    }
    void WriteAt(uint64_t offset, const void* buffer, size_t length) {
        const char* bytes = static_cast<const char*>(buffer);
        while (length > 0) {
            ssize_t put = ::pwrite(fd_, bytes, length, (off_t)offset);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) Fail("cannot write");
            bytes += put;
            offset += (uint64_t)put;
            length -= (size_t)put;
        }
    }
    uint64_t Size() {
        off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) Fail("cannot seek in");
        return (uint64_t)end;
    }
    void Resize(uint64_t size) {
        if (::ftruncate(fd_, (off_t)size) != 0) Fail("cannot size");
    }
    void Sync() {
        if (::fsync(fd_) != 0) Fail("cannot sync");
    }

private:
    [[noreturn]] void Fail(const char* what) { throw AgentError(std::string(what) + " " + path_ + ": " + std::strerror(errno)); }
    std::string path_;
    int fd_;
};

// A file sized to the volume, written in place.
class FileTarget : public BlockTarget {
public:
    // Truncating drops the old content and resizing then extends the empty file, so ranges not yet
    // written read as zeros.
    FileTarget(const std::string& path, uint64_t size) : file_(path, O_WRONLY | O_CREAT | O_TRUNC), size_(size) {
        file_.Resize(size);
    }
    uint64_t Size() const override { return size_; }
    void Write(uint64_t offset, const void* data, size_t length) override { file_.WriteAt(offset, data, length); }
    void Finish() override { file_.Sync(); }

private:
    File file_;
    uint64_t size_;
};

}  // namespace

void RestoreBackup(const Repository& repository, uint64_t number, BlockTarget& target, const Progress& progress) {
    const std::vector<Manifest> chain = repository.Chain(number);
    const Manifest& newest = chain.back();
    // Checked before the first write, so this function leaves a target of the wrong size
    // untouched.
    if (target.Size() != newest.VolumeSize) {
        throw AgentError("backup " + std::to_string(number) + " is of a volume of " + std::to_string(newest.VolumeSize) +
                         " bytes; the target holds " + std::to_string(target.Size()));
    }
    const uint64_t volumeBlocks = newest.VolumeBlocks();
    std::vector<bool> restored(volumeBlocks, false);
    uint64_t done = 0;
    std::vector<char> data(newest.BlockSize);
    // Newest first: a block takes the content of the last backup that copied it.
    for (auto manifest = chain.rbegin(); manifest != chain.rend(); ++manifest) {
        for (const StoredBlock& block : manifest->Blocks) {
            // With a chain of 1, 2, 3 and block 5 held by backups 1 and 3, the copy in 3 is
            // written and the one in 1 is skipped here, before its file is opened.
            if (restored[block.Index]) continue;
            const uint64_t length = manifest->BlockLength(block.Index);
            const std::string name = "backup " + std::to_string(manifest->Number) + " block " + std::to_string(block.Index);
            File in(repository.BlockPath(manifest->Number, block.File), O_RDONLY);
            // The offset is relative to the file's first block: block 12 in the file named 10,
            // with 65536-byte blocks, starts at (12 - 10) * 65536 = 131072. Using the newest block
            // size for older backups relies on Chain rejecting a parent with another one.
            if (!in.ReadAt((block.Index - block.File) * newest.BlockSize, data.data(), length)) {
                throw AgentError(name + ": its block file ends before it");
            }
            if (BlockChecksum(data.data(), length) != block.Checksum) throw AgentError(name + ": checksum mismatch");
            target.Write(block.Index * newest.BlockSize, data.data(), length);
            restored[block.Index] = true;
            if (progress) progress(++done, volumeBlocks);
        }
    }
    // Gaps can be known only after the whole chain was read. Throwing here skips Finish, so an
    // incomplete volume is never reported as restored.
    for (uint64_t block = 0; block < volumeBlocks; ++block) {
        if (!restored[block]) {
            throw AgentError("backup " + std::to_string(number) + ": no backup of its chain holds block " +
                             std::to_string(block));
        }
    }
    target.Finish();
}

void RestoreBackup(const Repository& repository, uint64_t number, const std::string& path, const Progress& progress) {
    // Load runs before the constructor opens the path, so a missing or malformed manifest throws
    // before an existing file is truncated.
    FileTarget target(path, repository.Load(number).VolumeSize);
    RestoreBackup(repository, number, target, progress);
}

std::optional<uint64_t> FirstDifference(const std::string& path, BlockReader& device) {
    File file(path, O_RDONLY);
    const uint64_t size = std::min(file.Size(), device.Size());
    constexpr size_t kStep = 1 << 20;
    std::vector<char> fromFile(kStep), fromDevice(kStep);
    for (uint64_t offset = 0; offset < size; offset += kStep) {
        const size_t length = (size_t)std::min<uint64_t>(kStep, size - offset);
        // The file ended earlier than its size said; the answer is then the start of this chunk,
        // not an exact byte.
        if (!file.ReadAt(offset, fromFile.data(), length)) return offset;
        device.Read(offset, fromDevice.data(), length);
        if (std::memcmp(fromFile.data(), fromDevice.data(), length) != 0) {
            // memcmp only tells that the chunks differ. The scan needs no bound because a
            // differing byte is known to lie within length.
            size_t i = 0;
            while (fromFile[i] == fromDevice[i]) ++i;
            return offset + i;
        }
    }
    // The common part matches, so the first difference is where the shorter side ends: 10 bytes
    // against 12 gives 10.
    if (file.Size() != device.Size()) return size;
    return std::nullopt;
}

}  // namespace agent
