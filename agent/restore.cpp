// Restore of a backup from its chain onto a file or a device.
#include "agent/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/batch_scheduling.h"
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

// The restored file, written around the page cache (O_DIRECT) where the file system allows it and
// the bytes are aligned: fresh page-cache pages cost more than the copy into them, and a restored
// image is not read back soon. The rest (an unaligned tail, a file system that refuses direct
// I/O) goes through the page cache; the sync at the end covers both.
class RestoredFile {
public:
    explicit RestoredFile(const std::string& path) {
        try {
            file_ = FileHandle(path, O_WRONLY | O_DIRECT);
            direct_ = directNow_ = true;
        } catch (const AgentError&) {
            file_ = FileHandle(path, O_WRONLY);
        }
    }
    FileHandle& Handle() { return file_; }

    void Write(uint64_t offset, const uint8_t* data, size_t length) {
        if (direct_ && offset % kAlignment == 0 && (uintptr_t)data % kAlignment == 0) {
            const size_t done = WriteDirect(offset, data, length - length % kAlignment);
            offset += done;
            data += done;
            length -= done;
        }
        if (length == 0) return;
        SetDirect(false);
        file_.WriteAt(offset, data, length);
        SetDirect(direct_);
    }

private:
    static constexpr size_t kAlignment = ChainView::kDataAlignment;

    // Writes what it can straight to the device; returns the bytes written. A refusal gives direct
    // writes up for the rest of the file.
    size_t WriteDirect(uint64_t offset, const uint8_t* data, size_t length) {
        size_t done = 0;
        while (done < length) {
            const ssize_t written = ::pwrite(file_.Fd(), data + done, length - done, (off_t)(offset + done));
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno == EINVAL) {
                direct_ = false;
                break;
            }
            if (written < 0) FailErrno("cannot write", file_.Path());
            done += (size_t)written;
            if (written == 0 || done % kAlignment != 0) break;  // short: the rest through the page cache
        }
        return done;
    }
    void SetDirect(bool on) {
        if (on == directNow_) return;
        if (!file_.SetDirect(on)) FailErrno("cannot change the write mode of", file_.Path());
        directNow_ = on;
    }

    FileHandle file_;
    bool direct_ = false;     // direct writes are still tried
    bool directNow_ = false;  // the descriptor is in direct mode
};

}  // namespace

void RestoreBackup(const Repository& repository, uint64_t number, BlockTarget& target, const RestoreOptions& options) {
    const BatchScheduling batch;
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
            const uint64_t length = newest.RunBytes(first, count);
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
    const BatchScheduling batch;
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
        RestoredFile file(temporary);
        file.Handle().Resize(newest.VolumeSize);  // sparse: zero blocks are never written
        // Segments come joined into chunks of several MiB: each is written as it is.
        view.ReadAhead(0, newest.VolumeBlocks(), [&](uint64_t first, uint64_t count, const uint8_t* data) {
            if (data != nullptr) file.Write(first * newest.BlockSize, data, newest.RunBytes(first, count));
            if (options.OnProgress) options.OnProgress(first + count, newest.VolumeBlocks());
        });
        CommitFile(file.Handle(), path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace agent
