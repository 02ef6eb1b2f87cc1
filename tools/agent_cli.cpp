// The backup agent's command line.
//
//   druvel-agent volumes --machine DIR [VOLUME]
//   druvel-agent backup VOLUME --machine DIR --repo REPO [--block-size BYTES] [--full]
//   druvel-agent reset VOLUME --machine DIR
//   druvel-agent restore --repo REPO --backup N --to FILE_OR_EXPORT [--machine DIR] [--force]
//
// A restore writes over an existing file, or onto an export, only with --force; backup --full
// takes a full backup whatever the driver's history.
//   druvel-agent verify --repo REPO [--backup N] [--against EXPORT --machine DIR]
//   druvel-agent chain --repo REPO [--png FILE]
//
// Every command takes --json and then prints one JSON document on stdout. --machine names the
// state directory of a running machine service (druvel-machine up DIR): the agent opens its
// control device on the control socket, takes shadow copies through its machine operations and
// reads and writes volumes and shadow copies as NBD exports; volumes and reset use the control
// device alone. An export is named as the service names it: a volume by its \\?\Volume{GUID}
// path or device name, a shadow copy by its device name; a --to that begins with a backslash is an
// export, anything else a file. The commands that read a repository refuse one that does not
// exist.
// Copies and restores show their progress on stderr: a line redrawn in place when it is a
// terminal, one JSON line a second with --json.
// Every mistake of the command line is found before any work: exit code 2, one line on stderr.
// Exit codes: 0 done, 1 failed (or verify found problems), 2 wrong command line.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/backup.h"
#include "agent/heat_map.h"
#include "agent/progress_display.h"
#include "agent/restore.h"
#include "agent/service_host.h"
#include "agent/verify.h"
#include "platform/host.h"
#include "tools/command_line.h"

namespace {

constexpr int kExitFailed = 1;
constexpr uint32_t kMinBlockSize = 512;
constexpr uint32_t kMaxBlockSize = agent::kMaxExtentBytes;

// What the command line gave; each command reads its own.
struct Arguments {
    bool Json = false;
    std::string MachineDir, RepoDir, Volume, Queried, To, Against, Png;
    uint64_t BackupNumber = 0;
    uint32_t BlockSize = agent::BackupOptions{}.BlockSize;
    bool Full = false, Force = false;
};

// A subcommand: its parser and what it does. Run fills the JSON document printed with --json and
// returns the exit code; it throws AgentError on failure. Usage, when set, checks what the
// parser cannot (an empty string: fine) before anything runs.
struct Command {
    CLI::App* App = nullptr;
    std::function<int(const Arguments&, nlohmann::json& out)> Run;
    std::function<std::string(const Arguments&)> Usage;
};

// A whole decimal number from 1 on, that fits 64 bits (no sign, no other characters).
std::string PositiveNumber(const std::string& text) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return "not a number from 1 on: " + text;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value == 0) return "not a number from 1 on: " + text;
    return {};
}

std::string BlockSizeCheck(const std::string& text) {
    const std::string refusal = "not a power of two from " + std::to_string(kMinBlockSize) + " to " +
                                std::to_string(kMaxBlockSize) + ": " + text;
    if (!PositiveNumber(text).empty()) return refusal;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return value >= kMinBlockSize && value <= kMaxBlockSize && (value & (value - 1)) == 0 ? std::string() : refusal;
}

CLI::Option* AddMachine(CLI::App* command, Arguments& a, const char* what) {
    return command->add_option("--machine", a.MachineDir, what)->check(CLI::ExistingDirectory);
}

// A command on one volume of a running machine: --machine and the volume, both required.
CLI::App* AddVolumeCommand(CLI::App& app, Arguments& a, const char* name, const char* what) {
    CLI::App* command = app.add_subcommand(name, what);
    AddMachine(command, a, "directory of the running machine (druvel-machine up DIR)")->required();
    command->add_option("volume", a.Volume, "\\\\?\\Volume{GUID}")->required();
    return command;
}

// --repo of a command that reads the repository: it must exist.
void AddExistingRepo(CLI::App* command, Arguments& a) {
    command->add_option("--repo", a.RepoDir, "repository directory (must exist)")->required()->check(CLI::ExistingDirectory);
}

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

// The control device of --machine alone: what volumes and reset need (no machine operations).
class ControlDevice {
public:
    explicit ControlDevice(const std::string& dir)
        : transport_(agent::ServiceVolumeHost::OpenControl(dir)), client_(*transport_) {}
    agent::TrackClient& Client() { return client_; }

private:
    std::unique_ptr<agent::SocketControlTransport> transport_;
    agent::TrackClient client_;
};

const char* StateName(ULONG state) {
    static const char* const names[] = {"idle", "first-snapshot", "tracking", "next-snapshot"};
    return state < 4 ? names[state] : "unknown";
}

const char* DeviceKind(ULONG deviceType) { return deviceType == 7 ? "volume" : "shadow copy"; }

// A size the driver reports only for a volume it tracks: 0 means not known, not empty.
nlohmann::json Known(uint64_t value) { return value ? nlohmann::json(value) : nlohmann::json(nullptr); }

// Bytes in binary units ("64.0 MiB"), or "-" when not known.
std::string Bytes(uint64_t bytes) {
    if (bytes == 0) return "-";
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = (double)bytes;
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

nlohmann::json VolumeJson(const agent::VolumeInfo& info) {
    return {{"volume", HostNarrow(info.VolumeName)},
            {"device", HostNarrow(info.DeviceName)},
            {"device_type", info.DeviceType},
            {"tracking_state", info.TrackingState},
            {"tracking_state_name", StateName(info.TrackingState)},
            {"tracked", info.Tracked},
            {"volume_size", Known(info.VolumeSize)},
            {"block_size", Known(info.BlockSize)},
            {"bitmap_size", info.BitmapSize}};
}

// Shows a copy's progress on stderr while it runs; closed before the summary is printed.
agent::ProgressDisplay Display(const char* what, const Arguments& a) {
    return agent::ProgressDisplay(what, agent::ProgressDisplay::ModeFor(a.Json, stderr), stderr);
}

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
            {"blocks_copied", manifest.Blocks.size()},
            {"bytes_copied", manifest.BytesCopied()},
            {"volume_bytes", manifest.VolumeSize},
            {"created", manifest.Created}};
}

std::string Kind(const agent::Manifest& manifest) {
    return manifest.Full ? "full (" + manifest.FullReason + ")" : "incremental";
}

Command DefineVolumes(CLI::App& app, Arguments& a) {
    Command c;
    c.App = app.add_subcommand("volumes", "the counts of tracked devices, and each device with its tracking state");
    AddMachine(c.App, a, "directory of the running machine (druvel-machine up DIR)")->required();
    c.App->add_option("volume", a.Queried, "query only this \\\\?\\Volume{GUID}");
    c.Run = [](const Arguments& a, nlohmann::json& out) {
        ControlDevice control(a.MachineDir);
        agent::Counts counts;
        agent::Outcome outcome = control.Client().GetCounts(counts);
        if (!outcome.Ok()) throw agent::AgentError("counts of the tracked devices: " + outcome.Describe());
        std::vector<agent::VolumeInfo> infos;
        if (a.Queried.empty()) {
            outcome = control.Client().ListAll(TRACK_LIST_ALL, infos);
            if (!outcome.Ok()) throw agent::AgentError("list of the tracked devices: " + outcome.Describe());
        } else {
            infos.emplace_back();
            outcome = control.Client().QueryVolume(HostWiden(a.Queried), infos.back());
            if (!outcome.Ok()) throw agent::AgentError("query of " + a.Queried + ": " + outcome.Describe());
        }
        out = {{"counts", {{"tracked", counts.TrackedCount}, {"active", counts.ActiveCount}}},
               {"volumes", nlohmann::json::array()}};
        if (!a.Json) {
            printf("%-8s %-8s\n%-8u %-8u\n\n", "TRACKED", "ACTIVE", counts.TrackedCount, counts.ActiveCount);
            printf("%-50s %-12s %-15s %12s %9s %s\n", "VOLUME", "KIND", "STATE", "SIZE", "BLOCK", "DEVICE");
        }
        for (const agent::VolumeInfo& info : infos) {
            out["volumes"].push_back(VolumeJson(info));
            if (!a.Json) {
                // Size and block size are known only while the driver tracks the volume.
                printf("%-50s %-12s %-15s %12s %9s %s\n", HostNarrow(info.VolumeName).c_str(), DeviceKind(info.DeviceType),
                       StateName(info.TrackingState), Bytes(info.VolumeSize).c_str(),
                       info.BlockSize ? std::to_string(info.BlockSize).c_str() : "-", HostNarrow(info.DeviceName).c_str());
            }
        }
        return 0;
    };
    return c;
}

Command DefineBackup(CLI::App& app, Arguments& a) {
    Command c;
    c.App = AddVolumeCommand(app, a, "backup", "back a volume up into a repository (created when missing)");
    c.App->add_option("--repo", a.RepoDir, "repository directory")->required();
    c.App->add_option("--block-size", a.BlockSize, "bytes per block, a power of two from 512 to 1048576")
        ->capture_default_str()
        ->check(BlockSizeCheck);
    c.App->add_flag("--full", a.Full, "copy every block, whatever the driver's history (a new chain begins)");
    c.Run = [](const Arguments& a, nlohmann::json& out) {
        ServedMachine served(a.MachineDir);
        agent::Repository repository(a.RepoDir);
        agent::ProgressDisplay display = Display("backup", a);
        agent::BackupOptions options;
        options.BlockSize = a.BlockSize;
        options.Full = a.Full;
        options.OnProgress = display.Callback(a.BlockSize);
        std::optional<uint64_t> bitmapBlocks;
        options.OnBitmap = [&](const agent::ChangeBitmap& bitmap) { bitmapBlocks = bitmap.CountSet(); };
        agent::Manifest manifest = agent::RunBackup(served.Client(), served.Host(), repository, HostWiden(a.Volume), options);
        display.Close();
        out = Summary(manifest);
        out["bitmap_blocks"] = bitmapBlocks ? nlohmann::json(*bitmapBlocks) : nlohmann::json(nullptr);
        if (!a.Json) {
            printf("backup %llu: %s, %zu of %llu blocks, %llu of %llu bytes\n", (unsigned long long)manifest.Number,
                   Kind(manifest).c_str(), manifest.Blocks.size(), (unsigned long long)manifest.VolumeBlocks(),
                   (unsigned long long)manifest.BytesCopied(), (unsigned long long)manifest.VolumeSize);
        }
        return 0;
    };
    return c;
}

Command DefineReset(CLI::App& app, Arguments& a) {
    Command c;
    c.App = AddVolumeCommand(app, a, "reset", "stop tracking a volume");
    c.Run = [](const Arguments& a, nlohmann::json& out) {
        ControlDevice control(a.MachineDir);
        agent::Outcome outcome = control.Client().Reset(HostWiden(a.Volume));
        if (!outcome.Ok()) throw agent::AgentError("reset of " + a.Volume + ": " + outcome.Describe());
        out = {{"volume", a.Volume}, {"reset", true}};
        if (!a.Json) printf("%s: tracking reset\n", a.Volume.c_str());
        return 0;
    };
    return c;
}

Command DefineRestore(CLI::App& app, Arguments& a) {
    Command c;
    c.App = app.add_subcommand("restore", "rebuild the volume as it was at a backup");
    AddExistingRepo(c.App, a);
    c.App->add_option("--backup", a.BackupNumber, "backup number")->required()->check(PositiveNumber);
    c.App->add_option("--to", a.To, "file to write the volume image to, or an export of the --machine to write it onto")
        ->required();
    AddMachine(c.App, a, "directory of the running machine whose export --to names");
    c.App->add_flag("--force", a.Force, "write over an existing file, or onto an export (whose contents are replaced)");
    c.Usage = [](const Arguments& a) -> std::string {
        if (IsExportName(a.To) && a.MachineDir.empty()) return "--to " + a.To + " names an export: it needs --machine";
        if (!a.Force && IsExportName(a.To)) return "--to " + a.To + " is an export: its contents are replaced only with --force";
        if (!a.Force && HostFileExists(a.To)) return "--to " + a.To + " exists: it is written over only with --force";
        return {};
    };
    c.Run = [](const Arguments& a, nlohmann::json& out) {
        agent::Repository repository(a.RepoDir);
        agent::ProgressDisplay display = Display("restore", a);
        const agent::Progress progress = display.Callback(repository.Load(a.BackupNumber).BlockSize);
        if (IsExportName(a.To)) {
            std::unique_ptr<agent::NbdExport> target = agent::ServiceVolumeHost(a.MachineDir).OpenExport(a.To);
            agent::RestoreBackup(repository, a.BackupNumber, *target, progress);
        } else {
            agent::RestoreBackup(repository, a.BackupNumber, a.To, progress);
        }
        display.Close();
        out = {{"backup", a.BackupNumber}, {"to", a.To}, {"restored", true}};
        if (!a.Json) printf("backup %llu restored to %s\n", (unsigned long long)a.BackupNumber, a.To.c_str());
        return 0;
    };
    return c;
}

Command DefineVerify(CLI::App& app, Arguments& a) {
    Command c;
    c.App = app.add_subcommand("verify", "check block checksums and chains");
    AddExistingRepo(c.App, a);
    CLI::Option* backup =
        c.App->add_option("--backup", a.BackupNumber, "check only this backup and its chain")->check(PositiveNumber);
    CLI::Option* machine = AddMachine(c.App, a, "directory of the running machine holding the --against export");
    c.App->add_option("--against", a.Against, "also compare the restore of --backup byte for byte with this export "
                                              "of the --machine (a volume or shadow copy)")
        ->needs(backup)
        ->needs(machine);
    c.Run = [backup](const Arguments& a, nlohmann::json& out) {
        agent::Repository repository(a.RepoDir);
        std::optional<uint64_t> only;
        if (backup->count() > 0) only = a.BackupNumber;
        std::vector<agent::VerifyProblem> problems = agent::VerifyRepository(repository, only);
        out = {{"ok", problems.empty()}, {"problems", nlohmann::json::array()}};
        for (const agent::VerifyProblem& problem : problems) {
            out["problems"].push_back({{"backup", problem.Backup},
                                       {"block", problem.Block ? nlohmann::json(*problem.Block) : nlohmann::json(nullptr)},
                                       {"problem", problem.What}});
            if (!a.Json) printf("%s\n", problem.Describe().c_str());
        }
        if (!a.Json && problems.empty()) printf("verified: every block matches its checksum, every chain is whole\n");
        int exitCode = problems.empty() ? 0 : kExitFailed;
        if (!a.Against.empty() && problems.empty()) {
            std::unique_ptr<agent::NbdExport> device = agent::ServiceVolumeHost(a.MachineDir).OpenExport(a.Against);
            const std::string scratch = HostMakeTempDirectory("druvel-agent-verify");
            std::optional<uint64_t> difference;
            try {
                agent::RestoreBackup(repository, a.BackupNumber, scratch + "/restored.img");
                difference = agent::FirstDifference(scratch + "/restored.img", *device);
            } catch (...) {
                HostRemoveTree(scratch);
                throw;
            }
            HostRemoveTree(scratch);
            out["against"] = a.Against;
            out["first_difference"] = difference ? nlohmann::json(*difference) : nlohmann::json(nullptr);
            if (difference) {
                out["ok"] = false;
                exitCode = kExitFailed;
            }
            if (!a.Json) {
                if (difference) {
                    printf("backup %llu differs from %s at byte %llu\n", (unsigned long long)a.BackupNumber,
                           a.Against.c_str(), (unsigned long long)*difference);
                } else {
                    printf("backup %llu equals %s byte for byte\n", (unsigned long long)a.BackupNumber, a.Against.c_str());
                }
            }
        }
        return exitCode;
    };
    return c;
}

Command DefineChain(CLI::App& app, Arguments& a) {
    Command c;
    c.App = app.add_subcommand("chain", "list the backups of a repository");
    AddExistingRepo(c.App, a);
    c.App->add_option("--png", a.Png, "write the heat map of changed blocks to this PNG file");
    c.Run = [](const Arguments& a, nlohmann::json& out) {
        agent::Repository repository(a.RepoDir);
        std::vector<agent::Manifest> manifests;
        for (uint64_t number : repository.Backups()) manifests.push_back(repository.Load(number));
        out = {{"backups", nlohmann::json::array()}};
        for (const agent::Manifest& manifest : manifests) {
            out["backups"].push_back(Summary(manifest));
            if (!a.Json) {
                printf("%6llu  %-11s %8zu blocks %12llu bytes  %s\n", (unsigned long long)manifest.Number,
                       manifest.Full ? "full" : "incremental", manifest.Blocks.size(),
                       (unsigned long long)manifest.BytesCopied(), manifest.Full ? manifest.FullReason.c_str() : "");
            }
        }
        if (!a.Png.empty()) {
            agent::WriteHeatMap(manifests, a.Png);
            out["heat_map"] = a.Png;
            if (!a.Json) printf("heat map: %s\n", a.Png.c_str());
        }
        return 0;
    };
    return c;
}

void ReportFailure(const Arguments& a, const std::string& what) {
    if (a.Json) {
        printf("%s\n", nlohmann::json{{"error", what}}.dump(1).c_str());
    } else {
        fprintf(stderr, "druvel-agent: %s\n", what.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The backup agent: incremental backup chains of tracked volumes, restore and verification",
                 "druvel-agent"};
    app.footer("Progress goes to stderr: a line redrawn in place on a terminal, one JSON line a second with --json.\n"
               "Exit codes: 0 done, 1 failed or verify found problems, 2 wrong command line.");
    app.require_subcommand(1);
    Arguments a;
    app.add_flag("--json", a.Json, "print one JSON document on stdout");
    const std::vector<Command> commands = {DefineVolumes(app, a), DefineBackup(app, a), DefineReset(app, a),
                                           DefineRestore(app, a), DefineVerify(app, a),  DefineChain(app, a)};
    for (const Command& command : commands) command.App->add_flag("--json", a.Json, "print one JSON document on stdout");
    if (int code = ParseCommandLine(app, argc, argv); code >= 0) return code;

    for (const Command& command : commands) {
        if (!command.App->parsed()) continue;
        if (command.Usage) {
            if (const std::string mistake = command.Usage(a); !mistake.empty()) return UsageError(app, mistake);
        }
        nlohmann::json out;
        int exitCode = 0;
        try {
            exitCode = command.Run(a, out);
        } catch (const agent::AgentError& error) {
            ReportFailure(a, error.what());
            return kExitFailed;
        } catch (const std::exception& error) {
            // Not one of the agent's own failures (a malformed file, memory): reported the same way.
            ReportFailure(a, std::string("unexpected failure: ") + error.what());
            return kExitFailed;
        }
        if (a.Json) printf("%s\n", out.dump(1).c_str());
        return exitCode;
    }
    return kExitUsage;
}
