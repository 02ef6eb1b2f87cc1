// Files of the repository written so that a kill or crash leaves either the old state or the new
// one: writes checked, data synced before a rename, the folder synced after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct iovec;

namespace agent {

// Throws AgentError "what path: strerror(errno)".
[[noreturn]] void FailErrno(const std::string& what, const std::string& path);

// An open file descriptor, closed on destruction. Every operation throws AgentError naming the path.
class FileHandle {
public:
    FileHandle() = default;
    FileHandle(const std::string& path, int flags, int mode = 0644);
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }
    void WriteAll(const void* data, size_t length);
    // Writes the buffers one after another (at most IOV_MAX of them).
    void WriteAll(struct iovec* vectors, size_t count);
    void WriteAt(uint64_t offset, const void* data, size_t length);
    // Reads exactly length bytes at offset; false when the file ends before.
    bool ReadAt(uint64_t offset, void* buffer, size_t length) const;
    uint64_t Size() const;
    void Resize(uint64_t size);
    void Sync();
    void Close();
    // Turns writes past the page cache (O_DIRECT) on or off; false when the file system refuses.
    // Direct writes need offsets, lengths and buffers aligned to the device's blocks.
    bool SetDirect(bool direct);

private:
    std::string path_;
    int fd_ = -1;
};

void SyncDirectory(const std::string& path);
// Renames and syncs the folder of `to`.
void RenameDurably(const std::string& from, const std::string& to);
// Syncs and closes a temporary file, then renames it durably to path.
void CommitFile(FileHandle& file, const std::string& path);
// A temporary file beside path, synced, renamed over path, the folder synced.
void WriteFileAtomically(const std::string& path, const std::string& contents);
// Throws AgentError when the file cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace agent
