// The backup agent on an in-process machine: chains of full and incremental backups with a
// workload between them, restores compared byte for byte with the shadow copies the backups came
// from, the reasons for full backups, verification of damaged repositories, and interrupted
// backups.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <random>
#include <set>

#include "agent/backup.h"
#include "agent/restore.h"
#include "agent/verify.h"
#include "platform/verifier.h"
#include "tests/support/driver_machine.h"
#include "tests/support/repository_files.h"
#include "tracking/tracking_context.h"

namespace {

constexpr uint32_t kBlockSize = 4096;

// The machine's volume host, with what a snapshot provider does: it writes on each shadow copy
// before the agent reads it. Keeps each shadow copy's contents as the backup saw them.
class RecordingHost : public agent::VolumeHost {
public:
    explicit RecordingHost(Machine& machine) : machine_(machine), inner_(machine) {}
    uint64_t VolumeSize(const std::u16string& volumeName) override { return inner_.VolumeSize(volumeName); }
    agent::ShadowCopy CreateShadowCopy(const std::u16string& volumeName) override {
        agent::ShadowCopy shadow = inner_.CreateShadowCopy(volumeName);
        if (shadowBlock) {
            std::vector<UCHAR> data(kBlockSize, (UCHAR)(0xA0 + images.size()));
            if (loseShadowLog) FaultPoolFailSize(sizeof(SNAPSHOT_WRITE_RECORD));
            EXPECT_EQ(machine_.StackOf(shadow.DeviceName)->Write(*shadowBlock * kBlockSize, data.data(), kBlockSize),
                      STATUS_SUCCESS);
            FaultInjectReset();
        }
        return shadow;
    }
    void DeleteShadowCopy(const std::u16string& deviceName) override {
        agent::MachineDeviceReader reader(machine_, deviceName, machine_.VolumeAt(0).Config().SizeBytes);
        std::vector<char> image(reader.Size());
        reader.Read(0, image.data(), image.size());
        images.push_back(std::move(image));
        inner_.DeleteShadowCopy(deviceName);
    }

    std::optional<uint64_t> shadowBlock;  // the block the snapshot provider writes, if any
    bool loseShadowLog = false;           // the driver cannot log that write
    std::vector<std::vector<char>> images;

private:
    Machine& machine_;
    agent::MachineVolumeHost inner_;
};

std::vector<char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<uint64_t> CopiedBlocks(const std::string& repoDir, const agent::Manifest& manifest) {
    return RecordedBlocks(agent::Repository(repoDir), manifest.Number);
}

class BackupChainTest : public DriverMachineTest {
protected:
    void SetUp() override {
        DriverMachineTest::SetUp();
        repoDir_ = stateDir_ + "/repo";
        BootWith({DefaultVolumeConfig(1, 4ull << 20)});
        host_ = std::make_unique<RecordingHost>(*machine_);
    }

    agent::Manifest Backup(const std::string& repoDir, uint32_t blockSize = kBlockSize) {
        agent::Repository repository(repoDir);
        agent::BackupOptions options;
        options.BlockSize = blockSize;
        return agent::RunBackup(Agent(), *host_, repository, VolumeName(0), options);
    }
    agent::Manifest Backup() { return Backup(repoDir_); }

    // Writes `count` random blocks of the volume (some of them in runs of two), returns them.
    std::set<uint64_t> Workload(int count) {
        const uint64_t blocks = machine_->VolumeAt(0).Config().SizeBytes / kBlockSize;
        std::set<uint64_t> written;
        std::vector<UCHAR> data(2 * kBlockSize);
        for (int i = 0; i < count; ++i) {
            uint64_t block = random_() % (blocks - 1);
            uint64_t length = (i % 3 == 0) ? 2 : 1;
            for (UCHAR& byte : data) byte = (UCHAR)random_();
            EXPECT_EQ(Stack(0).Write(block * kBlockSize, data.data(), (ULONG)(length * kBlockSize)), STATUS_SUCCESS);
            for (uint64_t k = 0; k < length; ++k) written.insert(block + k);
        }
        return written;
    }

    std::string repoDir_;
    std::unique_ptr<RecordingHost> host_;
    std::mt19937_64 random_{12};
};

TEST_F(BackupChainTest, Chain_WorkloadBetweenBackups_EachRestoreEqualsItsShadowCopy) {
    Workload(200);
    std::vector<agent::Manifest> manifests;
    std::optional<uint64_t> previousShadowBlock;
    for (int cycle = 1; cycle <= 4; ++cycle) {
        SCOPED_TRACE(cycle);
        std::set<uint64_t> written = cycle > 1 ? Workload(40) : std::set<uint64_t>{};
        host_->shadowBlock = 100 + cycle;
        manifests.push_back(Backup());
        const agent::Manifest& manifest = manifests.back();
        EXPECT_EQ(manifest.Number, (uint64_t)cycle);
        if (cycle == 1) {
            EXPECT_TRUE(manifest.Full);
            EXPECT_NE(manifest.FullReason.find("first snapshot"), std::string::npos) << manifest.FullReason;
            EXPECT_EQ(manifest.BlocksCopied, manifest.VolumeBlocks());
        } else {
            // Exactly the blocks the driver's bitmap holds: the workload's, this shadow copy's
            // write and the previous one's, which the full or previous backup took from its
            // shadow copy and not from the volume.
            EXPECT_FALSE(manifest.Full) << manifest.FullReason;
            EXPECT_EQ(manifest.Parent, std::optional<uint64_t>(cycle - 1));
            std::set<uint64_t> expected = written;
            expected.insert(*host_->shadowBlock);
            expected.insert(*previousShadowBlock);
            EXPECT_EQ(CopiedBlocks(repoDir_, manifest), expected);
        }
        previousShadowBlock = host_->shadowBlock;
    }
    agent::Repository repository(repoDir_);
    EXPECT_TRUE(agent::VerifyRepository(repository).empty());
    for (const agent::Manifest& manifest : manifests) {
        SCOPED_TRACE(manifest.Number);
        const std::string restored = stateDir_ + "/restored.img";
        agent::RestoreBackup(repository, manifest.Number, restored, {.Force = true, .OnProgress = nullptr});
        EXPECT_TRUE(ReadFile(restored) == host_->images[manifest.Number - 1]) << "restore differs from its shadow copy";
    }
}

// Each case brings the driver's history out of step with the repository before the second backup.
TEST_F(BackupChainTest, FullBackup_HistoryUnusable_SaysWhy) {
    struct Case {
        const char* Name;
        std::function<void()> Between;
        uint32_t BlockSize;
        const char* Reason;
        int FullAfter;  // further backups that must be full
    };
    const Case cases[] = {
        {"reset", [this] { ASSERT_TRUE(Agent().Reset(VolumeName(0)).Ok()); }, kBlockSize,
         "idle volume", 0},
        {"backup into another repository", [this] { Backup(stateDir_ + "/other"); }, kBlockSize,
         "mismatch", 0},
        {"block size changed", [] {}, 2 * kBlockSize, "mismatch", 0},
        {"shadow-copy write not logged", [this] { host_->loseShadowLog = true; }, kBlockSize,
         "TRACK_STATUS_SNAPSHOT_WRITES_LOST", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(repoDir_);
        std::filesystem::remove_all(stateDir_ + "/other");
        host_->loseShadowLog = false;
        host_->shadowBlock = 7;
        Backup();
        c.Between();
        Workload(5);
        agent::Manifest second = Backup(repoDir_, c.BlockSize);
        EXPECT_TRUE(second.Full);
        EXPECT_NE(second.FullReason.find(c.Reason), std::string::npos) << second.FullReason;
        EXPECT_EQ(second.BlocksCopied, second.VolumeBlocks());
        // The full backup holds the unlogged write of its own shadow copy, which the volume does
        // not: the driver cannot tell that block, so the next backup is full again.
        host_->loseShadowLog = false;
        for (int i = 0; i < c.FullAfter; ++i) {
            agent::Manifest again = Backup(repoDir_, c.BlockSize);
            EXPECT_TRUE(again.Full);
            EXPECT_NE(again.FullReason.find(c.Reason), std::string::npos) << again.FullReason;
        }
        // Then the chain goes on incrementally.
        Workload(5);
        EXPECT_FALSE(Backup(repoDir_, c.BlockSize).Full);
    }
}

TEST_F(BackupChainTest, Verify_FlippedByteAndMissingPack_NamedWithBackupAndBlock) {
    Backup();
    std::set<uint64_t> written = Workload(10);
    Backup();
    agent::Repository repository(repoDir_);
    // A flipped byte in the stored bytes of one block of backup 2.
    const uint64_t flipped = *written.begin();
    const StoredBytes stored = LocateBlock(repository, 2, flipped);
    ASSERT_FALSE(stored.Pack.empty());
    FlipByte(stored.Pack, stored.Offset + stored.Length / 2);

    std::vector<agent::VerifyProblem> problems = agent::VerifyRepository(repository);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].Backup, 2u);
    EXPECT_EQ(problems[0].Block, std::optional<uint64_t>(flipped));
    EXPECT_NE(problems[0].Describe().find("backup 2 block " + std::to_string(flipped)), std::string::npos)
        << problems[0].Describe();
    EXPECT_TRUE(agent::VerifyRepository(repository, 1).empty()) << "backup 1 does not depend on backup 2";
    EXPECT_EQ(agent::VerifyRepository(repository, 2).size(), 1u);
    EXPECT_THROW(agent::RestoreBackup(repository, 2, stateDir_ + "/restored.img"), agent::AgentError);
    EXPECT_FALSE(std::filesystem::exists(stateDir_ + "/restored.img"));

    // Backup 2's pack gone: every block it held is named.
    std::filesystem::remove(stored.Pack);
    problems = agent::VerifyRepository(repository, 2);
    ASSERT_FALSE(problems.empty());
    bool named = false;
    for (const agent::VerifyProblem& problem : problems) {
        EXPECT_EQ(problem.Backup, 2u);
        named = named || problem.What.find("missing") != std::string::npos;
    }
    EXPECT_TRUE(named);

    // A manifest whose parent is gone breaks its chain.
    std::filesystem::remove(repository.ManifestPath(1));
    problems = agent::VerifyRepository(repository, 2);
    ASSERT_FALSE(problems.empty());
    EXPECT_FALSE(problems[0].Block);
    EXPECT_NE(problems[0].Describe().find("backup 1"), std::string::npos) << problems[0].Describe();
}

// A chain the repository cannot vouch for is not built on: the next backup is full and says why.
TEST_F(BackupChainTest, BrokenChainOrDamagedLatest_NextBackupFullSaysWhy) {
    struct Case {
        const char* Name;
        std::function<void(const agent::Repository&)> Damage;
        const char* Reason;
    };
    const Case cases[] = {
        {"middle manifest deleted", [](const agent::Repository& r) { std::filesystem::remove(r.ManifestPath(2)); },
         "broken chain: backup 3 is built on backup 2, which cannot be read"},
        {"latest manifest damaged", [](const agent::Repository& r) { FlipByte(r.ManifestPath(3), 20); },
         "broken chain: backup 3: manifest is damaged"},
        {"middle index damaged", [](const agent::Repository& r) { FlipByte(r.IndexPath(2), 45); },
         "broken chain: backup 2: index"},
        {"a block backup 2 stored damaged, found by verify",
         [](const agent::Repository& r) {
             for (uint64_t block : RecordedBlocks(r, 2)) {
                 const StoredBytes stored = LocateBlock(r, 2, block);
                 if (stored.Pack.empty()) continue;
                 FlipByte(stored.Pack, stored.Offset);
                 break;
             }
             ASSERT_FALSE(agent::VerifyRepository(r).empty());
         },
         "broken chain: verify found stored blocks of backup 2 damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(repoDir_);
        for (int i = 0; i < 3; ++i) {
            Workload(5);
            Backup();
        }
        agent::Repository repository(repoDir_);
        c.Damage(repository);
        Workload(5);
        const agent::Manifest next = Backup();
        EXPECT_EQ(next.Number, 4u);
        EXPECT_TRUE(next.Full);
        EXPECT_NE(next.FullReason.find(c.Reason), std::string::npos) << next.FullReason;
        EXPECT_EQ(next.BlocksCopied, next.VolumeBlocks());
        // The chain goes on from the new full backup.
        Workload(5);
        const agent::Manifest after = Backup();
        EXPECT_FALSE(after.Full) << after.FullReason;
        EXPECT_EQ(after.Parent, std::optional<uint64_t>(4));
        agent::RestoreBackup(repository, 5, stateDir_ + "/restored.img", {.Force = true, .OnProgress = nullptr});
        EXPECT_TRUE(ReadFile(stateDir_ + "/restored.img") == host_->images.back());
    }
    // A full backup on request.
    agent::Repository repository(repoDir_);
    agent::BackupOptions options;
    options.Full = true;
    const agent::Manifest forced = agent::RunBackup(Agent(), *host_, repository, VolumeName(0), options);
    EXPECT_TRUE(forced.Full);
    EXPECT_EQ(forced.FullReason, "requested (--full)");
    EXPECT_EQ(forced.StoredBytes, 0u) << "every block is in the repository already";
}

// Another volume that shares the GUID (another machine's, or one of another size) gets a chain of
// its own, never an incremental on this volume's backups.
TEST_F(BackupChainTest, SameGuidOtherVolume_KeptApart) {
    class OtherIdentity : public agent::VolumeHost {
    public:
        explicit OtherIdentity(agent::VolumeHost& inner) : inner_(inner) {}
        uint64_t VolumeSize(const std::u16string& name) override { return inner_.VolumeSize(name); }
        agent::ShadowCopy CreateShadowCopy(const std::u16string& name) override { return inner_.CreateShadowCopy(name); }
        void DeleteShadowCopy(const std::u16string& name) override { inner_.DeleteShadowCopy(name); }
        agent::VolumeIdentity Identify(const std::u16string&) override { return {"other-machine", "", "beef", 0}; }

    private:
        agent::VolumeHost& inner_;
    };
    Backup();
    Workload(5);
    agent::Repository repository(repoDir_);
    OtherIdentity other(*host_);
    const agent::Manifest theirs = agent::RunBackup(Agent(), other, repository, VolumeName(0), agent::BackupOptions{});
    EXPECT_TRUE(theirs.Full);
    EXPECT_NE(theirs.FullReason.find("of another volume"), std::string::npos) << theirs.FullReason;
    EXPECT_EQ(theirs.MachineId, "other-machine");
    // This volume's chain goes on from its own backup 1, not from the other volume's backup 2.
    Workload(5);
    const agent::Manifest ours = Backup();
    EXPECT_TRUE(ours.Full) << "the driver's history counts from the other volume's snapshot";
    Workload(5);
    const agent::Manifest again = Backup();
    EXPECT_FALSE(again.Full) << again.FullReason;
    EXPECT_EQ(again.Parent, std::optional<uint64_t>(3));
    EXPECT_EQ(repository.Chain(4).front().Number, 3u);
    EXPECT_NE(repository.Load(3).VolumeUniqueId, "beef");
}

// A reader that fails after some blocks, as a shadow copy that goes away in the middle of a copy.
class FailingHost : public agent::VolumeHost {
public:
    class Reader : public agent::BlockReader {
    public:
        explicit Reader(std::unique_ptr<agent::BlockReader> inner) : inner_(std::move(inner)) {}
        uint64_t Size() const override { return inner_->Size(); }
        void Read(uint64_t offset, void* buffer, size_t length) override {
            if (++reads_ > 3) throw agent::AgentError("the shadow copy went away");
            inner_->Read(offset, buffer, length);
        }

    private:
        std::unique_ptr<agent::BlockReader> inner_;
        int reads_ = 0;
    };
    explicit FailingHost(agent::VolumeHost& inner) : inner_(inner) {}
    uint64_t VolumeSize(const std::u16string& volumeName) override { return inner_.VolumeSize(volumeName); }
    agent::ShadowCopy CreateShadowCopy(const std::u16string& volumeName) override {
        agent::ShadowCopy shadow = inner_.CreateShadowCopy(volumeName);
        shadow.Reader = std::make_unique<Reader>(std::move(shadow.Reader));
        return shadow;
    }
    void DeleteShadowCopy(const std::u16string& deviceName) override {
        inner_.DeleteShadowCopy(deviceName);
        if (serviceDown) throw agent::AgentError("no machine service answers");
    }

    bool serviceDown = false;  // the failure took the service down: the clean-up fails too

private:
    agent::VolumeHost& inner_;
};

TEST_F(BackupChainTest, InterruptedBackup_NoManifestNoBlocks_ChangesKeptForTheNext) {
    Backup();
    std::set<uint64_t> written = Workload(10);
    agent::Repository repository(repoDir_);
    FailingHost failing(*host_);
    EXPECT_THROW(agent::RunBackup(Agent(), failing, repository, VolumeName(0), agent::BackupOptions{}), agent::AgentError);
    EXPECT_EQ(repository.Backups(), std::vector<uint64_t>{1});
    EXPECT_FALSE(std::filesystem::exists(repository.IndexPath(2)));
    for (const auto& entry : std::filesystem::directory_iterator(repository.PackDirectory())) {
        EXPECT_TRUE(entry.path().extension() == ".pack") << entry.path();
    }
    EXPECT_EQ(machine_->ShadowCopyCount(), 0u);

    agent::Manifest next = Backup();
    EXPECT_FALSE(next.Full) << next.FullReason;
    EXPECT_EQ(CopiedBlocks(repoDir_, next), written);
}

// When the failure brought the service down, the clean-up fails as well: the user reads the
// cause first, then the clean-up's failure.
TEST_F(BackupChainTest, FailedBackup_CleanUpFailsToo_CauseReportedFirst) {
    agent::Repository repository(repoDir_);
    FailingHost failing(*host_);
    failing.serviceDown = true;
    try {
        agent::RunBackup(Agent(), failing, repository, VolumeName(0), agent::BackupOptions{});
        ADD_FAILURE() << "the backup did not fail";
    } catch (const agent::AgentError& error) {
        const std::string what = error.what();
        EXPECT_EQ(what.rfind("the shadow copy went away", 0), 0u) << what;
        EXPECT_NE(what.find("could not be deleted: no machine service answers"), std::string::npos) << what;
    }
    EXPECT_TRUE(repository.Backups().empty());
}

}  // namespace
