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
// A restore writes over an existing file, or onto an export, only with --force; backup --full
// takes a full backup whatever the driver's history and the repository's chain allow.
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
#include "agent/progress_display.h"
#include "agent/restore.h"
#include "agent/service_host.h"
#include "agent/verify.h"
#include "agent/volume_report.h"
#include "platform/host.h"
#include "tools/agent_cli/backup_commands.h"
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
    // The order of these members matters. They are built from top to bottom: the transport is
    // opened from host_, and client_ is built on the transport. Destruction runs the other way, so
    // the client goes before the transport it was given.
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

// Shows a copy's progress on stderr while it runs; closed before the summary is printed.
agent::ProgressDisplay Display(const char* what, const Arguments& a) {
    return agent::ProgressDisplay(what, agent::ProgressDisplay::ModeFor(a.Json, stderr), stderr);
}

// An empty name is not an export, so it is handled as a file path.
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

Command DefineVolumes(CLI::App& app, Arguments& a) {
    Command c;
    c.App = app.add_subcommand("volumes", "the counts of tracked devices, and each device with its tracking state");
    AddMachine(c.App, a, "directory of the running machine (druvel-machine up DIR)")->required();
    c.App->add_option("volume", a.Queried, "query only this \\\\?\\Volume{GUID}");
    c.Run = [](const Arguments& a, nlohmann::json& out) {
        ControlDevice control(a.MachineDir);
        agent::Counts counts;
        std::vector<agent::VolumeInfo> infos;
        agent::FetchVolumes(control.Client(), HostWiden(a.Queried), HostNarrow, counts, infos);
        out = agent::VolumesJson(counts, infos, HostNarrow);
        // Size and block size are known only while the driver tracks the volume ("-" else).
        if (!a.Json) fputs(agent::VolumesText(counts, infos, HostNarrow).c_str(), stdout);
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
                   Kind(manifest).c_str(), (size_t)manifest.BlocksCopied, (unsigned long long)manifest.VolumeBlocks(),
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
        agent::RestoreOptions options;
        options.Force = a.Force;
        options.OnProgress = display.Callback(repository.Load(a.BackupNumber).BlockSize);
        if (IsExportName(a.To)) {
            std::unique_ptr<agent::NbdExport> target = agent::ServiceVolumeHost(a.MachineDir).OpenExport(a.To);
            agent::RestoreBackup(repository, a.BackupNumber, *target, options);
        } else {
            agent::RestoreBackup(repository, a.BackupNumber, a.To, options);
        }
        display.Close();
        out = {{"backup", a.BackupNumber}, {"to", a.To}, {"restored", true}};
        if (!a.Json) printf("backup %llu restored to %s\n", (unsigned long long)a.BackupNumber, a.To.c_str());
        return 0;
    };
    return c;
}

// The block size verify's progress counts in: that of the backup named, else of the newest one
// readable (a repository's volumes rarely differ in it; the rate shown is then approximate).
uint32_t DisplayBlockSize(const agent::Repository& repository, std::optional<uint64_t> only) {
    std::vector<uint64_t> numbers = only ? std::vector<uint64_t>{*only} : repository.Backups();
    for (auto number = numbers.rbegin(); number != numbers.rend(); ++number) {
        try {
            return repository.Load(*number).BlockSize;
        } catch (const agent::AgentError&) {
            // Verify reports it.
        }
    }
    return 1;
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
        std::vector<agent::VerifyProblem> problems;
        {
            agent::ProgressDisplay display = Display("verify", a);
            problems = agent::VerifyRepository(repository, only, display.Callback(DisplayBlockSize(repository, only)));
        }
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
            std::optional<uint64_t> difference;
            {
                agent::ProgressDisplay display = Display("compare", a);
                difference = agent::VerifyAgainst(repository, a.BackupNumber, *device,
                                                  display.Callback(DisplayBlockSize(repository, only)));
            }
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

Command DefineChain(CLI::App& app, Arguments& a, BackupCommands& backupCommands) {
    Command c;
    c.App = app.add_subcommand("chain", "list the backups of a repository");
    AddExistingRepo(c.App, a);
    c.App->add_option("--png", a.Png, "write the picture of the chain to this PNG file");
    backupCommands.AddPolicyOptions(c.App);
    c.Run = [&backupCommands](const Arguments& a, nlohmann::json& out) {
        agent::Repository repository(a.RepoDir);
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
            if (a.Json) continue;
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
        if (!a.Png.empty()) {
            out["picture"] = backupCommands.DrawChain(repository, manifests, a.Png);
            if (!a.Json) printf("picture: %s\n", a.Png.c_str());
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
    BackupCommands backupCommands(app, a.Json);
    const std::vector<Command> commands = {DefineVolumes(app, a), DefineBackup(app, a),
                                           DefineReset(app, a),   DefineRestore(app, a),
                                           DefineVerify(app, a),  DefineChain(app, a, backupCommands)};
    for (const Command& command : commands) command.App->add_flag("--json", a.Json, "print one JSON document on stdout");
    if (int code = ParseCommandLine(app, argc, argv); code >= 0) return code;

    const Command* parsed = nullptr;
    for (const Command& command : commands) {
        if (command.App->parsed()) parsed = &command;
    }
    if (parsed && parsed->Usage) {
        if (const std::string mistake = parsed->Usage(a); !mistake.empty()) return UsageError(app, mistake);
    }
    nlohmann::json out;
    int exitCode = 0;
    try {
        if (parsed) {
            exitCode = parsed->Run(a, out);
        } else if (std::optional<int> code = backupCommands.Run(out)) {
            exitCode = *code;
        } else {
            return kExitUsage;
        }
    } catch (const agent::AgentError& error) {
        ReportFailure(a, error.what());
        return kExitFailed;
    } catch (const std::exception& error) {
        // Not one of the agent's own failures (a malformed file, memory): reported the same way.
        ReportFailure(a, std::string("unexpected failure: ") + error.what());
        return kExitFailed;
    }
    // A command that printed its own document (serve: its URI first) leaves out null.
    if (a.Json && !out.is_null()) printf("%s\n", out.dump(1).c_str());
    return exitCode;
}
