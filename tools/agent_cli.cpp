// The backup agent's command line.
//
//   druvel-agent volumes --machine DIR [VOLUME]
//   druvel-agent backup VOLUME --machine DIR --repo REPO [--block-size BYTES] [--full]
//   druvel-agent reset VOLUME --machine DIR
//   druvel-agent restore --repo REPO --backup N --to FILE_OR_EXPORT [--machine DIR] [--force]
//   druvel-agent verify --repo REPO [--backup N] [--against EXPORT --machine DIR]
//   druvel-agent chain --repo REPO [--png FILE [--keep-last N ...]]
//   prune, serve, ls and extract: tools/agent_cli/backup_commands.h
//
// Every command takes --json and then prints one JSON document on stdout. --machine names the
// state directory of a running machine service (druvel-machine up DIR): the agent opens its
// control device on the control socket, takes shadow copies through its machine operations and
// reads and writes volumes and shadow copies as NBD exports. An export is named as the service
// names it: a volume by its \\?\Volume{GUID} path or device name, a shadow copy by its device
// name; a --to that begins with a backslash is an export, anything else a file.
// Copies and restores draw a progress bar on stderr when it is a terminal.
// Exit codes: 0 done, 1 failed (or verify found problems), 2 wrong command line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/backup.h"
#include "agent/restore.h"
#include "agent/service_host.h"
#include "agent/verify.h"
#include "agent/volume_report.h"
#include "platform/host.h"
#include "tools/agent_cli/backup_commands.h"
#include "tools/command_line.h"

namespace {

constexpr int kExitFailed = 1;

// Blocks done and MB/s on one line of stderr, redrawn in place; nothing when stderr is no terminal.
class ProgressBar {
public:
    ProgressBar(const char* what, uint32_t blockSize)
        : what_(what), blockSize_(blockSize), enabled_(isatty(STDERR_FILENO) == 1),
          start_(std::chrono::steady_clock::now()) {}
    ~ProgressBar() {
        if (enabled_ && drawn_) fprintf(stderr, "\n");
    }
    agent::Progress Callback() {
        if (!enabled_) return nullptr;
        return [this](uint64_t done, uint64_t total) { Draw(done, total); };
    }

private:
    void Draw(uint64_t done, uint64_t total) {
        if (done != total && done % 64 != 0) return;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double rate = seconds > 0 ? (double)done * blockSize_ / seconds / 1e6 : 0;
        const int width = 30;
        const int filled = total ? (int)(width * done / total) : width;
        fprintf(stderr, "\r%s [%s%s] %llu/%llu blocks %.1f MB/s", what_, std::string(filled, '#').c_str(),
                std::string(width - filled, '.').c_str(), (unsigned long long)done, (unsigned long long)total, rate);
        drawn_ = true;
    }
    const char* what_;
    uint32_t blockSize_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};

// The running machine of --machine with the agent's client of its control device.
class ServedMachine {
public:
    explicit ServedMachine(const std::string& dir) : host_(dir), transport_(host_.OpenControl()), client_(*transport_) {}
    agent::ServiceVolumeHost& Host() { return host_; }
    agent::TrackClient& Client() { return client_; }

private:
    agent::ServiceVolumeHost host_;
    std::unique_ptr<agent::SocketControlTransport> transport_;
    agent::TrackClient client_;
};

bool IsExportName(const std::string& name) { return !name.empty() && name[0] == '\\'; }

nlohmann::json Summary(const agent::Manifest& manifest) {
    return {{"backup", manifest.Number},
            {"volume", manifest.VolumeName},
            {"full", manifest.Full},
            {"full_reason", manifest.Full ? nlohmann::json(manifest.FullReason) : nlohmann::json(nullptr)},
            {"parent", manifest.Parent ? nlohmann::json(*manifest.Parent) : nlohmann::json(nullptr)},
            {"snapshot_guid", manifest.SnapshotGuid},
            {"block_size", manifest.BlockSize},
            {"volume_blocks", manifest.VolumeBlocks()},
            {"blocks_copied", manifest.BlocksCopied},
            {"bytes_copied", manifest.BytesCopied()},
            {"zero_blocks", manifest.ZeroBlocks},
            {"duplicate_blocks", manifest.DuplicateBlocks},
            {"stored_bytes", manifest.StoredBytes},
            {"machine", manifest.MachineId},
            {"volume_unique_id", manifest.VolumeUniqueId},
            {"volume_bytes", manifest.VolumeSize},
            {"created", manifest.Created}};
}

std::string Kind(const agent::Manifest& manifest) {
    return manifest.Full ? "full (" + manifest.FullReason + ")" : "incremental";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The backup agent: incremental backup chains of tracked volumes, restore and verification",
                 "druvel-agent"};
    app.footer("Exit codes: 0 done, 1 failed or verify found problems, 2 wrong command line.");
    app.require_subcommand(1);
    bool json = false;
    std::string machineDir, repoDir, volume, to, png;
    uint64_t backupNumber = 0;
    uint32_t blockSize = 4096;
    bool fullBackup = false, force = false;
    app.add_flag("--json", json, "print one JSON document on stdout");

    CLI::App* volumes =
        app.add_subcommand("volumes", "the counts of tracked devices, and each device with its tracking state");
    CLI::App* backup = app.add_subcommand("backup", "back a volume up into a repository");
    CLI::App* reset = app.add_subcommand("reset", "stop tracking a volume");
    CLI::App* restore = app.add_subcommand("restore", "rebuild the volume as it was at a backup");
    CLI::App* verify = app.add_subcommand("verify", "check block checksums and chains");
    CLI::App* chain = app.add_subcommand("chain", "list the backups of a repository");
    for (CLI::App* command : {volumes, backup, reset}) {
        command->add_option("--machine", machineDir, "directory of the running machine (druvel-machine up DIR)")
            ->required()
            ->check(CLI::ExistingDirectory);
    }
    for (CLI::App* command : {backup, reset}) command->add_option("volume", volume, "\\\\?\\Volume{GUID}")->required();
    for (CLI::App* command : {backup, restore, verify, chain}) {
        command->add_option("--repo", repoDir, "repository directory")->required();
    }
    for (CLI::App* command : {volumes, backup, reset, restore, verify, chain}) {
        command->add_flag("--json", json, "print one JSON document on stdout");
    }
    backup->add_option("--block-size", blockSize, "bytes per block, a power of two")
        ->check([](const std::string& text) {
            unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
            return value >= 512 && (value & (value - 1)) == 0 ? std::string() : "not a power of two of at least 512";
        });
    backup->add_flag("--full", fullBackup, "take a full backup whatever the chain and the driver's history allow");
    restore->add_option("--backup", backupNumber, "backup number")->required();
    restore->add_flag("--force", force, "overwrite an existing file, or write onto an export");
    restore->add_option("--to", to, "file to write the volume image to, or an export of the --machine to write it onto")
        ->required();
    restore->add_option("--machine", machineDir, "directory of the running machine whose export --to names")
        ->check(CLI::ExistingDirectory);
    std::string queried;
    volumes->add_option("volume", queried, "query only this \\\\?\\Volume{GUID}");
    CLI::Option* verifyBackup = verify->add_option("--backup", backupNumber, "check only this backup and its chain");
    std::string against;
    CLI::Option* againstOption =
        verify->add_option("--against", against, "also compare the restore of --backup byte for byte with this export "
                                                 "of the --machine (a volume or shadow copy)")
            ->needs(verifyBackup);
    verify->add_option("--machine", machineDir, "directory of the running machine holding the --against export")
        ->check(CLI::ExistingDirectory);
    chain->add_option("--png", png, "write the picture of the chain to this PNG file");
    BackupCommands backupCommands(app, json);
    backupCommands.AddPolicyOptions(chain);
    if (int code = ParseCommandLine(app, argc, argv); code >= 0) return code;

    nlohmann::json out;
    int exitCode = 0;
    try {
        if (std::optional<int> code = backupCommands.Run(out)) {
            exitCode = *code;
        } else if (volumes->parsed()) {
            ServedMachine served(machineDir);
            agent::Counts counts;
            std::vector<agent::VolumeInfo> infos;
            agent::FetchVolumes(served.Client(), HostWiden(queried), HostNarrow, counts, infos);
            out = agent::VolumesJson(counts, infos, HostNarrow);
            if (!json) fputs(agent::VolumesText(counts, infos, HostNarrow).c_str(), stdout);
        } else if (backup->parsed()) {
            ServedMachine served(machineDir);
            agent::Repository repository(repoDir);
            ProgressBar bar("backup", blockSize);
            agent::BackupOptions options;
            options.BlockSize = blockSize;
            options.Full = fullBackup;
            options.OnProgress = bar.Callback();
            std::optional<uint64_t> bitmapBlocks;
            options.OnBitmap = [&](const agent::ChangeBitmap& bitmap) { bitmapBlocks = bitmap.CountSet(); };
            agent::Manifest manifest =
                agent::RunBackup(served.Client(), served.Host(), repository, HostWiden(volume), options);
            out = Summary(manifest);
            out["bitmap_blocks"] = bitmapBlocks ? nlohmann::json(*bitmapBlocks) : nlohmann::json(nullptr);
            if (!json) {
                printf("backup %llu: %s, %zu of %llu blocks, %llu of %llu bytes\n", (unsigned long long)manifest.Number,
                       Kind(manifest).c_str(), (size_t)manifest.BlocksCopied, (unsigned long long)manifest.VolumeBlocks(),
                       (unsigned long long)manifest.BytesCopied(), (unsigned long long)manifest.VolumeSize);
            }
        } else if (reset->parsed()) {
            ServedMachine served(machineDir);
            agent::Outcome outcome = served.Client().Reset(HostWiden(volume));
            if (!outcome.Ok()) throw agent::AgentError("reset of " + volume + ": " + outcome.Describe());
            out = {{"volume", volume}, {"reset", true}};
            if (!json) printf("%s: tracking reset\n", volume.c_str());
        } else if (restore->parsed()) {
            agent::Repository repository(repoDir);
            ProgressBar bar("restore", repository.Load(backupNumber).BlockSize);
            agent::RestoreOptions options;
            options.Force = force;
            options.OnProgress = bar.Callback();
            if (IsExportName(to)) {
                if (machineDir.empty()) throw agent::AgentError("--to " + to + " names an export: it needs --machine");
                std::unique_ptr<agent::NbdExport> target = agent::ServiceVolumeHost(machineDir).OpenExport(to);
                agent::RestoreBackup(repository, backupNumber, *target, options);
            } else {
                agent::RestoreBackup(repository, backupNumber, to, options);
            }
            out = {{"backup", backupNumber}, {"to", to}, {"restored", true}};
            if (!json) printf("backup %llu restored to %s\n", (unsigned long long)backupNumber, to.c_str());
        } else if (verify->parsed()) {
            agent::Repository repository(repoDir);
            std::optional<uint64_t> only;
            if (verifyBackup->count() > 0) only = backupNumber;
            std::vector<agent::VerifyProblem> problems = agent::VerifyRepository(repository, only);
            out = {{"ok", problems.empty()}, {"problems", nlohmann::json::array()}};
            for (const agent::VerifyProblem& problem : problems) {
                out["problems"].push_back({{"backup", problem.Backup},
                                           {"block", problem.Block ? nlohmann::json(*problem.Block) : nlohmann::json(nullptr)},
                                           {"problem", problem.What}});
                if (!json) printf("%s\n", problem.Describe().c_str());
            }
            if (!json && problems.empty()) printf("verified: every block matches its checksum, every chain is whole\n");
            if (againstOption->count() > 0 && problems.empty()) {
                if (machineDir.empty()) throw agent::AgentError("--against needs --machine");
                std::unique_ptr<agent::NbdExport> device = agent::ServiceVolumeHost(machineDir).OpenExport(against);
                const std::optional<uint64_t> difference = agent::VerifyAgainst(repository, backupNumber, *device);
                out["against"] = against;
                out["first_difference"] = difference ? nlohmann::json(*difference) : nlohmann::json(nullptr);
                if (difference) {
                    out["ok"] = false;
                    exitCode = kExitFailed;
                }
                if (!json) {
                    if (difference) {
                        printf("backup %llu differs from %s at byte %llu\n", (unsigned long long)backupNumber,
                               against.c_str(), (unsigned long long)*difference);
                    } else {
                        printf("backup %llu equals %s byte for byte\n", (unsigned long long)backupNumber, against.c_str());
                    }
                }
            }
            if (!problems.empty()) exitCode = kExitFailed;
        } else if (chain->parsed()) {
            agent::Repository repository(repoDir);
            const std::unique_ptr<agent::RepositoryLock> lock = repository.LockForReading("chain");
            std::vector<agent::Manifest> manifests;
            out = {{"backups", nlohmann::json::array()}};
            for (uint64_t number : repository.Backups()) {
                // A damaged manifest or a broken chain is listed with its cause; the chain goes on.
                nlohmann::json entry;
                std::string broken;
                try {
                    manifests.push_back(repository.Load(number));
                    entry = Summary(manifests.back());
                    repository.Chain(number);
                } catch (const agent::AgentError& error) {
                    broken = error.what();
                    if (entry.is_null()) entry = {{"backup", number}};
                }
                entry["broken"] = broken.empty() ? nlohmann::json(nullptr) : nlohmann::json(broken);
                out["backups"].push_back(entry);
                if (json) continue;
                if (manifests.empty() || manifests.back().Number != number) {
                    printf("%6llu  damaged: %s\n", (unsigned long long)number, broken.c_str());
                    continue;
                }
                const agent::Manifest& manifest = manifests.back();
                printf("%6llu  %-11s %8llu blocks %12llu bytes  %s%s\n", (unsigned long long)manifest.Number,
                       manifest.Full ? "full" : "incremental", (unsigned long long)manifest.BlocksCopied,
                       (unsigned long long)manifest.BytesCopied(), manifest.Full ? manifest.FullReason.c_str() : "",
                       broken.empty() ? "" : ("BROKEN: " + broken).c_str());
            }
            if (!png.empty()) {
                out["picture"] = backupCommands.DrawChain(repository, manifests, png);
                if (!json) printf("picture: %s\n", png.c_str());
            }
        }
    } catch (const agent::AgentError& error) {
        if (json) {
            printf("%s\n", nlohmann::json{{"error", error.what()}}.dump(1).c_str());
        } else {
            fprintf(stderr, "druvel-agent: %s\n", error.what());
        }
        return kExitFailed;
    }
    if (json && !out.is_null()) printf("%s\n", out.dump(1).c_str());
    return exitCode;
}
