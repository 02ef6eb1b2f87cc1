// A file system for the persistence tests, registered for one volume of the machine: files live in
// clusters the test chooses (a layout of extents), and their bytes are read and written straight
// on the volume's image, so raw transfers through the extents see what the file holds. It keeps
// share access (an open without sharing excludes every other), the protection of marked handles
// and the compression switch, which is all the bitmap file needs.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/file_system_provider.h"
#include "platform/zw_file.h"
#include "persist/bitmap_file.h"

namespace persist_test {

// One extent as the retrieval pointers describe it.
struct Extent {
    LONGLONG NextVcn;
    LONGLONG Lcn;
};

// Where a hand-described bitmap file lies: clusters of 8 sectors of 512 bytes by default, a file
// area at the volume's start, and two extents that cover the whole file (384 clusters of 4 KiB).
struct FileLayout {
    std::vector<Extent> Extents = {{100, 5000}, {384, 9000}};
    ULONG SectorsPerCluster = 8;
    ULONG BytesPerSector = 512;
    ULONG64 FileAreaOffset = 0;
    LONGLONG TotalClusters = 16384;  // 64 MiB of 4 KiB clusters
    ULONG ExtentCount = 0;           // stored count; 0: the number of Extents
};

// The bytes of an extents block of FILE_EXTENTS_BUFFER_SIZE bytes.
inline std::vector<UCHAR> ExtentsBlock(const std::vector<Extent>& extents, ULONG extentCount) {
    std::vector<UCHAR> block(FILE_EXTENTS_BUFFER_SIZE, 0);
    memcpy(block.data(), &extentCount, sizeof(extentCount));
    for (size_t i = 0; i < extents.size(); ++i) {
        memcpy(block.data() + 16 + 16 * i, &extents[i].NextVcn, 8);
        memcpy(block.data() + 24 + 16 * i, &extents[i].Lcn, 8);
    }
    return block;
}

// The volume byte ranges {offset, length} of a layout's extents.
inline std::vector<std::pair<ULONG64, ULONG64>> ExtentRanges(const FileLayout& layout) {
    std::vector<std::pair<ULONG64, ULONG64>> ranges;
    const ULONG64 cluster = (ULONG64)layout.SectorsPerCluster * layout.BytesPerSector;
    LONGLONG previous = 0;
    for (const Extent& extent : layout.Extents) {
        ranges.push_back({extent.Lcn * cluster + layout.FileAreaOffset * layout.BytesPerSector,
                          (ULONG64)(extent.NextVcn - previous) * cluster});
        previous = extent.NextVcn;
    }
    return ranges;
}

// The volume geometry a layout stands for.
inline FILE_FS_SIZE_INFORMATION LayoutGeometry(const FileLayout& layout) {
    FILE_FS_SIZE_INFORMATION size{};
    size.TotalAllocationUnits.QuadPart = layout.TotalClusters;
    size.AvailableAllocationUnits.QuadPart = layout.TotalClusters / 2;
    size.SectorsPerAllocationUnit = layout.SectorsPerCluster;
    size.BytesPerSector = layout.BytesPerSector;
    return size;
}

class FakeFileSystem : public FileSystemProvider, public std::enable_shared_from_this<FakeFileSystem> {
public:
    FakeFileSystem(Machine& machine, size_t volumeIndex, FileLayout layout)
        : machine_(machine), index_(volumeIndex), layout_(std::move(layout)) {}

    struct File {
        ULONG Attributes = 0;
        ULONGLONG Size = 0;
        bool Compressed = true;  // a new file starts compressed, as on a compressed folder
        int Opens = 0;
        bool Exclusive = false;
        bool Protected = false;
    };

    // What the fake holds, for assertions.
    bool Exists(const std::u16string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        return files_.count(Key(path)) != 0;
    }
    File FileAt(const std::u16string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        return files_.at(Key(path));
    }
    // Places a file as if it had been there before.
    void AddFile(const std::u16string& path, ULONGLONG size) {
        std::lock_guard<std::mutex> guard(mutex_);
        files_[Key(path)].Size = size;
    }
    const FileLayout& Layout() const { return layout_; }

    NTSTATUS Open(const FileOpenParameters& parameters, std::unique_ptr<FileSystemOpen>* open,
                  ULONG_PTR* information) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (parameters.Path.empty()) {
            *open = std::make_unique<Handle>(shared_from_this(), std::u16string());
            *information = FILE_OPENED;
            return STATUS_SUCCESS;
        }
        std::u16string key = Key(std::u16string(parameters.Path));
        auto found = files_.find(key);
        if (found != files_.end() && (found->second.Exclusive || (found->second.Opens > 0 && parameters.ShareAccess == 0))) {
            return STATUS_SHARING_VIOLATION;
        }
        if (found == files_.end()) {
            if (parameters.Disposition == FILE_OPEN || parameters.Disposition == FILE_OVERWRITE) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            found = files_.emplace(key, File()).first;
            *information = FILE_CREATED;
        } else {
            *information = parameters.Disposition == FILE_OPEN ? FILE_OPENED : FILE_OVERWRITTEN;
        }
        File& file = found->second;
        if (*information != FILE_OPENED) {
            file.Size = 0;
            file.Attributes = parameters.FileAttributes;
        }
        file.Opens++;
        file.Exclusive = parameters.ShareAccess == 0;
        *open = std::make_unique<Handle>(shared_from_this(), key);
        return STATUS_SUCCESS;
    }

    NTSTATUS Delete(std::u16string_view path, bool) override {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = files_.find(Key(std::u16string(path)));
        if (found == files_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (found->second.Opens > 0) return STATUS_SHARING_VIOLATION;
        files_.erase(found);
        return STATUS_SUCCESS;
    }

private:
    class Handle : public FileSystemOpen {
    public:
        Handle(std::shared_ptr<FakeFileSystem> fs, std::u16string key) : fs_(std::move(fs)), key_(std::move(key)) {}
        ~Handle() override {
            if (key_.empty()) return;
            std::lock_guard<std::mutex> guard(fs_->mutex_);
            auto found = fs_->files_.find(key_);
            if (found == fs_->files_.end()) return;
            found->second.Opens--;
            found->second.Exclusive = false;
            if (protects_) found->second.Protected = false;
        }
        bool IsVolume() const override { return key_.empty(); }
        std::string Describe() const override { return "fake:" + std::string(key_.begin(), key_.end()); }
        NTSTATUS Read(ULONGLONG, void*, ULONG, ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
        NTSTATUS Write(ULONGLONG offset, const void* buffer, ULONG length, ULONG* transferred) override {
            // The file's bytes lie in the layout's clusters; writing past them is not offered.
            const auto* bytes = static_cast<const UCHAR*>(buffer);
            ULONGLONG fileOffset = 0;
            ULONG done = 0;
            for (auto [volumeOffset, extentLength] : ExtentRanges(fs_->layout_)) {
                while (done < length && offset + done < fileOffset + extentLength) {
                    ULONGLONG inExtent = offset + done - fileOffset;
                    ULONG take = (ULONG)std::min<ULONGLONG>(extentLength - inExtent, length - done);
                    if (!fs_->machine_.VolumeAt(fs_->index_).WriteImage(volumeOffset + inExtent, bytes + done, take)) {
                        return STATUS_UNEXPECTED_IO_ERROR;
                    }
                    done += take;
                }
                fileOffset += extentLength;
            }
            if (done < length) return STATUS_DISK_FULL;
            std::lock_guard<std::mutex> guard(fs_->mutex_);
            File& file = fs_->files_.at(key_);
            file.Size = std::max<ULONGLONG>(file.Size, offset + length);
            *transferred = length;
            return STATUS_SUCCESS;
        }
        NTSTATUS QueryEndOfFile(ULONGLONG* end) override {
            std::lock_guard<std::mutex> guard(fs_->mutex_);
            *end = fs_->files_.at(key_).Size;
            return STATUS_SUCCESS;
        }
        ULONG SectorSize() const override { return fs_->layout_.BytesPerSector; }
        NTSTATUS QuerySizeInformation(FILE_FS_SIZE_INFORMATION* information) override {
            *information = LayoutGeometry(fs_->layout_);
            return STATUS_SUCCESS;
        }
        NTSTATUS SetCompression(USHORT format) override {
            std::lock_guard<std::mutex> guard(fs_->mutex_);
            fs_->files_.at(key_).Compressed = format != COMPRESSION_FORMAT_NONE;
            return STATUS_SUCCESS;
        }
        NTSTATUS QueryExtents(std::vector<FileExtent>* extents) override {
            for (const Extent& extent : fs_->layout_.Extents) extents->push_back({extent.NextVcn, extent.Lcn});
            return STATUS_SUCCESS;
        }
        NTSTATUS ProtectClusters(FileSystemOpen& volume) override {
            if (!volume.IsVolume()) return STATUS_INVALID_PARAMETER;
            std::lock_guard<std::mutex> guard(fs_->mutex_);
            fs_->files_.at(key_).Protected = true;
            protects_ = true;
            return STATUS_SUCCESS;
        }

    private:
        std::shared_ptr<FakeFileSystem> fs_;
        std::u16string key_;  // empty: the volume
        bool protects_ = false;
    };

    static std::u16string Key(std::u16string path) {
        for (char16_t& c : path) {
            if (c >= u'a' && c <= u'z') c = (char16_t)(c - u'a' + u'A');
        }
        return path;
    }

    Machine& machine_;
    const size_t index_;
    const FileLayout layout_;
    std::mutex mutex_;
    std::map<std::u16string, File> files_;  // guarded by mutex_; by upper-case path
};

}  // namespace persist_test
