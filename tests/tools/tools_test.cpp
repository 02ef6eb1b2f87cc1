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

// Starts the command line tools as child processes and checks their exit codes, output and the
// files they leave. RunTool is the single way in: it sends stdout and stderr to files in the
// test's directory and hands them back as a ToolRun. Wrong usage is covered by a table of cases,
// while the demo tests follow a whole run. The kept machine passes from one step to the next: the
// demo builds it, the test plants a change in it, the demo boots it again, and the other tools
// read what is left, so those steps depend on their order.
extern char** environ;

namespace {

// Out and Err are filled only when the process ended by itself within the limit. ExitCode also
// stays -1 when it could not be started.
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
    // Files, unlike pipes, take any amount of output without a reader, so the child cannot block
    // on a full pipe while this function only waits. The names are fixed, so two runs at the same
    // time need different directories.
    const std::string outPath = dir + "/stdout";
    const std::string errPath = dir + "/stderr";
    // posix_spawn wants char* but does not change the strings, hence the const_cast. The pointers
    // lead into `path` and `arguments`, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC clears the output of the run before, so one directory serves many runs in turn.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ToolRun run;
    // posix_spawn reports failure by its return value, and then there is no child to wait for.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << path;
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid gives 0 as long as the child runs, so the loop can watch the deadline
    // between its 10 ms sleeps.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // This wait blocks, but only briefly after SIGKILL, and it reaps the child so that no
            // zombie stays.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << tool << " still ran after " << limit.count() << " s";
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A crash becomes 128 plus the signal, for example 139 for SIGSEGV (11), which cannot be
    // mistaken for the codes 0, 1 and 2 that the tests expect.
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The files are read only after the child has ended, when its output is complete.
    HostReadFile(outPath, &run.Out);
    HostReadFile(errPath, &run.Err);
    return run;
}

// Prepares the wrong directories that the usage table needs: "empty" with nothing in it, and
// "files" with one file that belongs to no machine. The same directory receives the tools' output
// and the demo's kept machine.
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
        // The length 11 counts the newline but not the terminating zero.
        ASSERT_TRUE(file.WriteAt(0, "root:x:0:0\n", 11));
    }
    void TearDown() override {
        HostRemoveTree(dir_);
        DruvelTest::TearDown();
    }
    std::string dir_;
};

// One row of the usage table. Says is a fragment that may stand anywhere in the output, so a row
// does not fix the full wording.
struct UsageCase {
    const char* Tool;
    std::vector<std::string> Arguments;  // "@" stands for the test's directory
    int ExitCode;
    const char* Says;  // on stdout for exit code 0, else the one line on stderr
};

TEST_F(ToolsTest, CommandLine_HelpWrongArgumentsWrongDirectories_DocumentedExitAndOneLine) {
    // "@" alone is a directory that exists, so those rows must fail for another argument. The
    // large numbers sit just past a type's range: 4294967296 is 2^32 and 18446744073709551616 is
    // 2^64, and both would become 0 if they were cut to 32 and 64 bits. "4096x" must be refused
    // and not read as 4096.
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
        {"druvel-agent", {"backup", "--help"}, 0, "--block-size UINT=4096"},
        {"druvel-agent", {"backup", "V", "--machine", "@", "--repo", "@/repo", "--block-size", "4096x"}, 2,
         "not a power of two"},
        {"druvel-agent", {"backup", "V", "--machine", "@", "--repo", "@/repo", "--block-size", "4294967296"}, 2,
         "not a power of two"},
        {"druvel-agent", {"restore", "--repo", "@", "--backup", "-1", "--to", "@/v.img"}, 2, "--backup: not a number"},
        {"druvel-agent", {"restore", "--repo", "@", "--backup", "0", "--to", "@/v.img"}, 2, "--backup: not a number"},
        {"druvel-agent", {"restore", "--repo", "@", "--backup", "18446744073709551616", "--to", "@/v.img"}, 2,
         "--backup: not a number"},
        {"druvel-agent", {"restore", "--repo", "@/missing", "--backup", "1", "--to", "@/v.img"}, 2, "--repo"},
        {"druvel-agent", {"verify", "--repo", "@/missing"}, 2, "--repo"},
        {"druvel-agent", {"chain", "--repo", "@/missing"}, 2, "--repo"},
        {"druvel-agent", {"restore", "--repo", "@", "--backup", "1", "--to", "\\\\?\\Volume{x}"}, 2,
         "names an export: it needs --machine"},
        {"druvel-agent", {"restore", "--repo", "@", "--backup", "1", "--to", "\\\\?\\Volume{x}", "--machine", "@"}, 2,
         "only with --force"},
        {"druvel-agent", {"restore", "--repo", "@", "--backup", "1", "--to", "@/files/notes.txt"}, 2,
         "exists: it is written over only with --force"},
        {"druvel-agent", {"verify", "--repo", "@", "--backup", "1", "--against", "\\\\?\\Volume{x}"}, 2,
         "--against requires --machine"},
        {"druvel-agent", {"verify", "--repo", "@", "--against", "\\\\?\\Volume{x}", "--machine", "@"}, 2,
         "--against requires --backup"},
    };
    for (const UsageCase& c : cases) {
        std::vector<std::string> arguments;
        std::string shown = c.Tool;
        for (std::string argument : c.Arguments) {
            // "@/files/notes.txt" becomes the test directory followed by "/files/notes.txt", and
            // "@" alone becomes the directory itself. The loop copies each argument because it is
            // rewritten here, while the table stays as it is.
            if (argument[0] == '@') argument = dir_ + argument.substr(1);
            arguments.push_back(argument);
            shown += " " + argument;
        }
        // Shows the full command line, with real paths, next to a failure in any row.
        SCOPED_TRACE(shown);
        ToolRun run = RunTool(c.Tool, arguments, dir_);
        EXPECT_EQ(run.ExitCode, c.ExitCode);
        if (c.ExitCode == 0) {
            EXPECT_NE(run.Out.find(c.Says), std::string::npos) << run.Out;
            EXPECT_EQ(run.Err, "");
        } else {
            EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
            // The first newline must also be the last character, which means one finished line.
            // For an empty Err both sides are npos, so it is the check above that demands a
            // message.
            EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << "one line: " << run.Err;
        }
    }
}

// How often text occurs in a tool's output.
size_t Occurrences(const std::string& output, const std::string& text) {
    size_t count = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa". It ends when find gives npos.
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
    return count;
}

// Compares the eight bytes of the PNG signature. A file that cannot be read or is shorter gives
// false.
bool IsPng(const std::string& path) {
    std::string contents;
    return HostReadFile(path, &contents) && contents.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

// Longer than RunTool's default of 120 s, because one demo run makes, verifies and restores eight
// backups and reboots its machine.
constexpr std::chrono::seconds kDemoLimit{300};

// The story of one run: four backups per volume, the first full, the third after the reboot still
// incremental; each checked against the oracle, verified and restored.
TEST_F(ToolsTest, Demo_KeptMachine_StoryThenBootsAgainAndTheChainsGoOn) {
    // The directory does not exist yet, so --keep has to build a new machine in it.
    const std::string machineDir = dir_ + "/machine";
    ToolRun first = RunTool("druvel_demo", {"--keep", machineDir}, dir_, kDemoLimit);
    ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
    EXPECT_EQ(first.Err, "");
    const std::string& out = first.Out;
    EXPECT_NE(out.find("(kept; a new machine)"), std::string::npos) << out;
    // Each entry must appear in the output as it stands, spaces and line breaks included. The
    // figures fit together: 4096 blocks of 4096 bytes are the 16.0 MiB of volume 1.
    for (const char* line : {
             "  backup 1   volume 1  full (first snapshot: the repository holds no backup of this volume)\n"
             "                       copied   4096 of 4096 blocks (100.0%); 16.0 MiB of a 16.0 MiB full backup (100.0%)\n"
             "                       oracle   not needed: a full backup copies every block\n"
             "                       verify   backup 1 whole, every block's checksum matches\n"
             "                       restore  equals its shadow copy byte for byte\n",
             "  backup 2   volume 2  incremental (changes since backup 1)\n",
             "reboot\n  shutdown   clean; verifier violations so far (leak checkpoints included): 0\n"
             "  boot 2     the same state directory booted again\n",
             "  backup 3   volume 1  incremental (changes since backup 2, kept across the reboot)\n",
             "  backup 3   volume 2  incremental (changes since backup 2, kept across the reboot)\n",
             "  backup 4   volume 2  incremental (changes since backup 3)\n",
             "                       verify   backups 1-4 whole, every block's checksum matches\n",
             "\nevery changed block was found; every backup verified and restored\n",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
    }
    // Two volumes with four backups each give 8 workloads, deletions and restores. The oracle line
    // comes 6 times, because the first backup of each volume is full and needs no oracle.
    EXPECT_EQ(Occurrences(out, "  workload   volume "), 8u) << out;
    EXPECT_EQ(Occurrences(out, " deleted: "), 8u) << out;
    EXPECT_EQ(Occurrences(out, "restore  equals its shadow copy byte for byte\n"), 8u) << out;
    EXPECT_EQ(Occurrences(out, " on shadow copies: all copied\n"), 6u) << out;
    for (const char* volume : {"1", "2"}) {
        const std::string heatMap = machineDir + "/heat-map-volume-" + volume + ".png";
        EXPECT_NE(out.find("heat map " + heatMap + "\n"), std::string::npos) << out;
        EXPECT_TRUE(IsPng(heatMap)) << heatMap;
    }
    EXPECT_NE(out.find("kept the machine and its backups in " + machineDir), std::string::npos) << out;

    // A write the driver never saw, named by the oracle of the kept machine's second volume (block
    // 8000, which the workload does not reach): the next incremental cannot hold it, and the demo
    // fails naming it. The first volume's chain goes on across the reboot between the runs.
    HostFile changes;
    // Opened without creating it: the file must already be there from the first run, so a changed
    // name or place fails here.
    ASSERT_TRUE(changes.Open(machineDir + "/volume-2.img.changes", /*create=*/false));
    // An entry is a byte offset and a length: block 8000 becomes "32768000 4096".
    const std::string planted = std::to_string(8000ull * 4096) + " 4096\n";
    // Writing at the file's size appends, so the changes already recorded stay in front.
    ASSERT_TRUE(changes.WriteAt(changes.Size(), planted.data(), planted.size()));
    // Closed before the demo starts, because the demo opens the same machine directory.
    changes.Close();
    ToolRun again = RunTool("druvel_demo", {"--keep", machineDir}, dir_, kDemoLimit);
    // Exit code 1 is the wanted result here: the demo has to notice the planted change and still
    // run to its end.
    EXPECT_EQ(again.ExitCode, 1) << again.Out << again.Err;
    EXPECT_NE(again.Out.find("(kept; booting its machine again)"), std::string::npos) << again.Out;
    EXPECT_NE(again.Out.find("  backup 5   volume 1  incremental (changes since backup 4, kept across the reboot)\n"),
              std::string::npos)
        << again.Out;
    // The number is the planted block: 32768000 / 4096 = 8000. It may be reported only once, so
    // the other incrementals of this run, on both volumes, must be complete.
    EXPECT_NE(again.Out.find("on shadow copies: 1 MISSED: 8000\n"), std::string::npos) << again.Out;
    EXPECT_EQ(Occurrences(again.Out, "MISSED"), 1u) << again.Out;
    EXPECT_NE(again.Out.find("\nSOMETHING WENT WRONG\n"), std::string::npos) << again.Out;
    // The second run adds backups 5 to 8, and seeing the last of them shows that the missed block
    // did not stop the chain of volume 2.
    EXPECT_NE(again.Out.find("  backup 8   volume 2  incremental (changes since backup 7)\n"), std::string::npos)
        << again.Out;

    // Four loads of the driver on the same machine: the last incarnation is in its registry.
    ToolRun listed = RunTool("druvel_reg", {machineDir, "HKLM\\System\\CurrentControlSet\\Services\\Druvel"}, dir_);
    ASSERT_EQ(listed.ExitCode, 0) << listed.Err;
    // Each of the two demo runs boots its machine twice, once at the start and once for the
    // reboot, which makes 4.
    EXPECT_NE(listed.Out.find("driver_incarnation_id    REG_QWORD    0x4"), std::string::npos) << listed.Out;
    // The workload's files, with their extents, on the stopped machine's first volume.
    ToolRun extents = RunTool("druvel_ntfs_extents", {machineDir, "1"}, dir_);
    ASSERT_EQ(extents.ExitCode, 0) << extents.Err;
    EXPECT_NE(extents.Out.find("\\Device\\HarddiskVolume1"), std::string::npos) << extents.Out;
    EXPECT_NE(extents.Out.find("\\demo\\file-"), std::string::npos) << extents.Out;
    EXPECT_NE(extents.Out.find("volume bytes "), std::string::npos) << extents.Out;
    // The argument "1" selects the first volume, so the second one must not be listed.
    EXPECT_EQ(extents.Out.find("HarddiskVolume2"), std::string::npos) << extents.Out;
    ToolRun noKey = RunTool("druvel_reg", {machineDir, "HKLM\\Nothing"}, dir_);
    // A key that does not exist is exit code 1, unlike the wrong arguments of the table, which
    // give 2.
    EXPECT_EQ(noKey.ExitCode, 1);
    EXPECT_EQ(noKey.Err, "druvel_reg: no key HKLM\\Nothing\n");
}

TEST_F(ToolsTest, Demo_TemporaryMachine_DeletesMachineAndBackupsKeepsHeatMaps) {
    ToolRun run = RunTool("druvel_demo", {}, dir_, kDemoLimit);
    ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    const std::string said = "deleted the temporary machine in ";
    // The test cannot know the temporary directory beforehand, so it takes the path from the
    // demo's closing message.
    const size_t at = run.Out.find(said);
    ASSERT_NE(at, std::string::npos) << run.Out;
    const size_t start = at + said.size();
    // Cuts out what stands between the two fixed parts of that sentence. The path has to end in
    // "/machine", and what comes before it is the work directory: "/tmp/x/machine" gives "/tmp/x".
    const std::string deleted = run.Out.substr(start, run.Out.find(" and its backups", start) - start);
    ASSERT_EQ(deleted.substr(deleted.size() - strlen("/machine")), "/machine") << deleted;
    const std::string work = deleted.substr(0, deleted.size() - strlen("/machine"));
    EXPECT_NE(run.Out.find("state directory: " + deleted + " (a temporary machine, deleted at the end)"),
              std::string::npos);
    // The machine and the backups beside it must be gone, while both heat maps stay in the work
    // directory for the user to look at.
    EXPECT_FALSE(HostFileExists(deleted));
    EXPECT_FALSE(HostFileExists(work + "/backups"));
    EXPECT_TRUE(IsPng(work + "/heat-map-volume-1.png"));
    EXPECT_TRUE(IsPng(work + "/heat-map-volume-2.png"));
    // The demo chose this directory itself and left the heat maps there. The test removes it here
    // because TearDown clears only dir_.
    HostRemoveTree(work);
}

}  // namespace
