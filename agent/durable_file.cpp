// Checked file I/O and the write-sync-rename-sync sequence of the repository.
#include "agent/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/block_reader.h"

namespace agent {

// Wraps a file descriptor in FileHandle, whose I/O calls turn a failed system call into an
// AgentError through FailErrno, and builds the replacement of whole files on top.
// WriteFileAtomically fills a temporary file beside the target, CommitFile syncs and closes it,
// and RenameDurably renames it and syncs the folder. The order matters: the data must be on disk
// before the name points to it, and the new name is sure to survive a crash only once the folder
// is synced. FailErrno reads errno, so it has to be called before another call can change it.
void FailErrno(const std::string& what, const std::string& path) {
    throw AgentError(what + " " + path + ": " + std::strerror(errno));
}

// O_CLOEXEC keeps the descriptor from leaking into programs that this process starts.
FileHandle::FileHandle(const std::string& path, int flags, int mode)
    : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
    if (fd_ < 0) FailErrno((flags & O_CREAT) ? "cannot create" : "cannot open", path);
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so its destructor does not close the descriptor that now belongs to
// this object.
FileHandle::FileHandle(FileHandle&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void FileHandle::WriteAll(const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    // write may accept less than it was given, so the loop goes on with the rest: of 10000 bytes
    // with 4096 accepted, 5904 remain. EINTR means nothing was written, and the same call is
    // repeated.
    while (length > 0) {
        ssize_t written = ::write(fd_, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) FailErrno("cannot write", path_);
        bytes += written;
        length -= (size_t)written;
    }
}

void FileHandle::WriteAll(struct iovec* vectors, size_t count) {
    while (count > 0) {
        ssize_t written = ::writev(fd_, vectors, (int)count);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) FailErrno("cannot write", path_);
        // Skip what was written; a partial write leaves the rest of a buffer.
        while (count > 0 && (size_t)written >= vectors->iov_len) {
            written -= (ssize_t)vectors->iov_len;
            ++vectors;
            --count;
        }
        // With buffers of 100 and 50 bytes and 120 written, the loop above drops the first and
        // leaves 20, so the second now starts 20 bytes in with 30 to go. The caller's array is
        // modified by this.
        if (count > 0) {
            vectors->iov_base = static_cast<char*>(vectors->iov_base) + written;
            vectors->iov_len -= (size_t)written;
        }
    }
}

void FileHandle::WriteAt(uint64_t offset, const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = ::pwrite(fd_, bytes, length, (off_t)offset);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) FailErrno("cannot write", path_);
        bytes += written;
        offset += (uint64_t)written;
        length -= (size_t)written;
    }
}

bool FileHandle::ReadAt(uint64_t offset, void* buffer, size_t length) const {
    char* bytes = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t got = ::pread(fd_, bytes, length, (off_t)offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) FailErrno("cannot read", path_);
        // Zero means end of file. Bytes read before it are already in the buffer, so after false
        // its contents are partial.
        if (got == 0) return false;
        bytes += got;
        offset += (uint64_t)got;
        length -= (size_t)got;
    }
    return true;
}

uint64_t FileHandle::Size() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) FailErrno("cannot stat", path_);
    return (uint64_t)status.st_size;
}

void FileHandle::Resize(uint64_t size) {
    if (::ftruncate(fd_, (off_t)size) != 0) FailErrno("cannot size", path_);
}

void FileHandle::Sync() {
    if (::fsync(fd_) != 0) FailErrno("cannot sync", path_);
}

bool FileHandle::SetDirect(bool direct) {
    const int flags = ::fcntl(fd_, F_GETFL);
    // F_SETFL sets the status flags as a whole, so the current ones are read first and only
    // O_DIRECT is changed.
    return flags >= 0 && ::fcntl(fd_, F_SETFL, direct ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

void FileHandle::Close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    // The descriptor is given up before close is called: Linux frees the number even when close
    // reports an error, and a second close from the destructor could hit a file opened since.
    fd_ = -1;
    if (::close(fd) != 0) FailErrno("cannot close", path_);
}

void SyncDirectory(const std::string& path) {
    FileHandle directory(path, O_RDONLY | O_DIRECTORY);
    directory.Sync();
}

void RenameDurably(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) FailErrno("cannot rename " + from + " to", to);
    SyncDirectory(std::filesystem::path(to).parent_path().string());
}

void CommitFile(FileHandle& file, const std::string& path) {
    // Sync and Close can both throw, and the rename is then not reached, so path keeps its earlier
    // contents.
    file.Sync();
    const std::string temporary = file.Path();
    file.Close();
    RenameDurably(temporary, path);
}

void WriteFileAtomically(const std::string& path, const std::string& contents) {
    // The temporary name depends on path alone, so writers of the same path must take turns, as
    // RecordDamagedBlobs does with its lock.
    const std::string temporary = path + ".tmp";
    try {
        FileHandle file(temporary, O_WRONLY | O_CREAT | O_TRUNC);
        file.WriteAll(contents.data(), contents.size());
        CommitFile(file, path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

std::string ReadWholeFile(const std::string& path) {
    FileHandle file(path, O_RDONLY);
    // The size is taken once: bytes appended afterwards are left out.
    std::string contents(file.Size(), '\0');
    if (!file.ReadAt(0, contents.data(), contents.size())) throw AgentError("cannot read " + path + ": it shrank");
    return contents;
}

}  // namespace agent
