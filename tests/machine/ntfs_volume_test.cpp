// NTFS in the machine's life: formatting, files across a clean reboot and (once written) a crash,
// failures of the volume below reaching the caller of the file operation, volumes side by side.
#include <thread>

#include "tests/support/ntfs_machine.h"

TEST_F(NtfsMachineTest, Format_ClusterSizes_OutsideTheRangeRefused) {
    struct {
        ULONG SectorSize;
        ULONG ClusterSize;
    } refused[] = {{512, 256}, {512, 3072}, {512, 128 * 1024}, {4096, 2048}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.ClusterSize);
        VolumeConfig volume = NtfsVolumeConfig(1, 16ull << 20, c.ClusterSize);
        volume.SectorSize = c.SectorSize;
        std::string error;
        EXPECT_FALSE(NtfsFormat(stateDir_ + "/refused.img", volume, &error));
        EXPECT_NE(error.find("cluster size"), std::string::npos) << error;
    }
}

TEST_F(NtfsMachineTest, CleanReboot_FilesReadBackInTheNextRun) {
    // A volume of 4 KiB sectors and 64 KiB clusters beside one of 512-byte sectors.
    VolumeConfig large = NtfsVolumeConfig(2, 32ull << 20, 65536);
    large.SectorSize = 4096;
    BootNtfs({NtfsVolumeConfig(1, 32ull << 20, 4096), large});
    WriteNewFile(PathOn(u"one.bin"), Pattern(123457, 1));
    WriteNewFile(PathOn(u"two.bin", 2), Pattern(5000, 2));
    machine_->Shutdown();
    // The next run: a machine opened afresh from the state directory.
    machine_ = Machine::Open(stateDir_);
    ASSERT_NE(machine_, nullptr);
    BootAgain();
    ExpectFileContent(PathOn(u"one.bin"), Pattern(123457, 1));
    ExpectFileContent(PathOn(u"two.bin", 2), Pattern(5000, 2));
}

TEST_F(NtfsMachineTest, Crash_NextBootMountsAndCompletedFilesReadBack) {
    BootNtfs({NtfsVolumeConfig(1, 32ull << 20, 4096)});
    WriteNewFile(PathOn(u"before.bin"), Pattern(300000, 7));
    HANDLE open;
    ASSERT_EQ(Create(PathOn(u"open.bin"), GENERIC_WRITE, 0, FILE_CREATE, &open), STATUS_SUCCESS);
    ASSERT_EQ(Write(open, Pattern(9000, 8)), STATUS_SUCCESS);
    machine_->Crash();  // with open.bin still open
    VerifierDiscardHandles();
    machine_ = Machine::Open(stateDir_);
    ASSERT_NE(machine_, nullptr);
    BootAgain();
    ExpectFileContent(PathOn(u"before.bin"), Pattern(300000, 7));
    ExpectFileContent(PathOn(u"open.bin"), Pattern(9000, 8));
    // The volume takes new files again.
    WriteNewFile(PathOn(u"after.bin"), Pattern(5000, 9));
}

TEST_F(NtfsMachineTest, LowerDeviceWriteFailures_ReachTheCallerAsErrors) {
    BootNtfs({NtfsVolumeConfig(1, 32ull << 20, 4096)});
    Volume& volume = machine_->VolumeAt(0);
    // Every write the file system sends in turn fails once: the file operation that sent it fails.
    for (uint64_t n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        std::u16string name = u"file-" + HostWiden(std::to_string(n));
        HANDLE handle;
        ASSERT_EQ(Create(PathOn(name), GENERIC_WRITE, 0, FILE_CREATE, &handle), STATUS_SUCCESS);
        uint64_t writesBefore = volume.RequestCount(VolumeRequestKind::Write);
        volume.FailNth(VolumeRequestKind::Write, n, STATUS_IO_DEVICE_ERROR);
        NTSTATUS status = Write(handle, Pattern(64 * 1024, (UCHAR)n), 0);
        uint64_t writesSent = volume.RequestCount(VolumeRequestKind::Write) - writesBefore;
        volume.ClearFaults();
        if (writesSent >= n) {
            EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR) << writesSent << " writes sent";
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        ZwClose(handle);
    }
    // A volume that refuses every write fails creates and writes alike.
    volume.FailFromNth(VolumeRequestKind::Write, 1, STATUS_DEVICE_NOT_READY);
    HANDLE handle;
    EXPECT_EQ(Create(PathOn(u"refused.bin"), GENERIC_WRITE, 0, FILE_CREATE, &handle), STATUS_DEVICE_NOT_READY);
    volume.ClearFaults();
}

TEST_F(NtfsMachineTest, Concurrency_TwoVolumesAndUserMode_FilesIntact) {
    BootNtfs({NtfsVolumeConfig(1, 32ull << 20, 4096), NtfsVolumeConfig(2, 32ull << 20, 4096)});
    auto writer = [](ULONG volume, int first) {
        for (int i = first; i < first + 6; ++i) {
            std::u16string name = u"w-" + HostWiden(std::to_string(i));
            WriteNewFile(PathOn(name, volume), Pattern(20000 + i * 1000, (UCHAR)i));
        }
    };
    std::thread a(writer, 1, 0), b(writer, 2, 0), c(writer, 1, 100);
    UserFileOpen how;
    how.Access = GENERIC_READ | GENERIC_WRITE;
    how.Disposition = FILE_CREATE;
    UserFileHandle user;
    ASSERT_EQ(machine_->Files().Open(PathOn(u"user.bin", 2), how, &user), STATUS_SUCCESS);
    for (ULONG i = 0; i < 20; ++i) {
        ASSERT_EQ(machine_->Files().Write(user, i * 4096, Pattern(4096, (UCHAR)i).data(), 4096), STATUS_SUCCESS);
    }
    a.join();
    b.join();
    c.join();
    std::vector<UCHAR> block(4096);
    ULONG got = 0;
    ASSERT_EQ(machine_->Files().Read(user, 19 * 4096, block.data(), 4096, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 4096u);
    EXPECT_EQ(block, Pattern(4096, 19));
    EXPECT_EQ(machine_->Files().Close(user), STATUS_SUCCESS);
    for (auto [volume, index] : {std::pair{1u, 3}, {2u, 5}, {1u, 104}}) {
        ExpectFileContent(PathOn(u"w-" + HostWiden(std::to_string(index)), volume),
                          Pattern(20000 + index * 1000, (UCHAR)index));
    }
}
