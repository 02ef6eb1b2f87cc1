// The machine as a whole: its state directory across "processes" (a new Machine object on the same
// directory), power cycles with crashes, and the security descriptors of user-mode access.
#include <memory>

#include "machine/machine.h"
#include "platform/host.h"
#include "platform/io_manager.h"
#include "tests/support/druvel_test.h"

namespace {

// Checks what a simulated machine keeps in its state directory and whom its security descriptors
// let in. Each machine test gets a fresh temporary directory, creates or opens a machine there,
// and boots it before doing I/O through the volume stacks. It then shuts down, crashes or drops
// the object, and looks at what a later boot or a new object finds. The SDDL and access tests need
// no machine: they parse a text into a descriptor, and the access tests then check callers against
// it.
class MachineTest : public DruvelTest {
protected:
    void SetUp() override {
        DruvelTest::SetUp();
        stateDir_ = HostMakeTempDirectory("druvel-machine");
        ASSERT_FALSE(stateDir_.empty());
    }
    void TearDown() override {
        HostRemoveTree(stateDir_);
        DruvelTest::TearDown();
    }
    std::string stateDir_;
};

TEST_F(MachineTest, StateDirectory_ReopenedInNewProcess_ConfigurationAndImagesSurvive) {
    // Volume number 4 sits at index 1, so looking it up by device name later cannot be confused
    // with its index. The fields set below are meant to show up if the configuration file drops
    // one; the 300-byte id is too long for an 8-bit length.
    VolumeConfig odd = DefaultVolumeConfig(4, 8 << 20);
    odd.SectorSize = 4096;
    odd.GptAttributes = GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY;
    odd.GptQueryFails = true;
    odd.UniqueId.assign(300, 0xC3);
    std::vector<UCHAR> data(4096, 0x6E);
    {
        // This machine lives only inside the block, so it is destroyed before the directory is
        // opened again, as at the end of a process.
        auto machine = Machine::Create(stateDir_, MachineConfig{{DefaultVolumeConfig(1), odd}});
        ASSERT_NE(machine, nullptr);
        ASSERT_EQ(machine->Boot(), STATUS_SUCCESS);
        ASSERT_EQ(machine->StackAt(1).Write(8192, data.data(), 4096), STATUS_SUCCESS);
        machine->Shutdown();
    }
    // Refused even for a configuration without volumes; the reopening below shows that the first
    // machine was not disturbed.
    EXPECT_EQ(Machine::Create(stateDir_, MachineConfig{}), nullptr) << "the directory already holds a machine";
    auto machine = Machine::Open(stateDir_);
    ASSERT_NE(machine, nullptr);
    ASSERT_EQ(machine->VolumeCount(), 2u);
    const VolumeConfig& reopened = machine->VolumeAt(1).Config();
    EXPECT_EQ(reopened.SectorSize, 4096u);
    EXPECT_EQ(reopened.SizeBytes, 8u << 20);
    EXPECT_EQ(reopened.GptAttributes, odd.GptAttributes);
    EXPECT_TRUE(reopened.GptQueryFails);
    EXPECT_EQ(reopened.UniqueId, odd.UniqueId);
    EXPECT_TRUE(reopened.VolumeGuid == odd.VolumeGuid);
    ASSERT_EQ(machine->Boot(), STATUS_SUCCESS);
    std::vector<UCHAR> read(4096);
    // Offset 8192 and length 4096 are whole sectors for this volume, whose sectors are 4096 bytes.
    ASSERT_EQ(machine->StackOf(u"\\Device\\HarddiskVolume4")->Read(8192, read.data(), 4096), STATUS_SUCCESS);
    EXPECT_EQ(read, data);
}

// A volume that cannot be formatted (too small for NTFS) fails the creation and takes back what
// was made: the directory holds no machine and can be used again.
TEST_F(MachineTest, Create_VolumeCannotBeFormatted_LeavesNothing) {
    // The volume that fails comes second, so whatever was made for the valid first one has to be
    // taken back too.
    MachineConfig config{{NtfsVolumeConfig(1, 4 << 20), NtfsVolumeConfig(2, 512 << 10)}};
    EXPECT_EQ(Machine::Create(stateDir_, config), nullptr);
    EXPECT_TRUE(HostIsEmptyDirectory(stateDir_));
    // Only the bad volume is replaced, and the same directory is used, so success shows that the
    // failed attempt does not block a new one.
    config.Volumes[1] = DefaultVolumeConfig(2);
    EXPECT_NE(Machine::Create(stateDir_, config), nullptr);
}

TEST_F(MachineTest, Open_MissingOrDamagedConfiguration_Refused) {
    EXPECT_EQ(Machine::Open(stateDir_), nullptr);
    // The file is present under the right name but its volume number is not a number, unlike the
    // empty directory tried first.
    ASSERT_TRUE(HostWriteFileAtomically(stateDir_ + "/" + Machine::kConfigFileName, "druvel-machine 1\nvolume number=x\n"));
    EXPECT_EQ(Machine::Open(stateDir_), nullptr);
}

TEST_F(MachineTest, PowerCycles_CrashThenBoot_CompletedWritesKeptAndKernelEmpty) {
    auto machine = Machine::Create(stateDir_, MachineConfig{{DefaultVolumeConfig(1)}});
    std::vector<UCHAR> data(512, 0x3D);
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(machine->Boot(), STATUS_SUCCESS);
        // Each cycle writes its own sector, at 0, 512 and 1024, so the 1536-byte read at the end
        // shows a write lost in any of the three crashes.
        ASSERT_EQ(machine->StackAt(0).Write(512 * (ULONGLONG)cycle, data.data(), 512), STATUS_SUCCESS);
        machine->Crash();
        EXPECT_FALSE(machine->Running());
        EXPECT_EQ(IoReferenceDeviceByName(u"\\Device\\HarddiskVolume1"), nullptr) << "the crashed kernel is gone";
    }
    ASSERT_EQ(machine->Boot(), STATUS_SUCCESS);
    std::vector<UCHAR> read(512 * 3);
    ASSERT_EQ(machine->StackAt(0).Read(0, read.data(), (ULONG)read.size()), STATUS_SUCCESS);
    EXPECT_EQ(read, std::vector<UCHAR>(512 * 3, 0x3D));
    machine->Shutdown();
    EXPECT_EQ(IoOutstandingIrps(), 0u);
}

struct SddlCase {
    const char* Name;
    const char16_t* Sddl;
    bool Valid;
};

class SddlTest : public DruvelTest, public ::testing::WithParamInterface<SddlCase> {};

TEST_P(SddlTest, Parse_Grammar_AcceptedOrRefused) {
    SecurityDescriptor descriptor;
    // Every refusal gives the same status, so a case tells only that the text was refused, not
    // why.
    EXPECT_EQ(SecurityParseSddl(GetParam().Sddl, &descriptor), GetParam().Valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
}

// Some refused texts are valid SDDL on Windows but outside the grammar taken here: deny entries,
// entry flags, and an owner without a DACL. A DACL without entries is accepted, and an entry needs
// all six fields, so "A;GA;SY" fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, SddlTest,
    ::testing::Values(SddlCase{"ProtectedSystemAdmins", u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)", true},
                      SddlCase{"EveryoneHex", u"D:(A;;0x120089;;;WD)", true},
                      SddlCase{"NoAces", u"D:P", true}, SddlCase{"NoDacl", u"O:SY", false},
                      SddlCase{"DenyAce", u"D:P(D;;GA;;;WD)", false}, SddlCase{"UnknownRight", u"D:P(A;;GZ;;;SY)", false},
                      SddlCase{"UnknownSid", u"D:P(A;;GA;;;XX)", false}, SddlCase{"Unclosed", u"D:P(A;;GA;;;SY", false},
                      SddlCase{"TooFewFields", u"D:P(A;GA;SY)", false}, SddlCase{"AceFlags", u"D:P(A;CI;GA;;;SY)", false}),
    [](const ::testing::TestParamInfo<SddlCase>& info) { return std::string(info.param.Name); });

struct AccessCheckCase {
    const char* Name;
    CallerIdentity Caller;
    ACCESS_MASK Desired;
    NTSTATUS Expected;
    // Compared only when the check is expected to succeed; the 0 in the denied rows is never
    // looked at.
    ACCESS_MASK Granted;
};

class AccessCheckTest : public DruvelTest, public ::testing::WithParamInterface<AccessCheckCase> {};

TEST_P(AccessCheckTest, Check_SystemAllAdminsReadWriteExecute_GrantsPerGroup) {
    SecurityDescriptor descriptor;
    ASSERT_EQ(SecurityParseSddl(u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)", &descriptor), STATUS_SUCCESS);
    ACCESS_MASK granted = 0;
    EXPECT_EQ(SecurityCheckAccess(descriptor, GetParam().Caller, GetParam().Desired, &granted), GetParam().Expected);
    if (NT_SUCCESS(GetParam().Expected)) {
        EXPECT_EQ(granted, GetParam().Granted);
    }
}

// Generic rights come back as file rights, so GENERIC_ALL yields FILE_ALL_ACCESS. Administrators
// hold read, write and execute, none of which includes DELETE, and MAXIMUM_ALLOWED returns the
// union of the three. A plain user matches neither entry, so reading is denied, yet asking for
// nothing succeeds with nothing granted.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessCheckTest,
    ::testing::Values(
        AccessCheckCase{"SystemAll", CallerIdentity::LocalSystem, GENERIC_ALL, STATUS_SUCCESS, FILE_ALL_ACCESS},
        AccessCheckCase{"AdminRead", CallerIdentity::Administrator, GENERIC_READ, STATUS_SUCCESS, FILE_GENERIC_READ},
        AccessCheckCase{"AdminDelete", CallerIdentity::Administrator, DELETE, STATUS_ACCESS_DENIED, 0},
        AccessCheckCase{"AdminMaximum", CallerIdentity::Administrator, MAXIMUM_ALLOWED, STATUS_SUCCESS,
                        FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE},
        AccessCheckCase{"UserRead", CallerIdentity::User, GENERIC_READ, STATUS_ACCESS_DENIED, 0},
        AccessCheckCase{"UserNothing", CallerIdentity::User, 0, STATUS_SUCCESS, 0}),
    [](const ::testing::TestParamInfo<AccessCheckCase>& info) { return std::string(info.param.Name); });

}  // namespace
