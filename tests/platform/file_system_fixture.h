// Fixture of the file-system tests: a machine in a fresh state directory whose volumes carry NTFS,
// booted (with the driver when asked), and helpers that call the kernel's file operations.
#pragma once

#include <string>
#include <vector>

#include "platform/zw_file.h"
#include "tests/support/driver_machine.h"

// Boots a machine with NTFS volumes and wraps the kernel's file calls so that a test passes paths
// and byte vectors instead of object attributes and status blocks. BootNtfs has to run first: it
// creates machine_, which BootAgain then starts, and starts again for tests that reboot. After
// that a test usually builds a path with PathOn, opens it with Create and passes the handle to
// Write, Read or Extents. The wrappers hold no state and return the kernel's status, so tests can
// expect failures as well; closing a handle from Create is left to the test.
class FileSystemTest : public DriverMachineTest {
protected:
    // Boots a machine with NTFS volumes (default: one of 32 MiB with 4 KiB clusters), without
    // drivers unless withDriver.
    void BootNtfs(std::vector<VolumeConfig> volumes = {NtfsVolumeConfig(1, 32ull << 20)}, bool withDriver = false) {
        MachineConfig config;
        config.Volumes = std::move(volumes);
        machine_ = Machine::Create(stateDir_, config);
        ASSERT_NE(machine_, nullptr);
        // An ASSERT that fails in here or in BootAgain ends only that helper; the calling test
        // carries on unless it checks for a fatal failure.
        BootAgain(withDriver);
    }
    void BootAgain(bool withDriver = false) {
        if (withDriver) {
            ASSERT_EQ(machine_->Boot({DruvelDriverImage()}), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(machine_->Boot(), STATUS_SUCCESS);
        }
        // A boot can succeed although a volume did not mount, so each volume's mount error is
        // checked separately.
        for (size_t i = 0; i < machine_->VolumeCount(); ++i) {
            ASSERT_EQ(machine_->MountError(i), "") << "volume " << i;
        }
    }

    // "\Device\HarddiskVolumeN\name" of volume 1 (or the volume itself for an empty name).
    static std::u16string PathOn(const std::u16string& name, ULONG volume = 1) {
        // The name comes from the default configuration for that number, not from machine_.
        // Numbers start at 1, while the machine's volume indexes start at 0.
        std::u16string device = DefaultVolumeConfig(volume).DeviceName();
        return name.empty() ? device : device + u"\\" + name;
    }

    // ZwCreateFile with the common arguments; *information gets IoStatusBlock.Information.
    static NTSTATUS Create(const std::u16string& path, ACCESS_MASK access, ULONG share, ULONG disposition,
                           HANDLE* handle, ULONG_PTR* information = nullptr, ULONG attributes = FILE_ATTRIBUTE_NORMAL,
                           ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, ULONG objectFlags = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE) {
        // UNICODE_STRING wants a writable buffer and lengths in bytes without a terminator: a path
        // of 30 characters gives 60. The copy must live until the call returns.
        std::u16string copy = path;
        UNICODE_STRING name = {(USHORT)(copy.size() * 2), (USHORT)(copy.size() * 2), copy.data()};
        OBJECT_ATTRIBUTES objectAttributes;
        InitializeObjectAttributes(&objectAttributes, &name, objectFlags, nullptr, nullptr);
        IO_STATUS_BLOCK io = {};
        // The default option makes the handle synchronous: it keeps a current position, and the
        // call is finished before io goes out of scope. Windows wants SYNCHRONIZE in the access
        // for this, which GENERIC_READ and GENERIC_WRITE include.
        NTSTATUS status = ZwCreateFile(handle, access, &objectAttributes, &io, nullptr, attributes, share, disposition,
                                       options, nullptr, 0);
        // Set on failure too; io starts zeroed, so it is 0 unless the call stored something.
        if (information) *information = io.Information;
        return status;
    }
    static NTSTATUS Delete(const std::u16string& path) {
        std::u16string copy = path;
        UNICODE_STRING name = {(USHORT)(copy.size() * 2), (USHORT)(copy.size() * 2), copy.data()};
        OBJECT_ATTRIBUTES objectAttributes;
        InitializeObjectAttributes(&objectAttributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        return ZwDeleteFile(&objectAttributes);
    }
    // Writes (offset < 0: at the current position) and checks the count.
    static NTSTATUS Write(HANDLE handle, const std::vector<UCHAR>& data, LONGLONG offset = -1) {
        IO_STATUS_BLOCK io = {};
        LARGE_INTEGER at;
        at.QuadPart = offset;
        // A negative offset becomes a null pointer and never reaches the kernel as a number, since
        // -1 there means append to the end of the file.
        NTSTATUS status = ZwWriteFile(handle, nullptr, nullptr, nullptr, &io, const_cast<UCHAR*>(data.data()),
                                      (ULONG)data.size(), offset < 0 ? nullptr : &at, nullptr);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(io.Information, data.size());
        }
        return status;
    }
    static NTSTATUS Read(HANDLE handle, std::vector<UCHAR>* data, ULONG length, LONGLONG offset = -1) {
        IO_STATUS_BLOCK io = {};
        LARGE_INTEGER at;
        at.QuadPart = offset;
        data->assign(length, 0);
        NTSTATUS status = ZwReadFile(handle, nullptr, nullptr, nullptr, &io, data->data(), length,
                                     offset < 0 ? nullptr : &at, nullptr);
        // Shrinks to what was really read: asking for 4096 bytes with 100 left gives 100. A failed
        // read, such as one at the end of the file, gives an empty vector.
        data->resize(NT_SUCCESS(status) ? io.Information : 0);
        return status;
    }
    // Creates (or overwrites) a file with this content through the kernel's operations.
    static void WriteNewFile(const std::u16string& path, const std::vector<UCHAR>& data,
                             ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
        HANDLE handle;
        // Opened without sharing, so this fails while another handle to the file is open.
        ASSERT_EQ(Create(path, GENERIC_WRITE, 0, FILE_OVERWRITE_IF, &handle, nullptr, attributes), STATUS_SUCCESS);
        EXPECT_EQ(Write(handle, data), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    // The extents FSCTL_GET_RETRIEVAL_POINTERS reports from VCN 0 (ASSERTs success).
    static std::vector<FileExtent> Extents(HANDLE handle) {
        // A 16-byte header and room for 4096 extents of 16 bytes each. A file with more returns
        // STATUS_BUFFER_OVERFLOW, which NT_SUCCESS rejects, so the test fails and the list is
        // empty.
        std::vector<UCHAR> buffer(16 + 16 * 4096);
        STARTING_VCN_INPUT_BUFFER start = {};
        IO_STATUS_BLOCK io = {};
        NTSTATUS status = ZwFsControlFile(handle, nullptr, nullptr, nullptr, &io, FSCTL_GET_RETRIEVAL_POINTERS, &start,
                                          sizeof(start), buffer.data(), (ULONG)buffer.size());
        EXPECT_EQ(status, STATUS_SUCCESS);
        std::vector<FileExtent> extents;
        auto* pointers = reinterpret_cast<PRETRIEVAL_POINTERS_BUFFER>(buffer.data());
        for (ULONG i = 0; NT_SUCCESS(status) && i < pointers->ExtentCount; ++i) {
            // An extent starts where the one before it ended: after NextVcn 8, an entry with
            // NextVcn 20 covers clusters 8 to 19.
            extents.push_back(FileExtent{pointers->Extents[i].NextVcn.QuadPart, pointers->Extents[i].Lcn.QuadPart});
        }
        return extents;
    }

    static std::vector<UCHAR> Pattern(size_t length, UCHAR seed) {
        std::vector<UCHAR> data(length);
        // i * 7 alone repeats every 256 bytes and would make all sectors equal; i >> 9 adds one
        // per 512 bytes, so with seed 0 byte 0 is 0 and byte 512 is 1. Misplaced sectors therefore
        // show up, until the pattern repeats after 128 KiB.
        for (size_t i = 0; i < length; ++i) data[i] = (UCHAR)(seed + i * 7 + (i >> 9));
        return data;
    }
};
