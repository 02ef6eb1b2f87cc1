// Restore of a backup from its chain onto a file or a device.
#include "agent/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/chain_view.h"
#include "agent/durable_file.h"

namespace agent {

namespace {

// Writes are gathered into runs of at least this many bytes where the data allows.
constexpr size_t kWriteBytes = 4u << 20;

// Consecutive bytes gathered into large writes to a target.
class WriteGatherer {
public:
    explicit WriteGatherer(std::function<void(uint64_t offset, const uint8_t* data, size_t length)> write)
        : write_(std::move(write)) {
        buffer_.reserve(kWriteBytes);
    }
    void Add(uint64_t offset, const uint8_t* data, size_t length) {
        if (!buffer_.empty() && (offset != start_ + buffer_.size() || buffer_.size() + length > kWriteBytes)) Flush();
        if (buffer_.empty()) start_ = offset;
        if (length >= kWriteBytes) {
            write_(offset, data, length);
            return;
        }
        buffer_.insert(buffer_.end(), data, data + length);
    }
    void Flush() {
        if (buffer_.empty()) return;
        write_(start_, buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    std::function<void(uint64_t, const uint8_t*, size_t)> write_;
    std::vector<uint8_t> buffer_;
    uint64_t start_ = 0;
};

uint64_t SegmentBytes(const Manifest& manifest, uint64_t first, uint64_t count) {
    return (count - 1) * manifest.BlockSize + manifest.BlockLength(first + count - 1);
}

}  // namespace

void RestoreBackup(const Repository& repository, uint64_t number, BlockTarget& target, const RestoreOptions& options) {
    if (!options.Force) {
        throw AgentError("restoring backup " + std::to_string(number) +
                         " onto a device overwrites all of it: it needs force (--force)");
    }
    const std::unique_ptr<RepositoryLock> lock = repository.LockForReading("restore of backup " + std::to_string(number));
    const ChainView view(repository, number);
    const Manifest& newest = view.Newest();
    if (target.Size() != newest.VolumeSize) {
        throw AgentError("backup " + std::to_string(number) + " is of a volume of " + std::to_string(newest.VolumeSize) +
                         " bytes; the target holds " + std::to_string(target.Size()));
    }
    uint64_t written = 0;
    try {
        WriteGatherer gatherer([&](uint64_t offset, const uint8_t* data, size_t length) {
            target.Write(offset, data, length);
            written = offset + length;
            if (options.OnProgress) options.OnProgress(written / newest.BlockSize, newest.VolumeBlocks());
        });
        const std::vector<uint8_t> zeros(std::min<uint64_t>(kWriteBytes, view.SegmentBlocks() * newest.BlockSize), 0);
        view.ReadAhead(0, newest.VolumeBlocks(), [&](uint64_t first, uint64_t count, const uint8_t* data) {
            const uint64_t offset = first * newest.BlockSize;
            const uint64_t length = SegmentBytes(newest, first, count);
            if (data != nullptr) {
                gatherer.Add(offset, data, length);
                return;
            }
            // A device holds old data where the volume was zero.
            for (uint64_t at = 0; at < length; at += zeros.size()) {
                gatherer.Add(offset + at, zeros.data(), (size_t)std::min<uint64_t>(zeros.size(), length - at));
            }
        });
        gatherer.Flush();
        target.Finish();
    } catch (const AgentError& failure) {
        if (written == 0) throw;
        throw AgentError(std::string(failure.what()) + "; bytes 0 to " + std::to_string(written) +
                         " of the target were written, the rest is as it was");
    }
}

void RestoreBackup(const Repository& repository, uint64_t number, const std::string& path,
                   const RestoreOptions& options) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode)) throw AgentError(path + " exists and is not a regular file: it is not replaced");
        if (!options.Force) throw AgentError(path + " exists: restoring over it needs force (--force)");
    }
    const std::unique_ptr<RepositoryLock> lock = repository.LockForReading("restore of backup " + std::to_string(number));
    const ChainView view(repository, number);
    const Manifest& newest = view.Newest();
    std::filesystem::path target(path);
    const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
    std::string temporary = folder + "/." + target.filename().string() + ".restoring-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) FailErrno("cannot create a temporary file in", folder);
    ::close(fd);
    try {
        FileHandle file(temporary, O_WRONLY);
        file.Resize(newest.VolumeSize);  // sparse: zero blocks are never written
        uint64_t done = 0;  // blocks
        WriteGatherer gatherer([&](uint64_t offset, const uint8_t* data, size_t length) {
            file.WriteAt(offset, data, length);
        });
        view.ReadAhead(0, newest.VolumeBlocks(), [&](uint64_t first, uint64_t count, const uint8_t* data) {
            const uint64_t length = SegmentBytes(newest, first, count);
            if (data != nullptr) gatherer.Add(first * newest.BlockSize, data, length);
            done = first + count;
            if (options.OnProgress) options.OnProgress(done, newest.VolumeBlocks());
        });
        gatherer.Flush();
        CommitFile(file, path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace agent
