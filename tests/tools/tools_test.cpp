// The tools as a user runs them, as processes: --help, wrong arguments and wrong directories give
// the documented exit code and one line on stderr; the demo keeps its machine and boots it again.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "tests/support/druvel_test.h"

extern char** environ;

namespace {

struct ToolRun {
    int ExitCode = -1;  // -1: killed after the time limit
    std::string Out;
    std::string Err;
};

// Runs tools/<tool> with the arguments, stdout and stderr into files of dir; waits at most
// `limit`, then kills it.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& arguments, const std::string& dir,
                std::chrono::seconds limit = std::chrono::seconds(120)) {
    const std::string path = std::string(DRUVEL_TOOLS_DIR) + "/" + tool;
    const std::string outPath = dir + "/stdout";
    const std::string errPath = dir + "/stderr";
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ToolRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << path;
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << tool << " still ran after " << limit.count() << " s";
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    HostReadFile(outPath, &run.Out);
    HostReadFile(errPath, &run.Err);
    return run;
}

class ToolsTest : public DruvelTest {
protected:
    void SetUp() override {
        DruvelTest::SetUp();
        dir_ = HostMakeTempDirectory("druvel-tools");
        ASSERT_FALSE(dir_.empty());
        ASSERT_TRUE(HostMakeDirectories(dir_ + "/empty"));
        ASSERT_TRUE(HostMakeDirectories(dir_ + "/files"));
        HostFile file;
        ASSERT_TRUE(file.Open(dir_ + "/files/notes.txt", /*create=*/true));
        ASSERT_TRUE(file.WriteAt(0, "root:x:0:0\n", 11));
    }
    void TearDown() override {
        HostRemoveTree(dir_);
        DruvelTest::TearDown();
    }
    std::string dir_;
};

struct UsageCase {
    const char* Tool;
    std::vector<std::string> Arguments;  // "@" stands for the test's directory
    int ExitCode;
    const char* Says;  // on stdout for exit code 0, else the one line on stderr
};

TEST_F(ToolsTest, CommandLine_HelpWrongArgumentsWrongDirectories_DocumentedExitAndOneLine) {
    const UsageCase cases[] = {
        {"druvel_demo", {"--help"}, 0, "Exit codes: 0 every changed block was found"},
        {"druvel_demo", {"--bogus"}, 2, "druvel_demo: The following argument was not expected: --bogus"},
        {"druvel_demo", {"extra"}, 2, "not expected: extra"},
        {"druvel_demo", {"--keep"}, 2, "--keep"},
        {"druvel_demo", {"--trace", "loud"}, 2, "druvel_demo: --trace: loud not in {error,verbose}"},
        {"druvel_demo", {"--keep", "@/files/notes.txt"}, 2, "is not a directory"},
        {"druvel_demo", {"--keep", "@/files"}, 2, "holds files but no machine"},
        {"druvel_ntfs_extents", {"--help"}, 0, "Exit codes: 0 listed; 1 a volume could not be read"},
        {"druvel_ntfs_extents", {}, 2, "druvel_ntfs_extents: STATE_DIR is required"},
        {"druvel_ntfs_extents", {"@/empty"}, 2, "no machine in"},
        {"druvel_reg", {"--help"}, 0, "Exit codes: 0 listed; 1 no such key; 2 wrong arguments"},
        {"druvel_reg", {}, 2, "druvel_reg: STATE_DIR is required"},
        {"druvel_reg", {"--bogus", "@"}, 2, "not expected: --bogus"},
        {"druvel_reg", {"@", "HKLM", "extra"}, 2, "not expected: extra"},
        {"druvel_reg", {"@/files/notes.txt"}, 2, "not a directory"},
        {"druvel_reg", {"@/empty"}, 2, "no registry hive"},
        {"druvel_reg", {"@/missing"}, 2, "no directory"},
        {"druvel-agent", {"--help"}, 0, "Exit codes: 0 done, 1 failed or verify found problems"},
        {"druvel-agent", {}, 2, "druvel-agent: A subcommand is required"},
        {"druvel-agent", {"chain"}, 2, "--repo is required"},
        {"druvel-agent", {"backup", "V", "--machine", "@/missing", "--repo", "@/repo"}, 2, "--machine"},
        {"druvel-agent", {"backup", "V", "--machine", "@", "--repo", "@/repo", "--block-size", "96"}, 2,
         "not a power of two"},
    };
    for (const UsageCase& c : cases) {
        std::vector<std::string> arguments;
        std::string shown = c.Tool;
        for (std::string argument : c.Arguments) {
            if (argument[0] == '@') argument = dir_ + argument.substr(1);
            arguments.push_back(argument);
            shown += " " + argument;
        }
        SCOPED_TRACE(shown);
        ToolRun run = RunTool(c.Tool, arguments, dir_);
        EXPECT_EQ(run.ExitCode, c.ExitCode);
        if (c.ExitCode == 0) {
            EXPECT_NE(run.Out.find(c.Says), std::string::npos) << run.Out;
            EXPECT_EQ(run.Err, "");
        } else {
            EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
            EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << "one line: " << run.Err;
        }
    }
}

TEST_F(ToolsTest, Demo_KeptMachine_BootsAgainAndItsRegistryLists) {
    const std::string machineDir = dir_ + "/machine";
    ToolRun first = RunTool("druvel_demo", {"--keep", machineDir}, dir_);
    ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
    EXPECT_NE(first.Out.find("(kept; a new machine)"), std::string::npos) << first.Out;
    EXPECT_NE(first.Out.find("kept the machine in " + machineDir), std::string::npos) << first.Out;

    ToolRun again = RunTool("druvel_demo", {"--keep", machineDir}, dir_);
    ASSERT_EQ(again.ExitCode, 0) << again.Out << again.Err;
    EXPECT_NE(again.Out.find("(kept; booting its machine again)"), std::string::npos) << again.Out;
    EXPECT_NE(again.Out.find("every changed block was found"), std::string::npos) << again.Out;

    // Two loads of the driver on the same machine: the second incarnation is in its registry.
    ToolRun listed = RunTool("druvel_reg", {machineDir, "HKLM\\System\\CurrentControlSet\\Services\\Druvel"}, dir_);
    ASSERT_EQ(listed.ExitCode, 0) << listed.Err;
    EXPECT_NE(listed.Out.find("driver_incarnation_id    REG_QWORD    0x2"), std::string::npos) << listed.Out;
    // The demo's files, with their extents, on the stopped machine's first volume.
    ToolRun extents = RunTool("druvel_ntfs_extents", {machineDir, "1"}, dir_);
    ASSERT_EQ(extents.ExitCode, 0) << extents.Err;
    EXPECT_NE(extents.Out.find("\\Device\\HarddiskVolume1"), std::string::npos) << extents.Out;
    EXPECT_NE(extents.Out.find("\\demo\\file-"), std::string::npos) << extents.Out;
    EXPECT_NE(extents.Out.find("volume bytes "), std::string::npos) << extents.Out;
    EXPECT_EQ(extents.Out.find("HarddiskVolume2"), std::string::npos) << extents.Out;
    ToolRun noKey = RunTool("druvel_reg", {machineDir, "HKLM\\Nothing"}, dir_);
    EXPECT_EQ(noKey.ExitCode, 1);
    EXPECT_EQ(noKey.Err, "druvel_reg: no key HKLM\\Nothing\n");
}

TEST_F(ToolsTest, Demo_TemporaryMachine_SaysWhatItDeletes) {
    ToolRun run = RunTool("druvel_demo", {}, dir_);
    ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    const size_t at = run.Out.find("deleted the temporary machine in ");
    ASSERT_NE(at, std::string::npos) << run.Out;
    const size_t start = at + strlen("deleted the temporary machine in ");
    const std::string deleted = run.Out.substr(start, run.Out.find('\n', start) - start);
    EXPECT_NE(run.Out.find("state directory: " + deleted + " (a temporary machine, deleted at the end)"),
              std::string::npos);
    EXPECT_FALSE(HostFileExists(deleted));
}

}  // namespace
