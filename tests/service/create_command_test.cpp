// druvel-machine create: every machine its own volume identities (drawn at random, or given for
// reproducible machines, kept in the machine's configuration), NTFS by default, and the plain
// word on raw volumes from create and status.
#include <memory>

#include "machine/machine.h"
#include "platform/host.h"
#include "tests/support/child_process.h"
#include <gtest/gtest.h>

namespace {

// Runs the druvel-machine command line as a child process in a temporary directory made fresh for
// each test, and checks both what it prints and what it leaves on disk. Cli puts the program's
// path in front of the arguments, so a test gets back an exit code and the output; to see the
// stored identities a test opens the directory with Machine::Open in its own process. One test
// covers identities that are accepted, the parameterized one those that are refused.
class CreateCommandTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = HostMakeTempDirectory("druvel-create"); }
    void TearDown() override { HostRemoveTree(root_); }
    ProcessResult Cli(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), DRUVEL_MACHINE_CLI);
        return RunProcess(arguments, 60);
    }
    std::string Dir(const std::string& name) const { return root_ + "/" + name; }

    std::string root_;
};

TEST_F(CreateCommandTest, Identities_RandomPerMachineOrGiven_KeptInConfiguration) {
    for (const char* name : {"a", "b"}) {
        ProcessResult created = Cli({"create", Dir(name), "--volumes", "2", "--size", "4M"});
        ASSERT_EQ(created.ExitCode, 0) << created.Output;
        EXPECT_EQ(created.Output.find("note:"), std::string::npos) << "NTFS volumes need no note";
    }
    // The create commands have exited by now, so the identities compared below can only come from
    // what they stored in the directories.
    auto a = Machine::Open(Dir("a"));
    auto b = Machine::Open(Dir("b"));
    ASSERT_TRUE(a && b);
    std::vector<VolumeConfig> all;
    for (Machine* machine : {a.get(), b.get()}) {
        for (size_t i = 0; i < machine->VolumeCount(); ++i) all.push_back(machine->VolumeAt(i).Config());
    }
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].FileSystem, VolumeFileSystem::Ntfs) << "NTFS by default";
        // Two volumes from each machine make four entries; starting j at i + 1 compares each of
        // the six pairs once, within a machine and across the two.
        for (size_t j = i + 1; j < all.size(); ++j) {
            EXPECT_FALSE(all[i].VolumeGuid == all[j].VolumeGuid) << i << " and " << j;
            EXPECT_NE(all[i].UniqueId, all[j].UniqueId) << i << " and " << j;
        }
    }

    const std::string guid = "{0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9}";
    // One GUID and one id for two volumes: volume 1 takes both and volume 2 still gets its own.
    // The id 00ff10 becomes three bytes, its leading zero byte kept.
    ProcessResult given = Cli({"create", Dir("c"), "--volumes", "2", "--size", "4M", "--file-system", "none",
                               "--volume-guid", guid, "--unique-id", "00ff10"});
    ASSERT_EQ(given.ExitCode, 0) << given.Output;
    EXPECT_NE(given.Output.find("\\\\?\\Volume" + guid), std::string::npos) << given.Output;
    auto c = Machine::Open(Dir("c"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->VolumeAt(0).Config().UniqueId, (std::vector<UCHAR>{0x00, 0xFF, 0x10}));
    EXPECT_FALSE(c->VolumeAt(1).Config().VolumeGuid == c->VolumeAt(0).Config().VolumeGuid) << "volume 2 drawn";

    // Raw volumes are named as untracked at every boot, by create and by status.
    EXPECT_NE(given.Output.find("note: \\Device\\HarddiskVolume2 is raw"), std::string::npos) << given.Output;
    ProcessResult status = Cli({"status", Dir("c")});
    EXPECT_EQ(status.ExitCode, 4);
    EXPECT_NE(status.Output.find("starts every boot untracked"), std::string::npos) << status.Output;
    ProcessResult json = Cli({"status", Dir("c"), "--json"});
    EXPECT_NE(json.Output.find("\"tracked_across_boots\":false"), std::string::npos) << json.Output;
}

struct BadIdentityCase {
    const char* Name;
    std::vector<std::string> Arguments;
    const char* Message;
};

class CreateBadIdentityTest : public CreateCommandTest, public ::testing::WithParamInterface<BadIdentityCase> {};

TEST_P(CreateBadIdentityTest, Refused_WithExitCode2) {
    std::vector<std::string> arguments = {"create", Dir("m"), "--size", "4M", "--file-system", "none"};
    // The case's own arguments come last, after a command that lacks nothing else, so the identity
    // is what gets refused.
    arguments.insert(arguments.end(), GetParam().Arguments.begin(), GetParam().Arguments.end());
    ProcessResult result = Cli(arguments);
    EXPECT_EQ(result.ExitCode, 2) << result.Output;
    EXPECT_NE(result.Output.find(GetParam().Message), std::string::npos) << result.Output;
    // A refused create must not leave a configuration file behind.
    EXPECT_FALSE(HostFileExists(Dir("m") + "/" + Machine::kConfigFileName));
}

// The cases fail for different reasons: abc is one digit short of two bytes, and two ids are one
// more than the single volume can take. Name becomes part of the test's name, so it has to be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateBadIdentityTest,
    ::testing::Values(
        BadIdentityCase{"NotAGuid", {"--volume-guid", "5a17e001"}, "bad volume GUID"},
        BadIdentityCase{"GuidBadDigit", {"--volume-guid", "0a1b2c3d-4e5f-4061-8273-8495a6b7c8dz"}, "bad volume GUID"},
        BadIdentityCase{"OddHex", {"--unique-id", "abc"}, "bad unique id"},
        BadIdentityCase{"MoreThanVolumes", {"--volumes", "1", "--unique-id", "01", "--unique-id", "02"}, "more volume"},
        BadIdentityCase{"SameGuidTwice",
                        {"--volume-guid", "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9", "--volume-guid",
                         "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9"},
                        "same GUID"}),
    [](const ::testing::TestParamInfo<BadIdentityCase>& info) { return std::string(info.param.Name); });

}  // namespace
