// Fixture of the persistence tests: the control-request fixture's booted machine, plus a bitmap
// file described by hand (extents chosen by the test, a kernel handle standing in for the open
// file), the volume key's values as the hive holds them, and the volume's raw image.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/registry.h"
#include "persist/bitmap_file.h"
#include "persist/persisted_image.h"
#include "persist/persisted_metadata.h"
#include "tests/control/control_fixture.h"
#include "tests/persist/fake_file_system.h"

namespace persist_test {

using control_test::kGuid1;
using control_test::kGuid2;
using control_test::kGuid3;

inline std::u16string VolumeKeyPath(const std::vector<UCHAR>& uniqueId) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string path = kDruvelServiceKey + u"\\bitmaps\\";
    for (UCHAR byte : uniqueId) {
        path += kDigits[byte >> 4];
        path += kDigits[byte & 15];
    }
    return path;
}

class PersistTest : public control_test::ControlTest {
protected:
    void TearDown() override {
        control_test::ControlTest::TearDown();
        for (const std::u16string& name : mounted_) FileSystemRegister(name, nullptr);
    }

    // Serves the volume's file operations from a fake file system whose files lie in layout's
    // clusters; it stays across reboots of the test.
    std::shared_ptr<FakeFileSystem> MountFakeFileSystem(size_t index, const FileLayout& layout = FileLayout()) {
        auto fs = std::make_shared<FakeFileSystem>(*machine_, index, layout);
        const std::u16string name = DeviceNameOf(index);
        FileSystemRegister(name, fs);
        mounted_.push_back(name);
        return fs;
    }
    std::vector<std::u16string> mounted_;

    // Describes the volume's bitmap file by hand, as opening it would: the live group filled under
    // the lock (a registry key handle stands in for the file handle; release closes it).
    void DescribeBitmapFile(size_t index, const FileLayout& layout = FileLayout()) {
        PVOLUME_CONTEXT volume = ContextOf(index);
        ASSERT_NE(volume, nullptr);
        BITMAP_FILE_INFO info = FileInfo(layout);
        ASSERT_EQ(OpenRegistryKey(&g_DriverContext->RegistryPath, &info.FileHandle), STATUS_SUCCESS);
        KIRQL irql = ExAcquireSpinLockExclusive(&volume->Lock);
        *VolumeLiveFileInfo(volume) = info;
        ExReleaseSpinLockExclusive(&volume->Lock, irql);
    }
    // Describes the file as a blob loaded at boot would (PersistedFileInfo; release frees it).
    void DescribePersistedFile(size_t index, const FileLayout& layout = FileLayout()) {
        PVOLUME_CONTEXT volume = ContextOf(index);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->PersistedFileInfo.FileExtents, nullptr);
        volume->PersistedFileInfo = FileInfo(layout);
    }
    static BITMAP_FILE_INFO FileInfo(const FileLayout& layout) {
        std::vector<UCHAR> block =
            ExtentsBlock(layout.Extents, layout.ExtentCount != 0 ? layout.ExtentCount : (ULONG)layout.Extents.size());
        BITMAP_FILE_INFO info{};
        info.FileExtents = (PRETRIEVAL_POINTERS_BUFFER)DruvelAllocatePool(NonPagedPool, block.size(), DRUVEL_POOL_TAG);
        memcpy(info.FileExtents, block.data(), block.size());
        info.FileExtentsSize = FILE_EXTENTS_BUFFER_SIZE;
        info.FileAreaOffset = layout.FileAreaOffset;
        info.SizeInfo = LayoutGeometry(layout);
        return info;
    }

    // Boots the machine again with the persistence switches (TRUE = on) set in the service key.
    void RebootWithModes(bool acrossReboot, bool acrossMultipleReboots) {
        DisconnectAgent();
        machine_->Shutdown();
        ULONG disabled = acrossReboot ? 0 : 1;
        SetServiceValue(u"disable_incremental_backup_across_reboot", REG_DWORD, Dword(disabled));
        disabled = acrossMultipleReboots ? 0 : 1;
        SetServiceValue(u"disable_incremental_backup_across_multiple_reboots", REG_DWORD, Dword(disabled));
        Reboot();
        AnnounceVolumeNames();
    }
    // A clean shutdown and the next boot.
    void CleanReboot() {
        DisconnectAgent();
        machine_->Shutdown();
        Reboot();
        AnnounceVolumeNames();
    }
    static std::vector<UCHAR> Dword(ULONG value) {
        std::vector<UCHAR> data(4);
        memcpy(data.data(), &value, 4);
        return data;
    }

    // The values of the volume's key in stored order; empty when the key is missing.
    std::vector<RegistryValueData> VolumeKeyValues(size_t index) {
        RegistryKeyRef key;
        auto store = machine_->Hive().Store();
        if (!NT_SUCCESS(store->OpenKey(nullptr, VolumeKeyPath(machine_->VolumeAt(index).Config().UniqueId), &key))) {
            return {};
        }
        return store->Snapshot(key).Values;
    }
    std::vector<std::u16string> VolumeKeyValueNames(size_t index) {
        std::vector<std::u16string> names;
        for (const RegistryValueData& value : VolumeKeyValues(index)) names.push_back(value.Name);
        return names;
    }
    // The volume's key opened as the driver opens it (the caller closes it).
    HANDLE OpenVolumeKey(size_t index) {
        std::u16string text = VolumeKeyPath(machine_->VolumeAt(index).Config().UniqueId);
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, text.c_str());
        HANDLE key = NULL;
        EXPECT_EQ(OpenRegistryKey(&path, &key), STATUS_SUCCESS);
        return key;
    }
    // Sets a value of the volume's key (the key created when missing).
    void SetVolumeKeyValue(size_t index, const std::u16string& name, ULONG type, const std::vector<UCHAR>& data) {
        RegistryKeyRef key;
        auto store = machine_->Hive().Store();
        ASSERT_EQ(store->CreateKeyPath(VolumeKeyPath(machine_->VolumeAt(index).Config().UniqueId), &key), STATUS_SUCCESS);
        ASSERT_EQ(store->SetValue(key, name, type, data.data(), data.size()), STATUS_SUCCESS);
        // Saved as an editor saves it: a value set while the machine is down reaches the next boot.
        ASSERT_EQ(machine_->Hive().Flush(), STATUS_SUCCESS);
    }

    std::vector<UCHAR> VolumeBytes(size_t index, ULONG64 offset, size_t length) {
        std::vector<UCHAR> bytes(length);
        EXPECT_TRUE(machine_->VolumeAt(index).ReadImage(offset, bytes.data(), length));
        return bytes;
    }
    // The first length bytes of the file described by layout, read from the volume's image.
    std::vector<UCHAR> FileBytes(size_t index, const FileLayout& layout, size_t length) {
        std::vector<UCHAR> bytes;
        for (auto [offset, extentLength] : ExtentRanges(layout)) {
            size_t take = std::min<size_t>(extentLength, length - bytes.size());
            std::vector<UCHAR> part = VolumeBytes(index, offset, take);
            bytes.insert(bytes.end(), part.begin(), part.end());
            if (bytes.size() == length) break;
        }
        return bytes;
    }
    PERSISTED_IMAGE_HEADER ImageHeader(size_t index, const FileLayout& layout = FileLayout()) {
        PERSISTED_IMAGE_HEADER header;
        std::vector<UCHAR> bytes = FileBytes(index, layout, sizeof(header));
        memcpy(&header, bytes.data(), sizeof(header));
        return header;
    }

    // TRUE when a debugger line holds text.
    static bool Printed(const std::string& text) {
        for (const std::string& line : DebugLogLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

}  // namespace persist_test
