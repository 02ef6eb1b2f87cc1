// Files out of backups: a program on the machine writes, grows, overwrites and deletes files on
// NTFS between backups; every backup is then listed and copied out with libntfs-3g reading the
// backup's blocks, and each file equals the file on the shadow copy its backup was taken from
// (read by ntfscat from a copy of that shadow copy), a file deleted later included.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "agent/backup.h"
#include "agent/backup_image.h"
#include "agent/ntfs_backup.h"
#include "tests/support/driver_machine.h"
#include "tests/support/ntfs_machine.h"
#include "tests/support/shadow_saving_host.h"

namespace {

class BackupFilesTest : public DriverMachineTest {
protected:
    void SetUp() override {
        DriverMachineTest::SetUp();
        BootWith({NtfsVolumeConfig(1, 32ull << 20)});
        ASSERT_EQ(machine_->MountError(0), "");
        host_ = std::make_unique<ShadowSavingHost>(
            *machine_, [this](size_t n) { return stateDir_ + "/backup-source-" + std::to_string(n) + ".img"; });
        repository_ = std::make_unique<agent::Repository>(stateDir_ + "/repo");
        MakeFolder(u"work");
        MakeFolder(u"work\\sub");
    }
    void TearDown() override {
        repository_.reset();
        DriverMachineTest::TearDown();
    }

    std::u16string On(const std::u16string& path) { return machine_->VolumeAt(0).Config().DeviceName() + u"\\" + path; }
    void MakeFolder(const std::u16string& path) {
        UserFileOpen how;
        how.Disposition = FILE_OPEN_IF;
        how.CreateOptions = FILE_DIRECTORY_FILE;
        UserFileHandle handle = 0;
        ASSERT_EQ(machine_->Files().Open(On(path), how, &handle), STATUS_SUCCESS);
        ASSERT_EQ(machine_->Files().Close(handle), STATUS_SUCCESS);
    }
    // Writes `length` random bytes at offset of the file (created when missing).
    void WriteFile(const std::u16string& path, uint64_t offset, size_t length) {
        UserFileOpen how;
        how.Access = GENERIC_WRITE;
        how.ShareAccess = 0;
        how.Disposition = FILE_OPEN_IF;
        UserFileHandle handle = 0;
        ASSERT_EQ(machine_->Files().Open(On(path), how, &handle), STATUS_SUCCESS) << HostNarrow(path);
        std::vector<UCHAR> data(length);
        for (UCHAR& byte : data) byte = (UCHAR)random_();
        EXPECT_EQ(machine_->Files().Write(handle, offset, data.data(), (ULONG)data.size()), STATUS_SUCCESS);
        EXPECT_EQ(machine_->Files().Close(handle), STATUS_SUCCESS);
    }
    void Backup() {
        agent::RunBackup(Agent(), *host_, *repository_, VolumeName(0), agent::BackupOptions{});
    }

    std::unique_ptr<ShadowSavingHost> host_;
    std::unique_ptr<agent::Repository> repository_;
    std::mt19937_64 random_{27};
};

std::string Contents(const std::string& path) {
    std::string contents;
    EXPECT_TRUE(HostReadFile(path, &contents)) << path;
    return contents;
}

TEST_F(BackupFilesTest, ListAndExtract_EveryBackup_FilesEqualTheirShadowCopies) {
    // Backup 1: files in a folder and a subfolder; backup 2: grown, overwritten, a new one;
    // backup 3: one deleted, one rewritten smaller.
    WriteFile(u"work\\a.txt", 0, 3000);
    WriteFile(u"work\\b.bin", 0, 300 * 1024);
    WriteFile(u"work\\gone.txt", 0, 9000);
    WriteFile(u"work\\sub\\c.bin", 0, 70 * 1024);
    WriteFile(u"work\\empty", 0, 0);
    Backup();
    WriteFile(u"work\\a.txt", 3000, 50 * 1024);
    WriteFile(u"work\\b.bin", 100 * 1024, 20 * 1024);
    WriteFile(u"work\\sub\\d.bin", 0, 5000);
    Backup();
    ASSERT_EQ(machine_->Files().Delete(On(u"work\\gone.txt")), STATUS_SUCCESS);
    WriteFile(u"work\\sub\\c.bin", 0, 1000);
    Backup();

    const std::map<uint64_t, std::vector<std::string>> files = {
        {1, {"a.txt", "b.bin", "empty", "gone.txt", "sub/c.bin"}},
        {2, {"a.txt", "b.bin", "empty", "gone.txt", "sub/c.bin", "sub/d.bin"}},
        {3, {"a.txt", "b.bin", "empty", "sub/c.bin", "sub/d.bin"}},
    };
    for (const auto& [number, expected] : files) {
        SCOPED_TRACE("backup " + std::to_string(number));
        const std::string shadow = host_->Saved[number - 1];
        std::unique_ptr<agent::BackupImage> image = agent::OpenBackupImage(*repository_, number);
        agent::NtfsBackupVolume volume(*image, "backup " + std::to_string(number));

        // The listing: the names and sizes the shadow copy holds.
        std::vector<std::string> names;
        for (const agent::NtfsEntry& entry : volume.List("/work")) {
            names.push_back(entry.Name);
            if (!entry.Directory) {
                EXPECT_EQ(entry.Size, RunTool({"ntfscat", shadow, "/work/" + entry.Name}).size()) << entry.Name;
            }
        }
        std::vector<std::string> top;
        for (const std::string& file : expected) {
            const std::string first = file.substr(0, file.find('/'));
            if (top.empty() || top.back() != first) top.push_back(first);
        }
        std::sort(top.begin(), top.end());
        EXPECT_EQ(names, top);

        // The copy: every file, byte for byte, with its modification time; nothing else.
        const std::string to = stateDir_ + "/out-" + std::to_string(number);
        ASSERT_TRUE(HostMakeDirectories(to));
        agent::ExtractReport report;
        volume.Extract("\\work", to, &report);
        EXPECT_TRUE(report.NotCopied.empty());
        EXPECT_EQ(report.Files, expected.size());
        EXPECT_EQ(report.Folders, 2u);
        uint64_t bytes = 0;
        for (const std::string& file : expected) {
            SCOPED_TRACE(file);
            const std::string copied = Contents(to + "/work/" + file);
            EXPECT_TRUE(copied == RunTool({"ntfscat", shadow, "/work/" + file})) << "differs from the shadow copy";
            bytes += copied.size();
            struct stat status {};
            ASSERT_EQ(stat((to + "/work/" + file).c_str(), &status), 0);
            EXPECT_EQ((int64_t)status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec,
                      volume.Stat("/work/" + file).Times.Modified);
        }
        EXPECT_EQ(report.Bytes, bytes);
        size_t onHost = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(to)) onHost += entry.is_regular_file();
        EXPECT_EQ(onHost, expected.size());
    }
}

// Names a Linux host cannot hold are reported and left out; an existing file is left; a link in
// the destination is never followed out of it.
TEST_F(BackupFilesTest, Extract_HostCannotHoldOrWouldLeaveTheFolder_ReportedOrRefused) {
    const std::u16string longName(100, u'\u6587');   // 100 characters, 300 bytes in UTF-8
    const std::u16string surrogate = u"half-\xD800-pair";  // not valid UTF-16
    WriteFile(u"work\\" + longName, 0, 100);
    WriteFile(u"work\\" + surrogate, 0, 100);
    WriteFile(u"work\\kept.txt", 0, 100);
    WriteFile(u"work\\sub\\inner.txt", 0, 100);
    Backup();
    std::unique_ptr<agent::BackupImage> image = agent::OpenBackupImage(*repository_, 1);
    agent::NtfsBackupVolume volume(*image, "backup 1");

    const std::string to = stateDir_ + "/out";
    ASSERT_TRUE(HostMakeDirectories(to + "/work"));
    ASSERT_TRUE(HostWriteFileAtomically(to + "/work/kept.txt", "mine"));
    agent::ExtractReport report;
    volume.Extract("/work", to, &report);
    std::map<std::string, std::string> notCopied;
    for (const auto& item : report.NotCopied) notCopied[item.Path] = item.Why;
    ASSERT_EQ(notCopied.size(), 3u);
    EXPECT_NE(notCopied["/work/" + HostNarrow(longName)].find("300 bytes"), std::string::npos);
    EXPECT_NE(notCopied["/work/half-\\uD800-pair"].find("surrogate"), std::string::npos);
    EXPECT_NE(notCopied["/work/kept.txt"].find("exists"), std::string::npos);
    EXPECT_EQ(Contents(to + "/work/kept.txt"), "mine");
    EXPECT_EQ(report.Files, 1u);  // sub/inner.txt
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(to + "/work"), {}), 2);

    // A destination folder that is a link to elsewhere is refused, and nothing lands there.
    const std::string elsewhere = stateDir_ + "/elsewhere";
    ASSERT_TRUE(HostMakeDirectories(elsewhere));
    ASSERT_TRUE(HostMakeDirectories(stateDir_ + "/linked"));
    ASSERT_EQ(symlink(elsewhere.c_str(), (stateDir_ + "/linked/work").c_str()), 0);
    EXPECT_THROW(volume.Extract("/work/sub", stateDir_ + "/linked", &report), agent::AgentError);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    for (const char* path : {"/work/../..", "work/./sub"}) {
        EXPECT_THROW(volume.Extract(path, to, &report), agent::AgentError) << path;
    }
    EXPECT_THROW(volume.List("/work/missing"), agent::AgentError);
}

}  // namespace
