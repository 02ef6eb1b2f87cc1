// The backup agent against a real machine service: its control socket, its machine operations and
// its NBD exports. A chain of five backups of an NTFS volume with files written between them and
// writes on every shadow copy, across a clean reboot and a crash, each backup restored and compared
// byte for byte with its shadow copy; and the agent's command line (volumes, backup, chain,
// restore onto a file and onto an export, verify, verify --against). Every process is bounded
// in time and stopped by the fixture.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/backup.h"
#include "agent/restore.h"
#include "agent/service_host.h"
#include "agent/verify.h"
#include "tests/support/repository_files.h"
#include "tests/support/served_machine.h"
#include <gtest/gtest.h>

namespace {

constexpr uint32_t kBlockSize = 4096;
const char* const kAdministrators = "users";

std::vector<char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole export, read in extents with several requests in flight.
std::vector<char> ReadExport(agent::NbdExport& device) {
    std::vector<char> image(device.Size());
    std::vector<agent::Extent> extents;
    for (uint64_t offset = 0; offset < device.Size(); offset += agent::kMaxExtentBytes) {
        extents.push_back({offset, (uint32_t)std::min<uint64_t>(agent::kMaxExtentBytes, device.Size() - offset)});
    }
    device.ReadExtents(extents, [&](const agent::Extent& extent, const uint8_t* data) {
        std::copy(data, data + extent.Length, image.begin() + (ptrdiff_t)extent.Offset);
    });
    return image;
}

std::set<uint64_t> SetBlocks(const agent::ChangeBitmap& bitmap) {
    std::set<uint64_t> blocks;
    for (uint64_t block = 0; block < bitmap.BitCount; ++block) {
        if (bitmap.IsSet(block)) blocks.insert(block);
    }
    return blocks;
}

// The blocks in which two images differ.
std::set<uint64_t> DifferingBlocks(const std::vector<char>& before, const std::vector<char>& after) {
    std::set<uint64_t> blocks;
    for (size_t offset = 0; offset < after.size(); offset += kBlockSize) {
        if (memcmp(before.data() + offset, after.data() + offset, kBlockSize) != 0) blocks.insert(offset / kBlockSize);
    }
    return blocks;
}

// The service's volume host with what a snapshot provider does: writes on each new shadow copy
// (its recovery writes) before the agent reads it. Keeps each shadow copy's image as the backup
// saw it.
class RecordingHost : public agent::VolumeHost {
public:
    explicit RecordingHost(const std::string& dir) : inner_(dir) {}
    uint64_t VolumeSize(const std::u16string& volumeName) override { return inner_.VolumeSize(volumeName); }
    agent::ShadowCopy CreateShadowCopy(const std::u16string& volumeName) override {
        agent::ShadowCopy shadow = inner_.CreateShadowCopy(volumeName);
        const std::string device = HostNarrow(shadow.DeviceName);
        const uint64_t blocks = shadow.Reader->Size() / kBlockSize;
        // Two blocks at the end of the volume, and one in its middle, differing per shadow copy.
        for (uint64_t block : {blocks - 2 - images.size() % 4, blocks / 2 + images.size()}) {
            inner_.Ask("shadow-write " + device + " " + std::to_string(block * kBlockSize) + " " +
                       std::to_string(kBlockSize) + " " + std::to_string(100 + images.size()));
        }
        return shadow;
    }
    void DeleteShadowCopy(const std::u16string& deviceName) override {
        images.push_back(ReadExport(*inner_.OpenExport(HostNarrow(deviceName))));
        inner_.DeleteShadowCopy(deviceName);
    }
    agent::ServiceVolumeHost& Service() { return inner_; }

    std::vector<std::vector<char>> images;

private:
    agent::ServiceVolumeHost inner_;
};

class AgentServiceTest : public ::testing::Test {
protected:
    void Serve(const std::vector<std::string>& createArguments) {
        std::vector<std::string> arguments = {"--admin-group", kAdministrators};
        arguments.insert(arguments.end(), createArguments.begin(), createArguments.end());
        served_ = std::make_unique<ServedMachine>(arguments);
        ASSERT_TRUE(served_->Ok()) << served_->LastResult().Output;
        repoDir_ = served_->Dir() + "/repo";
    }
    void TearDown() override { served_.reset(); }

    void Power(const char* command) {
        ProcessResult result = served_->Cli({command, served_->Dir(), "--timeout", "60"});
        ASSERT_EQ(result.ExitCode, 0) << command << ": " << result.Output;
        if (std::string(command) == "crash") {
            ProcessResult up = served_->Cli({"up", served_->Dir()});
            ASSERT_EQ(up.ExitCode, 0) << up.Output;
        }
    }

    std::unique_ptr<ServedMachine> served_;
    std::string repoDir_;
};

// A program on the machine writing files between backups: it creates files, grows, overwrites
// and deletes them, through the machine's NTFS, so the file system's own records change too.
class FileWorkload {
public:
    FileWorkload(const std::string& dir, std::string volume) : service_(dir), volume_(std::move(volume)) {}

    void Run() {
        for (int i = 0; i < 3; ++i) Create(96 * 1024 + 4096 * (uint64_t)(random_() % 16));
        if (files_.size() > 3) {
            Grow(Pick(), 64 * 1024);
            Overwrite(Pick(), 8 * 1024);
            Delete(Pick());
        }
    }

private:
    std::string Pick() {
        auto it = files_.begin();
        std::advance(it, (long)(random_() % files_.size()));
        return it->first;
    }
    void Write(const std::string& name, uint64_t offset, uint64_t length) {
        service_.Ask("file-write " + volume_ + " \\" + name + " " + std::to_string(offset) + " " +
                     std::to_string(length) + " " + std::to_string(random_()));
    }
    void Create(uint64_t length) {
        const std::string name = "file-" + std::to_string(next_++) + ".bin";
        Write(name, 0, length);
        files_[name] = length;
    }
    void Grow(const std::string& name, uint64_t by) {
        Write(name, files_[name], by);
        files_[name] += by;
    }
    void Overwrite(const std::string& name, uint64_t length) {
        Write(name, (random_() % (files_[name] - length)) & ~511ull, length);
    }
    void Delete(const std::string& name) {
        service_.Ask("file-delete " + volume_ + " \\" + name);
        files_.erase(name);
    }

    agent::ServiceVolumeHost service_;
    const std::string volume_;
    std::map<std::string, uint64_t> files_;
    int next_ = 0;
    std::mt19937_64 random_{2026};
};

// Five backups: a clean reboot after the second, a crash after the fourth. Files are written
// between backups and every shadow copy is written by its provider before the agent reads it.
TEST_F(AgentServiceTest, FiveBackups_RebootAndCrash_EachRestoreEqualsItsShadowCopy) {
    Serve({"--volumes", "1", "--size", "24M", "--file-system", "ntfs"});
    const std::string volume = ServedMachine::VolumePath(1);
    agent::Repository repository(repoDir_);
    std::vector<agent::Manifest> manifests;
    std::vector<std::vector<char>> images;
    FileWorkload workload(served_->Dir(), volume);
    for (int cycle = 1; cycle <= 5; ++cycle) {
        SCOPED_TRACE("backup " + std::to_string(cycle));
        RecordingHost host(served_->Dir());
        workload.Run();
        std::unique_ptr<agent::SocketControlTransport> control = host.Service().OpenControl();
        agent::TrackClient client(*control);
        agent::BackupOptions options;
        std::optional<agent::ChangeBitmap> bitmap;
        options.OnBitmap = [&](const agent::ChangeBitmap& fetched) { bitmap = fetched; };
        host.images = images;
        manifests.push_back(agent::RunBackup(client, host, repository, HostWiden(volume), options));
        images = host.images;
        control.reset();
        const agent::Manifest& manifest = manifests.back();
        ASSERT_EQ(images.size(), (size_t)cycle);
        EXPECT_EQ(manifest.Number, (uint64_t)cycle);

        if (cycle == 1 || cycle == 5) {
            EXPECT_TRUE(manifest.Full);
            EXPECT_EQ(manifest.BlocksCopied, manifest.VolumeBlocks());
            // After the crash the driver either cannot validate the bitmap it persisted at the
            // last clean shutdown or did not take the volume's tracking up again.
            const bool said = cycle == 1 ? manifest.FullReason.starts_with("first snapshot")
                                         : manifest.FullReason.starts_with("TRACK_STATUS_BITMAP_INVALID") ||
                                               manifest.FullReason.starts_with("idle volume");
            EXPECT_TRUE(said) << manifest.FullReason;
        } else {
            // Exactly the blocks of the bitmap, which holds every block that changed since the
            // last shadow copy (its own recovery writes included) and the last shadow copy's
            // recovery writes, which the volume never held.
            EXPECT_FALSE(manifest.Full) << manifest.FullReason;
            EXPECT_EQ(manifest.Parent, std::optional<uint64_t>(cycle - 1));
            ASSERT_TRUE(bitmap.has_value());
            const std::set<uint64_t> copied = RecordedBlocks(repository, manifest.Number);
            EXPECT_EQ(copied, SetBlocks(*bitmap));
            std::set<uint64_t> changed = DifferingBlocks(images[cycle - 2], images[cycle - 1]);
            for (uint64_t block : changed) EXPECT_TRUE(copied.count(block)) << "block " << block;
            EXPECT_LT(manifest.BlocksCopied, manifest.VolumeBlocks() / 4);
        }
        if (cycle == 2) Power("reboot");
        if (cycle == 4) Power("crash");
    }
    EXPECT_TRUE(agent::VerifyRepository(repository).empty());
    for (const agent::Manifest& manifest : manifests) {
        SCOPED_TRACE("restore of backup " + std::to_string(manifest.Number));
        const std::string restored = served_->Dir() + "/restored.img";
        agent::RestoreBackup(repository, manifest.Number, restored, {.Force = true, .OnProgress = nullptr});
        const std::vector<char> image = ReadFile(restored);
        ASSERT_EQ(image.size(), images[manifest.Number - 1].size());
        EXPECT_TRUE(image == images[manifest.Number - 1]) << "the restore differs from its shadow copy";
    }
    ProcessResult status = served_->Cli({"status", served_->Dir(), "--json"});
    EXPECT_NE(status.Output.find("\"verifier_violations\":0"), std::string::npos) << status.Output;
}

// Block status of a volume and of its shadow copy: what was never written is reported as zeros
// (the image's holes), what was written as data; the ranges cover the export in order.
TEST_F(AgentServiceTest, BlockStatus_VolumeAndShadowCopy_ZerosWhereNeverWritten) {
    Serve({"--volumes", "1", "--size", "64M"});
    agent::ServiceVolumeHost host(served_->Dir());
    const std::string volume = ServedMachine::VolumePath(1);
    const uint64_t written = 24 << 20;
    {
        std::unique_ptr<agent::NbdExport> device = host.OpenExport(volume);
        std::vector<uint8_t> data(3 * kBlockSize, 0x5a);
        device->Write(written, data.data(), data.size());
        device->Finish();
    }
    const std::string shadow = host.Ask("shadow-create " + volume);
    for (const std::string& name : {volume, shadow}) {
        SCOPED_TRACE(name);
        std::unique_ptr<agent::NbdExport> device = host.OpenExport(name);
        std::vector<std::tuple<uint64_t, uint64_t, bool>> ranges;
        device->DescribeRanges(0, device->Size(), [&](uint64_t offset, uint64_t length, bool zero) {
            ranges.emplace_back(offset, length, zero);
        });
        uint64_t at = 0;
        std::optional<bool> zeroAtWrite, zeroFarAway;
        for (auto [offset, length, zero] : ranges) {
            EXPECT_EQ(offset, at);
            if (written >= offset && written < offset + length) zeroAtWrite = zero;
            if (offset <= (56u << 20) && (56u << 20) < offset + length) zeroFarAway = zero;
            at += length;
        }
        EXPECT_EQ(at, device->Size());
        EXPECT_EQ(zeroAtWrite, std::optional<bool>(false));
        EXPECT_EQ(zeroFarAway, std::optional<bool>(true));
    }
    host.Ask("shadow-delete " + shadow);
}

#ifdef DRUVEL_AGENT_CLI  // built with the tools
// Runs the agent on a terminal of its own (a pseudo-terminal for stdout and stderr) and returns all
// it wrote; killed when it outlives the bound.
std::string RunOnTerminal(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), DRUVEL_AGENT_CLI);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string output;
    if (pid < 0) return output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ServedMachine::kCommandSeconds);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{terminal, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) continue;
        const ssize_t got = read(terminal, buffer, sizeof(buffer));
        if (got <= 0) break;  // the agent ended: its side of the terminal closed
        output.append(buffer, (size_t)got);
    }
    close(terminal);
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return output;
}

// On a terminal backup, verify (and its comparison with an export) and restore draw their progress
// on one line, with rate and time left, and the summary follows on a line of its own.
TEST_F(AgentServiceTest, CommandLine_OnATerminal_ProgressThenSummaryOnItsOwnLine) {
    Serve({"--volumes", "1", "--size", "16M"});
    const std::string volume = ServedMachine::VolumePath(1);
    const std::string& dir = served_->Dir();
    struct Case {
        std::vector<std::string> Arguments;
        std::string Progress;  // the start of the progress line
        std::string Summary;   // the start of the summary's line
    };
    const Case cases[] = {
        {{"backup", volume, "--machine", dir, "--repo", repoDir_, "--block-size", "512"}, "\rbackup [", "backup 1: full"},
        {{"verify", "--repo", repoDir_}, "\rverify [", "verified:"},
        {{"verify", "--repo", repoDir_, "--backup", "1", "--against", volume, "--machine", dir},
         "\rcompare [",
         "backup 1 equals"},
        {{"restore", "--repo", repoDir_, "--backup", "1", "--to", dir + "/restored.img"}, "\rrestore [", "backup 1 restored to"},
    };
    for (const Case& c : cases) {
        const std::string output = RunOnTerminal(c.Arguments);
        const size_t summary = output.find(c.Summary);
        ASSERT_NE(summary, std::string::npos) << c.Arguments[0] << ": " << output;
        const size_t progress = output.find(c.Progress);
        EXPECT_NE(progress, std::string::npos) << output;
        EXPECT_LT(progress, summary) << output;
        EXPECT_NE(output.find("MB/s", progress), std::string::npos) << output;
        EXPECT_NE(output.find(" left", progress), std::string::npos) << output;
        ASSERT_GT(summary, 0u);
        EXPECT_EQ(output[summary - 1], '\n') << "the summary starts a line: " << output;
    }
}

// The command line over the service: each command with --json prints one document; a restore
// onto an export compares equal with verify --against, until the export is written; a damaged
// repository fails verify, naming backup and block.
TEST_F(AgentServiceTest, CommandLine_BackupRestoreOntoExportVerify_JsonOnEveryCommand) {
    Serve({"--volumes", "2", "--size", "4M"});
    const std::string volume = ServedMachine::VolumePath(1);
    const std::string other = ServedMachine::VolumePath(2);
    std::string lastOutput;  // of the last command run, stderr included
    auto runJson = [&](std::vector<std::string> arguments, int exitCode) {
        arguments.insert(arguments.begin(), DRUVEL_AGENT_CLI);
        arguments.push_back("--json");
        ProcessResult run = RunProcess(arguments, ServedMachine::kCommandSeconds);
        EXPECT_EQ(run.ExitCode, exitCode) << arguments[1] << ": " << run.Output;
        lastOutput = run.Output;
        // The output holds stderr too: progress lines, one JSON object each, before the document.
        std::string document;
        for (size_t start = 0, end; start < run.Output.size(); start = end + 1) {
            end = std::min(run.Output.find('\n', start), run.Output.size());
            const std::string line = run.Output.substr(start, end - start);
            if (line.rfind("{\"progress\"", 0) != 0) document += line + "\n";
        }
        return nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
    };
    auto writeVolume = [&](const std::string& name, uint64_t offset, char byte) {
        std::string error;
        nbd_handle* nbd = served_->Connect(name, &error);
        ASSERT_NE(nbd, nullptr) << error;
        std::vector<char> data(3 * kBlockSize, byte);
        EXPECT_EQ(nbd_pwrite(nbd, data.data(), data.size(), offset, 0), 0) << nbd_get_error();
        nbd_close(nbd);
    };
    const std::string& dir = served_->Dir();

    // volumes needs the control device alone: it answers with the machine operations out of reach
    // (as for a user who may not use them), and knows no size of an untracked volume.
    const std::string ops = served_->Path(service::kOpsSocketName);
    ASSERT_EQ(rename(ops.c_str(), (ops + ".away").c_str()), 0);
    nlohmann::json volumes = runJson({"volumes", "--machine", dir}, 0);
    ASSERT_EQ(rename((ops + ".away").c_str(), ops.c_str()), 0);
    EXPECT_EQ(volumes["counts"]["tracked"], 2);
    EXPECT_EQ(volumes["counts"]["active"], 0);
    ASSERT_EQ(volumes["volumes"].size(), 2u);
    EXPECT_EQ(volumes["volumes"][0]["tracking_state_name"], "idle");
    EXPECT_TRUE(volumes["volumes"][0]["volume_size"].is_null()) << volumes;
    EXPECT_TRUE(volumes["volumes"][0]["block_size"].is_null()) << volumes;

    nlohmann::json first = runJson({"backup", volume, "--machine", dir, "--repo", repoDir_}, 0);
    EXPECT_EQ(first["full"], true);
    EXPECT_NE(first["full_reason"].get<std::string>().find("first snapshot"), std::string::npos);
    EXPECT_EQ(first["blocks_copied"], first["volume_blocks"]);
    // The chain belongs to this volume: the service reports its mount-manager unique id.
    EXPECT_FALSE(first["volume_unique_id"].get<std::string>().empty()) << first;
    writeVolume(volume, 40 * kBlockSize, 'x');
    writeVolume(volume, 100 * kBlockSize, 'z');
    nlohmann::json second = runJson({"backup", volume, "--machine", dir, "--repo", repoDir_}, 0);
    EXPECT_EQ(second["full"], false);
    EXPECT_TRUE(second["full_reason"].is_null());
    EXPECT_EQ(second["blocks_copied"], 6);
    EXPECT_EQ(second["bitmap_blocks"], 6);
    nlohmann::json queried = runJson({"volumes", volume, "--machine", dir}, 0);
    ASSERT_EQ(queried["volumes"].size(), 1u);
    EXPECT_EQ(queried["volumes"][0]["tracking_state_name"], "tracking");
    EXPECT_EQ(queried["volumes"][0]["volume_size"], 4u << 20);
    EXPECT_EQ(queried["volumes"][0]["block_size"], kBlockSize);
    EXPECT_EQ(queried["counts"]["active"], 1);

    nlohmann::json chain = runJson({"chain", "--repo", repoDir_, "--png", dir + "/heat.png"}, 0);
    ASSERT_EQ(chain["backups"].size(), 2u);
    EXPECT_TRUE(HostFileExists(dir + "/heat.png"));
    EXPECT_EQ(runJson({"verify", "--repo", repoDir_}, 0)["ok"], true);
    EXPECT_NE(lastOutput.find("{\"progress\":\"verify\""), std::string::npos) << lastOutput;

    // Onto a file, and onto the other volume's export; both equal the volume, which nothing
    // wrote since backup 2.
    EXPECT_EQ(runJson({"restore", "--repo", repoDir_, "--backup", "2", "--to", dir + "/restored.img"}, 0)["restored"],
              true);
    EXPECT_EQ(ReadFile(dir + "/restored.img").size(), 4u << 20);
    EXPECT_EQ(runJson({"restore", "--repo", repoDir_, "--backup", "2", "--to", other, "--machine", dir, "--force"}, 0)["restored"],
              true);
    for (const std::string& against : {volume, other}) {
        nlohmann::json equal =
            runJson({"verify", "--repo", repoDir_, "--backup", "2", "--against", against, "--machine", dir}, 0);
        EXPECT_EQ(equal["ok"], true) << against;
        EXPECT_TRUE(equal["first_difference"].is_null()) << against;
    }
    writeVolume(other, 7 * kBlockSize + 512, 'y');
    nlohmann::json differs = runJson({"verify", "--repo", repoDir_, "--backup", "2", "--against", other, "--machine", dir}, 1);
    EXPECT_EQ(differs["ok"], false);
    EXPECT_EQ(differs["first_difference"], 7 * kBlockSize + 512);
    nlohmann::json notBefore =
        runJson({"verify", "--repo", repoDir_, "--backup", "1", "--against", volume, "--machine", dir}, 1);
    EXPECT_EQ(notBefore["first_difference"], 40 * kBlockSize) << "backup 1 predates the write";

    nlohmann::json forced = runJson({"backup", volume, "--machine", dir, "--repo", repoDir_, "--full"}, 0);
    EXPECT_EQ(forced["full"], true);
    EXPECT_NE(forced["full_reason"].get<std::string>().find("requested"), std::string::npos) << forced["full_reason"];
    EXPECT_EQ(forced["blocks_copied"], forced["volume_blocks"]);

    EXPECT_EQ(runJson({"reset", volume, "--machine", dir}, 0)["reset"], true);
    EXPECT_EQ(runJson({"volumes", volume, "--machine", dir}, 0)["volumes"][0]["tracking_state_name"], "idle");

    // A flipped byte in the stored bytes of block 40 of backup 2, which blocks 41 and 42 (the same
    // contents) share, and so do the same blocks of the full backup 3 (stored once).
    agent::Repository repository(repoDir_);
    const StoredBytes stored = LocateBlock(repository, 2, 40);
    ASSERT_FALSE(stored.Pack.empty());
    FlipByte(stored.Pack, stored.Offset + stored.Length / 2);
    nlohmann::json verify = runJson({"verify", "--repo", repoDir_}, 1);
    EXPECT_EQ(verify["ok"], false);
    ASSERT_EQ(verify["problems"].size(), 6u) << verify.dump();
    for (const nlohmann::json& problem : verify["problems"]) {
        EXPECT_TRUE(problem["backup"] == 2 || problem["backup"] == 3) << problem;
        const int block = problem["block"].get<int>();
        EXPECT_TRUE(block >= 40 && block <= 42) << block;
        const std::string what = problem["problem"];
        EXPECT_TRUE(what.find("checksum mismatch") != std::string::npos || what.find("damaged") != std::string::npos)
            << what;
    }
    EXPECT_TRUE(runJson({"restore", "--repo", repoDir_, "--backup", "2", "--to", dir + "/again.img"}, 1).contains("error"));
}

// Every service crash is a machine crash: after three, the boot-failure guard keeps the driver
// inactive. The status says so, the agent says why it has no control device and how to undo it,
// and the rearm command re-enables the driver from the next boot on.
TEST_F(AgentServiceTest, BootGuard_ThreeCrashes_VisibleInStatusAndAgentThenRearmed) {
    Serve({"--volumes", "1", "--size", "4M"});
    const std::string& dir = served_->Dir();
    auto status = [&]() {
        ProcessResult run = served_->Cli({"status", dir, "--json"});
        return nlohmann::json::parse(run.Output, nullptr, /*allow_exceptions=*/false);
    };
    EXPECT_EQ(status()["drivers"][0]["boot_guard_count"], 1);
    EXPECT_EQ(status()["drivers"][0]["inactive_by_boot_guard"], false);
    for (int crash = 0; crash < 3; ++crash) Power("crash");
    nlohmann::json disabled = status();
    EXPECT_EQ(disabled["drivers"][0]["boot_guard_count"], 3);
    EXPECT_EQ(disabled["drivers"][0]["inactive_by_boot_guard"], true);
    EXPECT_EQ(disabled["drivers"][0]["loaded"], true);
    ProcessResult text = served_->Cli({"status", dir});
    EXPECT_NE(text.Output.find("disabled itself after 3 unclean shutdowns"), std::string::npos) << text.Output;

    ProcessResult volumes = RunProcess({DRUVEL_AGENT_CLI, "volumes", "--machine", dir}, ServedMachine::kCommandSeconds);
    EXPECT_EQ(volumes.ExitCode, 1);
    EXPECT_NE(volumes.Output.find("the driver disabled itself after 3 unclean shutdowns"), std::string::npos)
        << volumes.Output;
    EXPECT_NE(volumes.Output.find("druvel-machine driver rearm " + dir), std::string::npos) << volumes.Output;

    EXPECT_EQ(served_->Cli({"driver", "rearm", dir}).ExitCode, 4) << "refused while the machine is up";
    ASSERT_EQ(served_->Cli({"down", dir}).ExitCode, 0);
    nlohmann::json down = status();
    EXPECT_EQ(down["boot_guard_count"], 3);
    EXPECT_EQ(down["inactive_by_boot_guard"], true);
    ProcessResult rearm = served_->Cli({"driver", "rearm", dir});
    EXPECT_EQ(rearm.ExitCode, 0) << rearm.Output;
    EXPECT_EQ(status()["boot_guard_count"], 0);
    ASSERT_EQ(served_->Cli({"up", dir}).ExitCode, 0);
    nlohmann::json active = status();
    EXPECT_EQ(active["drivers"][0]["boot_guard_count"], 1);
    EXPECT_EQ(active["drivers"][0]["inactive_by_boot_guard"], false);
    EXPECT_EQ(RunProcess({DRUVEL_AGENT_CLI, "volumes", "--machine", dir}, ServedMachine::kCommandSeconds).ExitCode, 0);
}

// The agent killed at random points of its backups, and the machine crashed during one: every
// backup that was committed verifies and restores equal to the volume it was taken of, and no
// half backup is visible.
TEST_F(AgentServiceTest, AgentKilledAtRandomPointsAndMachineCrash_EveryBackupVerifiesAndRestores) {
    Serve({"--volumes", "1", "--size", "16M"});
    const std::string volume = ServedMachine::VolumePath(1);
    agent::ServiceVolumeHost host(served_->Dir());
    std::mt19937_64 random(2027);
    auto writeSome = [&] {
        // After the crash the service's exports may take a moment to come back.
        std::unique_ptr<agent::NbdExport> device;
        for (int tries = 0; !device; ++tries) {
            try {
                device = host.OpenExport(volume);
            } catch (const agent::AgentError&) {
                if (tries == 500) throw;
                usleep(20000);
            }
        }
        std::vector<uint8_t> data(8 * kBlockSize);
        for (int i = 0; i < 40; ++i) {
            for (uint8_t& byte : data) byte = (uint8_t)random();
            device->Write((random() % (device->Size() / data.size())) * data.size(), data.data(), data.size());
        }
        device->Finish();
        return ReadExport(*device);
    };
    // Starts a backup in its own process group; returns its pid.
    auto startBackup = [&] {
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(DRUVEL_AGENT_CLI, DRUVEL_AGENT_CLI, "backup", volume.c_str(), "--machine", served_->Dir().c_str(),
                  "--repo", repoDir_.c_str(), (char*)nullptr);
            _exit(127);
        }
        setpgid(pid, pid);
        return pid;
    };
    // Waits a bounded time for the backup, killing it when it outlives the bound; its exit code.
    auto await = [](pid_t pid) {
        int status = 0;
        for (int i = 0; i < 6000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // How long one backup takes here, to kill within it.
    std::map<uint64_t, std::vector<char>> images;  // by backup number: the volume it was taken of
    agent::Repository repository(repoDir_);
    std::vector<char> image = writeSome();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(await(startBackup()), 0);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    images[1] = image;
    auto record = [&] {
        for (uint64_t number : repository.Backups()) {
            if (!images.count(number)) images[number] = image;
        }
    };
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        image = writeSome();
        const pid_t pid = startBackup();
        if (attempt % 4 == 3) {
            // Every fourth backup runs to its end, so that later ones build on a committed one
            // whatever the timing of the kills on a loaded host.
            ASSERT_EQ(await(pid), 0);
        } else {
            usleep((useconds_t)(random() % (uint64_t)(micros.count() * 5 / 4 + 1)));
            if (attempt == 5) {
                Power("crash");
            } else {
                kill(-pid, SIGKILL);
            }
            await(pid);
        }
        // A killed client never takes the machine down: the same serving process answers.
        ProcessResult status = served_->Cli({"status", served_->Dir()});
        ASSERT_EQ(status.ExitCode, 0) << status.Output;
        record();
    }
    image = writeSome();
    ProcessResult last = RunProcess({DRUVEL_AGENT_CLI, "backup", volume, "--machine", served_->Dir(), "--repo", repoDir_},
                                    ServedMachine::kCommandSeconds);
    ASSERT_EQ(last.ExitCode, 0) << last.Output;
    record();
    EXPECT_GT(images.size(), 2u);
    const std::vector<agent::VerifyProblem> problems = agent::VerifyRepository(repository);
    for (const agent::VerifyProblem& problem : problems) ADD_FAILURE() << problem.Describe();
    for (const auto& [number, expected] : images) {
        SCOPED_TRACE("backup " + std::to_string(number));
        const std::string restored = served_->Dir() + "/restored.img";
        agent::RestoreBackup(repository, number, restored, {.Force = true, .OnProgress = nullptr});
        EXPECT_TRUE(ReadFile(restored) == expected) << "the restore differs from the volume it was taken of";
    }
}
#endif

}  // namespace
