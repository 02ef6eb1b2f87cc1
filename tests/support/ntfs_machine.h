// NTFS in tests: a machine whose volumes carry NTFS, in a fresh state directory, and helpers that
// call the kernel's file operations, read extents and run the NTFS tools on an image.
#pragma once

#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/host.h"
#include "platform/zw_file.h"
#include "tests/support/druvel_test.h"

// "\Device\HarddiskVolumeN\name" of volume 1 (or the volume itself for an empty name).
inline std::u16string PathOn(const std::u16string& name, ULONG volume = 1) {
    std::u16string device = DefaultVolumeConfig(volume).DeviceName();
    return name.empty() ? device : device + u"\\" + name;
}

// ZwCreateFile with the common arguments; *information gets IoStatusBlock.Information.
inline NTSTATUS Create(const std::u16string& path, ACCESS_MASK access, ULONG share, ULONG disposition,
                       HANDLE* handle, ULONG_PTR* information = nullptr, ULONG attributes = FILE_ATTRIBUTE_NORMAL,
                       ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, ULONG objectFlags = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE) {
    std::u16string copy = path;
    UNICODE_STRING name = {(USHORT)(copy.size() * 2), (USHORT)(copy.size() * 2), copy.data()};
    OBJECT_ATTRIBUTES objectAttributes;
    InitializeObjectAttributes(&objectAttributes, &name, objectFlags, nullptr, nullptr);
    IO_STATUS_BLOCK io = {};
    NTSTATUS status = ZwCreateFile(handle, access, &objectAttributes, &io, nullptr, attributes, share, disposition,
                                   options, nullptr, 0);
    if (information) *information = io.Information;
    return status;
}
inline NTSTATUS Delete(const std::u16string& path) {
    std::u16string copy = path;
    UNICODE_STRING name = {(USHORT)(copy.size() * 2), (USHORT)(copy.size() * 2), copy.data()};
    OBJECT_ATTRIBUTES objectAttributes;
    InitializeObjectAttributes(&objectAttributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwDeleteFile(&objectAttributes);
}
// Writes (offset < 0: at the current position) and checks the count.
inline NTSTATUS Write(HANDLE handle, const std::vector<UCHAR>& data, LONGLONG offset = -1) {
    IO_STATUS_BLOCK io = {};
    LARGE_INTEGER at;
    at.QuadPart = offset;
    NTSTATUS status = ZwWriteFile(handle, nullptr, nullptr, nullptr, &io, const_cast<UCHAR*>(data.data()),
                                  (ULONG)data.size(), offset < 0 ? nullptr : &at, nullptr);
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(io.Information, data.size());
    }
    return status;
}
inline NTSTATUS Read(HANDLE handle, std::vector<UCHAR>* data, ULONG length, LONGLONG offset = -1) {
    IO_STATUS_BLOCK io = {};
    LARGE_INTEGER at;
    at.QuadPart = offset;
    data->assign(length, 0);
    NTSTATUS status = ZwReadFile(handle, nullptr, nullptr, nullptr, &io, data->data(), length,
                                 offset < 0 ? nullptr : &at, nullptr);
    data->resize(NT_SUCCESS(status) ? io.Information : 0);
    return status;
}
// Creates (or overwrites) a file with this content through the kernel's operations.
inline void WriteNewFile(const std::u16string& path, const std::vector<UCHAR>& data,
                         ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
    HANDLE handle;
    ASSERT_EQ(Create(path, GENERIC_WRITE, 0, FILE_OVERWRITE_IF, &handle, nullptr, attributes), STATUS_SUCCESS);
    EXPECT_EQ(Write(handle, data), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}
// Opens the file for reading and checks its whole content.
inline void ExpectFileContent(const std::u16string& path, const std::vector<UCHAR>& expected) {
    SCOPED_TRACE(HostNarrow(path));
    HANDLE handle;
    ASSERT_EQ(Create(path, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &handle), STATUS_SUCCESS);
    std::vector<UCHAR> back;
    EXPECT_EQ(Read(handle, &back, (ULONG)expected.size() + 1, 0), STATUS_SUCCESS);
    EXPECT_TRUE(back == expected);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// The extents FSCTL_GET_RETRIEVAL_POINTERS reports from VCN 0 (ASSERTs success).
inline std::vector<FileExtent> Extents(HANDLE handle) {
    std::vector<UCHAR> buffer(16 + 16 * 4096);
    STARTING_VCN_INPUT_BUFFER start = {};
    IO_STATUS_BLOCK io = {};
    NTSTATUS status = ZwFsControlFile(handle, nullptr, nullptr, nullptr, &io, FSCTL_GET_RETRIEVAL_POINTERS, &start,
                                      sizeof(start), buffer.data(), (ULONG)buffer.size());
    EXPECT_EQ(status, STATUS_SUCCESS);
    std::vector<FileExtent> extents;
    auto* pointers = reinterpret_cast<PRETRIEVAL_POINTERS_BUFFER>(buffer.data());
    for (ULONG i = 0; NT_SUCCESS(status) && i < pointers->ExtentCount; ++i) {
        extents.push_back(FileExtent{pointers->Extents[i].NextVcn.QuadPart, pointers->Extents[i].Lcn.QuadPart});
    }
    return extents;
}

// Runs one of the NTFS tools on an image (at most 60 s); its output, or "" when it failed.
inline std::string RunTool(std::vector<std::string> argv) {
    std::string output;
    int exitCode = -1;
    bool ran = HostRunProcess(argv, 60000, &output, &exitCode);
    EXPECT_TRUE(ran && exitCode == 0) << argv[0] << ": " << output;
    return ran && exitCode == 0 ? output : "";
}
// Free clusters as the image's own cluster bitmap counts them (read by ntfscat).
inline LONGLONG FreeClustersOfImage(const std::string& image, LONGLONG clusters) {
    std::string bitmap = RunTool({"ntfscat", image, "$Bitmap"});
    LONGLONG free = 0;
    for (LONGLONG i = 0; i < clusters && (size_t)(i / 8) < bitmap.size(); ++i) {
        free += ((UCHAR)bitmap[i / 8] >> (i % 8)) & 1 ? 0 : 1;
    }
    return free;
}

inline std::vector<UCHAR> Pattern(size_t length, UCHAR seed) {
    std::vector<UCHAR> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = (UCHAR)(seed + i * 7 + (i >> 9));
    return data;
}

// A machine with NTFS volumes, booted without drivers.
class NtfsMachineTest : public DruvelTest {
protected:
    void SetUp() override {
        DruvelTest::SetUp();
        stateDir_ = HostMakeTempDirectory("druvel-ntfs");
    }
    void TearDown() override {
        if (machine_) machine_->Shutdown();
        machine_.reset();
        HostRemoveTree(stateDir_);
        DruvelTest::TearDown();
    }

    // Creates the machine with these volumes (default: one of 32 MiB with 4 KiB clusters) and boots it.
    void BootNtfs(std::vector<VolumeConfig> volumes = {NtfsVolumeConfig(1, 32ull << 20)}) {
        MachineConfig config;
        config.Volumes = std::move(volumes);
        machine_ = Machine::Create(stateDir_, config);
        ASSERT_NE(machine_, nullptr);
        BootAgain();
    }
    // Boots the machine again; every volume's file system must mount.
    void BootAgain() {
        ASSERT_EQ(machine_->Boot(), STATUS_SUCCESS);
        for (size_t i = 0; i < machine_->VolumeCount(); ++i) {
            ASSERT_EQ(machine_->MountError(i), "") << "volume " << i;
        }
    }

    std::string stateDir_;
    std::unique_ptr<Machine> machine_;
};
