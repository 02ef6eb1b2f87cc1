// Shadow copies named by their makers over a real machine service: the agent names the ones it
// makes, and its next run deletes those of agents that are gone (a process that exited, or a
// later process given the same id), never a running agent's, an unnamed one or another tool's.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "agent/backup.h"
#include "agent/service_host.h"
#include "tests/support/served_machine.h"
#include <gtest/gtest.h>

namespace {

// The devices shadow-list shows.
std::vector<std::string> ListedDevices(agent::ServiceVolumeHost& host) {
    std::istringstream lines(host.Ask("shadow-list"));
    std::vector<std::string> devices;
    std::string line;
    while (std::getline(lines, line)) devices.push_back(line.substr(0, line.find(' ')));
    return devices;
}

TEST(ShadowOwnerTest, NextRun_DeletesOnlyShadowCopiesOfAgentsThatAreGone) {
    ServedMachine served({"--volumes", "1", "--size", "8M"});
    ASSERT_TRUE(served.Ok()) << served.LastResult().Output;
    const std::string volume = ServedMachine::VolumePath(1);

    // An agent process that has exited, and one whose id a later process took.
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    const std::string exited = "druvel-agent/" + std::to_string(child) + "/1";
    const std::string own = agent::ServiceVolumeHost::ShadowOwner();
    const std::string reused = own.substr(0, own.rfind('/')) + "/1";
    EXPECT_TRUE(agent::ServiceVolumeHost::IsStaleOwner(exited));
    EXPECT_TRUE(agent::ServiceVolumeHost::IsStaleOwner(reused));
    EXPECT_FALSE(agent::ServiceVolumeHost::IsStaleOwner(own));
    for (const char* other : {"backup-tool/1/1", "druvel-agent/x/1", "druvel-agent/1", ""}) {
        EXPECT_FALSE(agent::ServiceVolumeHost::IsStaleOwner(other)) << other;
    }

    std::map<std::string, std::string> made;  // owner -> device
    {
        agent::ServiceVolumeHost host(served.Dir());
        for (const std::string& owner : {exited, reused, own, std::string("backup-tool/1/1"), std::string()}) {
            made[owner] = host.Ask("shadow-create " + volume + (owner.empty() ? "" : " " + owner));
        }
        EXPECT_EQ(ListedDevices(host).size(), 5u);
        EXPECT_NE(host.Ask("status").find("made by " + own), std::string::npos);
    }
    agent::ServiceVolumeHost nextRun(served.Dir());
    std::vector<std::string> left = ListedDevices(nextRun);
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {made[own], made["backup-tool/1/1"], made[""]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);

    // The agent's own shadow copies carry its name.
    agent::ShadowCopy shadow = nextRun.CreateShadowCopy(HostWiden(volume));
    EXPECT_NE(nextRun.Ask("shadow-list").find(HostNarrow(shadow.DeviceName) + " " + volume + " " + own),
              std::string::npos);
    shadow.Reader.reset();
    nextRun.DeleteShadowCopy(shadow.DeviceName);

    ProcessResult badOwner = served.Cli({"shadow", "create", served.Dir(), volume, "--owner", "a;b"});
    EXPECT_EQ(badOwner.ExitCode, 1) << badOwner.Output;
    EXPECT_NE(badOwner.Output.find("bad owner name"), std::string::npos) << badOwner.Output;
}

}  // namespace
