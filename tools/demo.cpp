// The main demonstration: the backup story on a simulated machine with two NTFS volumes. A
// workload creates, grows, overwrites and deletes files between backups; the backup agent, in this
// process on the driver's control device, takes four backups of each volume (the first full, the
// others incremental) with a clean reboot of the machine (shut down, the same state directory
// booted again) between the second round and the third. For each backup it prints why it was full
// or incremental and what it copied against the volume and a full backup; it checks the copied
// blocks against the machine's changed-block oracle (a block written since the previous backup
// began that an incremental did not copy fails the demo), verifies the repository and compares the
// backup, streaming, with the shadow copy it was taken from, byte for byte. It ends with the
// heat map of each volume's chain.
//
//   druvel_demo [--keep DIR] [--trace error|verbose]
//
// Without --keep the machine and its backups live in a fresh temporary directory and are deleted
// at the end; the heat maps stay. With --keep DIR everything stays in DIR; a DIR that holds a
// machine from an earlier run boots that machine again and its chains go on.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/backup.h"
#include "agent/chain_picture.h"
#include "agent/inprocess/machine_transport.h"
#include "agent/inprocess/machine_volume_host.h"
#include "agent/restore.h"
#include "agent/verify.h"
#include "filter/driver_entry.h"
#include "machine/machine.h"
#include "platform/host.h"
#include "platform/verifier.h"
#include "tools/command_line.h"

namespace {

constexpr uint32_t kBlockSize = 4096;
constexpr int kRounds = 4;
constexpr int kRebootBeforeRound = 3;
constexpr int kExitFailed = 1;

int g_violations = 0;

void CountViolation(const VerifierViolation& violation) {
    ++g_violations;
    fprintf(stderr, "verifier: %s in %s: %s\n", violation.Rule.c_str(), violation.Call.c_str(),
            violation.Message.c_str());
}

std::string Mib(uint64_t bytes) {
    char text[32];
    snprintf(text, sizeof(text), "%.1f MiB", (double)bytes / (1 << 20));
    return text;
}

std::string Percent(uint64_t part, uint64_t whole) {
    char text[32];
    snprintf(text, sizeof(text), "%.1f%%", whole == 0 ? 0.0 : 100.0 * (double)part / (double)whole);
    return text;
}

// The numbers of a run of backups: "3" or "1-3".
std::string Span(uint64_t first, uint64_t last) {
    return first == last ? std::to_string(last) : std::to_string(first) + "-" + std::to_string(last);
}

// The lines of a story: "  LABEL   volume N  text", then the details aligned under the text.
void Headline(const std::string& label, size_t volume, const std::string& text) {
    printf("  %-9s  volume %zu  %s\n", label.c_str(), volume + 1, text.c_str());
}
void Detail(const char* label, const std::string& text) { printf("%23s%-8s %s\n", "", label, text.c_str()); }

size_t VolumeIndex(Machine& machine, const std::u16string& volumeName) {
    for (size_t i = 0; i < machine.VolumeCount(); ++i) {
        if (agent::MachineVolumeName(machine.VolumeAt(i).Config()) == volumeName) return i;
    }
    throw agent::AgentError("the machine has no volume " + HostNarrow(volumeName));
}

// How many files a workload creates, grows (appends to), overwrites in place and deletes.
struct WorkloadPlan {
    int Create = 0;
    int Grow = 0;
    int Overwrite = 0;
    int Delete = 0;
};

constexpr WorkloadPlan kFirstFiles{12, 0, 0, 0};
constexpr WorkloadPlan kBetweenBackups{3, 3, 3, 2};
constexpr WorkloadPlan kDuringBackup{1, 1, 1, 0};

struct WorkloadDone {
    int Created = 0;
    int Grown = 0;
    int Overwritten = 0;
    int Deleted = 0;
    int Failed = 0;
    uint64_t BytesWritten = 0;
};

// Writes `length` random bytes at `offset` of the file, opened with the disposition.
bool WriteRandomBytes(UserModeFiles& files, const std::u16string& path, ULONG disposition, uint64_t offset,
                      size_t length, std::mt19937_64& random) {
    UserFileOpen how;
    how.Access = GENERIC_WRITE;
    how.ShareAccess = 0;
    how.Disposition = disposition;
    UserFileHandle handle = 0;
    if (files.Open(path, how, &handle) != STATUS_SUCCESS) return false;
    std::vector<UCHAR> data(length);
    for (UCHAR& byte : data) byte = (UCHAR)random();
    const bool written = files.Write(handle, offset, data.data(), (ULONG)data.size()) == STATUS_SUCCESS;
    files.Close(handle);
    return written;
}

// A program on the machine changing the files of the volume's "\demo" folder through user-mode
// file access: the file system writes through the top of the volume's stack, where the driver
// tracks them. Distinct existing files, picked at random, are grown, overwritten and deleted.
WorkloadDone RunWorkload(Machine& machine, size_t volume, const WorkloadPlan& plan, std::mt19937_64& random) {
    UserModeFiles& files = machine.Files();
    const std::u16string folder = machine.VolumeAt(volume).Config().DeviceName() + u"\\demo";
    WorkloadDone done;
    UserFileOpen how;
    how.Disposition = FILE_OPEN_IF;
    how.CreateOptions = FILE_DIRECTORY_FILE;
    UserFileHandle handle = 0;
    std::vector<NtfsDirectoryEntry> entries;
    if (files.Open(folder, how, &handle) != STATUS_SUCCESS || files.Close(handle) != STATUS_SUCCESS ||
        files.List(folder, &entries) != STATUS_SUCCESS) {
        done.Failed = 1;
        return done;
    }
    std::set<std::u16string> names;
    std::vector<NtfsDirectoryEntry> existing;
    for (const NtfsDirectoryEntry& entry : entries) {
        names.insert(entry.Name);
        if (!entry.Directory) existing.push_back(entry);
    }
    std::shuffle(existing.begin(), existing.end(), random);
    size_t picked = 0;
    auto count = [&done](bool ok, int* counter, uint64_t bytes) {
        if (!ok) {
            ++done.Failed;
            return;
        }
        ++*counter;
        done.BytesWritten += bytes;
    };
    for (int i = 0; i < plan.Grow && picked < existing.size(); ++i, ++picked) {
        const size_t length = 4096 + random() % (60 * 1024);
        count(WriteRandomBytes(files, folder + u"\\" + existing[picked].Name, FILE_OPEN, existing[picked].Size, length,
                               random),
              &done.Grown, length);
    }
    for (int i = 0; i < plan.Overwrite && picked < existing.size(); ++i, ++picked) {
        const uint64_t size = std::max<uint64_t>(existing[picked].Size, 1);
        const uint64_t offset = random() % size;
        const size_t length = (size_t)std::min<uint64_t>(size - offset, 4096 + random() % (28 * 1024));
        count(WriteRandomBytes(files, folder + u"\\" + existing[picked].Name, FILE_OPEN, offset, length, random),
              &done.Overwritten, length);
    }
    for (int i = 0; i < plan.Delete && picked < existing.size(); ++i, ++picked) {
        count(files.Delete(folder + u"\\" + existing[picked].Name) == STATUS_SUCCESS, &done.Deleted, 0);
    }
    for (int i = 0, number = 0; i < plan.Create; ++i) {
        std::u16string name;
        do {
            name = HostWiden("file-" + std::to_string(number++) + ".bin");
        } while (names.count(name) > 0);
        names.insert(name);
        const size_t length = 4096 + random() % (124 * 1024);
        count(WriteRandomBytes(files, folder + u"\\" + name, FILE_CREATE, 0, length, random), &done.Created, length);
    }
    return done;
}

// The agent's volume host in the story: while a backup copies from its shadow copy, the workload
// goes on changing the live volume, and the snapshot provider writes a block on the shadow copy
// (it belongs to this backup and, as the volume never held it, to the next incremental). The
// agent's deletion of the shadow copy is held back until the demo compared the backup's restore
// with it.
class StoryHost : public agent::VolumeHost {
public:
    StoryHost(Machine& machine, std::mt19937_64& random) : machine_(machine), inner_(machine), random_(random) {}

    uint64_t VolumeSize(const std::u16string& volumeName) override { return inner_.VolumeSize(volumeName); }
    agent::ShadowCopy CreateShadowCopy(const std::u16string& volumeName) override {
        agent::ShadowCopy shadow = inner_.CreateShadowCopy(volumeName);
        const uint64_t block = random_() % (shadow.Reader->Size() / kBlockSize);
        std::vector<UCHAR> data(kBlockSize, (UCHAR)(0xA0 + block % 16));
        if (machine_.StackOf(shadow.DeviceName)->Write(block * kBlockSize, data.data(), kBlockSize) == STATUS_SUCCESS) {
            shadowWrites_.insert(block);
        } else {
            ++failures_;
        }
        failures_ += RunWorkload(machine_, VolumeIndex(machine_, volumeName), kDuringBackup, random_).Failed;
        return shadow;
    }
    void DeleteShadowCopy(const std::u16string& deviceName) override { held_ = deviceName; }

    // The shadow copy of the last backup, until ReleaseShadowCopy.
    const std::u16string& HeldShadowCopy() const { return held_; }
    void ReleaseShadowCopy() {
        if (held_.empty()) return;
        const std::u16string deviceName = std::move(held_);
        held_.clear();
        inner_.DeleteShadowCopy(deviceName);
    }
    // The blocks written on shadow copies since the last call.
    std::set<uint64_t> TakeShadowWrites() { return std::exchange(shadowWrites_, {}); }
    int Failures() const { return failures_; }

private:
    Machine& machine_;
    agent::MachineVolumeHost inner_;
    std::mt19937_64& random_;
    std::u16string held_;
    std::set<uint64_t> shadowWrites_;
    int failures_ = 0;
};

// One volume's part of the story.
struct VolumeStory {
    size_t Index = 0;
    std::u16string Name;
    std::string RepositoryDir;
    std::string HeatMapPath;
    int LatestBackupBoot = 0;                 // the boot of this run that took the latest backup; 0: none
    std::set<uint64_t> PreviousShadowWrites;  // written on the latest backup's shadow copy
};

// The machine of one boot, with the agent's client on its control device.
struct Session {
    std::unique_ptr<::Machine> Machine;
    std::unique_ptr<agent::MachineControlTransport> Transport;
    std::unique_ptr<agent::TrackClient> Client;
    int Boot = 0;
};

const char* TrackingStateName(ULONG state) {
    static const char* const kNames[] = {"idle", "first snapshot", "tracking", "next snapshot"};
    return state < 4 ? kNames[state] : "unknown";
}

// Boots the machine with the driver and opens the control device; prints the volumes.
bool StartBoot(Session& session) {
    ++session.Boot;
    if (session.Machine->Boot({DriverImage{u"Druvel", DriverEntry}}) != STATUS_SUCCESS) {
        printf("boot %d failed\n", session.Boot);
        return false;
    }
    NTSTATUS status = agent::MachineControlTransport::Open(session.Machine->UserMode(), CallerIdentity::LocalSystem,
                                                           &session.Transport);
    if (!NT_SUCCESS(status)) {
        printf("cannot open the control device: %s\n", agent::TrackStatusName((ULONG)status).c_str());
        return false;
    }
    session.Client = std::make_unique<agent::TrackClient>(*session.Transport);
    for (size_t i = 0; i < session.Machine->VolumeCount(); ++i) {
        const VolumeConfig& config = session.Machine->VolumeAt(i).Config();
        const std::u16string name = agent::MachineVolumeName(config);
        agent::VolumeInfo info;
        const agent::Outcome outcome = session.Client->QueryVolume(name, info);
        char text[160];
        snprintf(text, sizeof(text), "%s  %s  %llu MiB  %s", HostNarrow(name).c_str(),
                 HostNarrow(config.DeviceName()).c_str(), (unsigned long long)(config.SizeBytes >> 20),
                 outcome.Ok() ? TrackingStateName(info.TrackingState) : outcome.Describe().c_str());
        Headline("driver", i, text);
    }
    return true;
}

// Clean shutdown: the agent's handle closed, then the machine's shutdown with its leak checkpoints.
void EndBoot(Session& session) {
    session.Client.reset();
    session.Transport.reset();
    session.Machine->Shutdown();
    printf("  shutdown   clean; verifier violations so far (leak checkpoints included): %d\n", g_violations);
}

void PrintVerification(const agent::Repository& repository, const agent::Manifest& manifest, Machine& machine,
                       const std::u16string& shadowCopy, bool* ok) {
    const std::vector<agent::VerifyProblem> problems = agent::VerifyRepository(repository, manifest.Number);
    if (!problems.empty()) {
        Detail("verify", std::to_string(problems.size()) + " PROBLEMS");
        for (size_t i = 0; i < problems.size() && i < 3; ++i) Detail("", problems[i].Describe());
        *ok = false;
        return;
    }
    agent::MachineDeviceReader shadow(machine, shadowCopy, manifest.VolumeSize);
    const std::optional<uint64_t> difference = agent::VerifyAgainst(repository, manifest.Number, shadow);
    const uint64_t base = repository.Chain(manifest.Number).front().Number;
    Detail("verify", (base == manifest.Number ? "backup " : "backups ") + Span(base, manifest.Number) +
                         " whole, every block's checksum matches");
    Detail("restore", difference ? "DIFFERS from its shadow copy at byte " + std::to_string(*difference)
                                 : "equals its shadow copy byte for byte");
    *ok = *ok && !difference;
}

// One backup of a volume, its checks and its lines. False when a check did not hold.
bool BackUp(Session& session, StoryHost& host, VolumeStory& volume) {
    Volume& device = session.Machine->VolumeAt(volume.Index);
    // The blocks written from above the driver since the latest backup began: an incremental must
    // copy every one. The oracle counts the next backup's from this one's begin.
    const std::set<ULONGLONG> written = device.ChangedBlocks(kBlockSize);
    device.MarkChanges();
    const bool afterReboot = volume.LatestBackupBoot != session.Boot;
    bool ok = true;
    try {
        agent::Repository repository(volume.RepositoryDir);
        agent::BackupOptions options;
        options.BlockSize = kBlockSize;
        const agent::Manifest manifest = agent::RunBackup(*session.Client, host, repository, volume.Name, options);
        const std::set<uint64_t> shadowWrites = host.TakeShadowWrites();
        volume.LatestBackupBoot = session.Boot;

        Headline("backup " + std::to_string(manifest.Number), volume.Index,
                 manifest.Full ? "full (" + manifest.FullReason + ")"
                               : "incremental (changes since backup " + std::to_string(*manifest.Parent) +
                                     (afterReboot ? ", kept across the reboot)" : ")"));
        Detail("copied", std::to_string(manifest.BlocksCopied) + " of " + std::to_string(manifest.VolumeBlocks()) +
                             " blocks (" + Percent(manifest.BlocksCopied, manifest.VolumeBlocks()) + "); " +
                             Mib(manifest.BytesCopied()) + " of a " + Mib(manifest.VolumeSize) + " full backup (" +
                             Percent(manifest.BytesCopied(), manifest.VolumeSize) + ")");
        if (manifest.Full) {
            Detail("oracle", "not needed: a full backup copies every block");
        } else {
            // An incremental copies exactly the blocks of the driver's bitmap: the blocks written
            // since the parent began, and those written on this and the parent's shadow copies.
            std::set<uint64_t> copied;
            repository.ForEachRecordedRun(manifest.Number, [&](uint64_t first, uint64_t count, bool) {
                for (uint64_t block = first; block < first + count; ++block) copied.insert(block);
            });
            std::set<uint64_t> onShadowCopies = shadowWrites;
            onShadowCopies.insert(volume.PreviousShadowWrites.begin(), volume.PreviousShadowWrites.end());
            std::set<uint64_t> expected(written.begin(), written.end());
            expected.insert(onShadowCopies.begin(), onShadowCopies.end());
            std::vector<uint64_t> missed;
            for (uint64_t block : expected) {
                if (copied.count(block) == 0) missed.push_back(block);
            }
            std::string verdict = "all copied";
            if (!missed.empty()) {
                verdict = std::to_string(missed.size()) + " MISSED:";
                for (size_t i = 0; i < missed.size() && i < 8; ++i) verdict += " " + std::to_string(missed[i]);
                if (missed.size() > 8) verdict += " ...";
            }
            Detail("oracle", std::to_string(written.size()) + " blocks written since backup " +
                                 std::to_string(*manifest.Parent) + " began, " + std::to_string(onShadowCopies.size()) +
                                 " on shadow copies: " + verdict);
            ok = missed.empty();
        }
        volume.PreviousShadowWrites = shadowWrites;
        PrintVerification(repository, manifest, *session.Machine, host.HeldShadowCopy(), &ok);
        host.ReleaseShadowCopy();
    } catch (const agent::AgentError& error) {
        Headline("backup", volume.Index, std::string("FAILED: ") + error.what());
        host.TakeShadowWrites();  // not the next volume's
        try {
            host.ReleaseShadowCopy();
        } catch (const agent::AgentError& again) {
            Detail("", again.what());
        }
        return false;
    }
    return ok;
}

// Runs the workload of a round on a volume and prints what it did. False when a write failed.
bool ChangeFiles(Machine& machine, const VolumeStory& volume, const WorkloadPlan& plan, std::mt19937_64& random) {
    const WorkloadDone done = RunWorkload(machine, volume.Index, plan, random);
    char text[160];
    snprintf(text, sizeof(text), "%d created, %d grown, %d overwritten, %d deleted: %s written", done.Created,
             done.Grown, done.Overwritten, done.Deleted, Mib(done.BytesWritten).c_str());
    Headline("workload", volume.Index, text + (done.Failed ? ", " + std::to_string(done.Failed) + " FAILED" : ""));
    return done.Failed == 0;
}

// The volume's chain in a line, and its heat map. Throws AgentError when the heat map cannot be
// written.
void SummarizeChain(const VolumeStory& volume) {
    const agent::Repository repository(volume.RepositoryDir);
    std::vector<agent::Manifest> manifests;
    uint64_t blocks = 0, bytes = 0, fullBytes = 0;
    int full = 0;
    for (uint64_t number : repository.Backups()) {
        manifests.push_back(repository.Load(number));
        blocks += manifests.back().BlocksCopied;
        bytes += manifests.back().BytesCopied();
        fullBytes += manifests.back().VolumeSize;
        full += manifests.back().Full ? 1 : 0;
    }
    char text[160];
    snprintf(text, sizeof(text), "%zu backups (%d full): %llu blocks, %s copied, %s of %zu full backups", manifests.size(),
             full, (unsigned long long)blocks, Mib(bytes).c_str(), Percent(bytes, fullBytes).c_str(), manifests.size());
    Headline("chain", volume.Index, text);
    agent::DrawChainPicture(agent::ChainPictureOf(repository, manifests), volume.HeatMapPath);
    Detail("heat map", volume.HeatMapPath);
}

// Where the run keeps its machine (StateDir) and its backups and heat maps (WorkDir).
struct Places {
    std::string WorkDir;
    std::string StateDir;
};

// The machine of the run: the one kept in keepDir (booted again), a new one there, or a new one in
// a temporary directory. NULL with *error when keepDir can hold no machine.
std::unique_ptr<Machine> MakeMachine(const std::string& keepDir, Places* places, std::string* error) {
    MachineConfig config;
    config.Volumes = {NtfsVolumeConfig(1, 16ull << 20), NtfsVolumeConfig(2, 32ull << 20)};
    if (keepDir.empty()) {
        places->WorkDir = HostMakeTempDirectory("druvel-demo");
        places->StateDir = places->WorkDir + "/machine";
        printf("state directory: %s (a temporary machine, deleted at the end)\n", places->StateDir.c_str());
        return Machine::Create(places->StateDir, config);
    }
    places->WorkDir = places->StateDir = keepDir;
    if (HostFileExists(keepDir) && !HostIsDirectory(keepDir)) {
        *error = keepDir + " is not a directory";
        return nullptr;
    }
    if (HostFileExists(keepDir + "/" + Machine::kConfigFileName)) {
        std::unique_ptr<Machine> kept = Machine::Open(keepDir);
        if (!kept) *error = keepDir + " holds a machine whose configuration cannot be read";
        if (kept) printf("state directory: %s (kept; booting its machine again)\n", keepDir.c_str());
        return kept;
    }
    if (HostIsDirectory(keepDir) && !HostIsEmptyDirectory(keepDir)) {
        *error = keepDir + " holds files but no machine";
        return nullptr;
    }
    std::unique_ptr<Machine> created = Machine::Create(keepDir, config);
    if (!created) *error = "cannot create a machine in " + keepDir;
    if (created) printf("state directory: %s (kept; a new machine)\n", keepDir.c_str());
    return created;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The backup story: a simulated machine with two NTFS volumes, a workload changing files, four "
                 "backups per volume with a clean reboot between the second and the third; each backup checked "
                 "against the machine's changed-block oracle, verified and restored.",
                 "druvel_demo"};
    std::string keepDir;
    app.add_option("--keep", keepDir,
                   "keep the machine, its backups and heat maps in DIR (created when missing or empty); a DIR that "
                   "holds a machine from an earlier run boots it again and its backup chains go on")
        ->option_text("DIR");
    std::string traceLevel;
    app.add_option("--trace", traceLevel,
                   "print the driver's trace records (failures; with verbose also every callback's entry and exit) "
                   "and its debugger lines on stderr")
        ->check(CLI::IsMember({"error", "verbose"}))
        ->option_text("error|verbose");
    app.footer("Exit codes: 0 every changed block was found, every backup verified and restored; 1 a check, the "
               "boot, a backup or the control device failed; 2 wrong arguments, or DIR can hold no machine.");
    if (int code = ParseCommandLine(app, argc, argv); code >= 0) return code;

    VerifierSetHandler(CountViolation);
    if (!traceLevel.empty()) {
        TraceSetSessionLevel(traceLevel == "verbose" ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_ERROR);
        SinksEchoTo(stderr);
    }
    printf("Druvel changed-block tracking demo: the backup story\n\n");
    Places places;
    std::string error;
    Session session;
    session.Machine = MakeMachine(keepDir, &places, &error);
    if (!session.Machine) return UsageError(app, error.empty() ? "cannot create a machine in " + places.StateDir : error);
    printf("backups:         %s/backups/volume-N, one repository per volume\n\n", places.WorkDir.c_str());
    printf("Between backups a workload changes files on each volume; while a backup copies from its\n"
           "shadow copy the workload goes on, and the snapshot provider writes a block on the shadow\n"
           "copy. The machine reboots cleanly between rounds %d and %d. Heat maps: a row per backup,\n"
           "a pixel per group of blocks, red where the backup copied.\n\n",
           kRebootBeforeRound - 1, kRebootBeforeRound);
    printf("boot 1\n");
    if (!StartBoot(session)) return kExitFailed;

    std::vector<VolumeStory> volumes;
    for (size_t i = 0; i < session.Machine->VolumeCount(); ++i) {
        const std::string number = std::to_string(i + 1);
        volumes.push_back(VolumeStory{i, agent::MachineVolumeName(session.Machine->VolumeAt(i).Config()),
                                      places.WorkDir + "/backups/volume-" + number,
                                      places.WorkDir + "/heat-map-volume-" + number + ".png", 0, {}});
    }
    bool ok = true;
    std::mt19937_64 random(20261216);
    for (int round = 1; round <= kRounds; ++round) {
        if (round == kRebootBeforeRound) {
            printf("\nreboot\n");
            EndBoot(session);
            session.Machine = Machine::Open(places.StateDir);
            printf("  boot %-4d  the same state directory booted again\n", session.Boot + 1);
            if (!session.Machine || !StartBoot(session)) return kExitFailed;
        }
        printf("\nround %d\n", round);
        const agent::Repository first(volumes[0].RepositoryDir);
        const bool firstFiles = round == 1 && (!first.Exists() || first.Backups().empty());
        for (const VolumeStory& volume : volumes) {
            ok = ChangeFiles(*session.Machine, volume, firstFiles ? kFirstFiles : kBetweenBackups, random) && ok;
        }
        StoryHost host(*session.Machine, random);
        for (VolumeStory& volume : volumes) ok = BackUp(session, host, volume) && ok;
        if (host.Failures() > 0) {
            printf("  meanwhile  %d writes during the backups FAILED\n", host.Failures());
            ok = false;
        }
    }
    printf("\nend\n");
    EndBoot(session);
    try {
        for (const VolumeStory& volume : volumes) SummarizeChain(volume);
    } catch (const agent::AgentError& failure) {
        printf("  %s\n", failure.what());
        ok = false;
    }
    ok = ok && g_violations == 0;
    printf("\n%s\n", ok ? "every changed block was found; every backup verified and restored" : "SOMETHING WENT WRONG");
    if (keepDir.empty()) {
        HostRemoveTree(places.StateDir);
        HostRemoveTree(places.WorkDir + "/backups");
        printf("deleted the temporary machine in %s and its backups; the heat maps stay\n", places.StateDir.c_str());
    } else {
        printf("kept the machine and its backups in %s: run again with --keep %s to boot it again\n",
               places.StateDir.c_str(), places.StateDir.c_str());
    }
    return ok ? 0 : kExitFailed;
}
