// The main demonstration: a simulated machine with two NTFS volumes boots with the driver; a
// program writes files on the volumes; the backup agent runs three backup cycles per volume
// through the control device (begin, shadow copy, get the changed-block bitmap with the shadow
// copy's writes folded in, complete) and checks each bitmap against the blocks that changed on the
// volume's image since the base snapshot began (file data and the file system's own records); the
// machine shuts down cleanly and the verifier reports what it saw.
//
//   druvel_demo [--keep DIR] [--trace error|verbose]
//
// Without --keep the machine lives in a fresh temporary directory that is deleted at the end. With
// --keep DIR it stays in DIR; a DIR that holds a machine from an earlier run boots that machine
// again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/inprocess/machine_transport.h"
#include "agent/track_client.h"
#include "driver/driver_entry.h"
#include "machine/machine.h"
#include "platform/host.h"
#include "platform/verifier.h"
#include "tools/command_line.h"

namespace {

constexpr ULONG kBlockSize = 4096;

int g_violations = 0;

void CountViolation(const VerifierViolation& violation) {
    ++g_violations;
    fprintf(stderr, "verifier: %s in %s: %s\n", violation.Rule.c_str(), violation.Call.c_str(),
            violation.Message.c_str());
}

std::u16string SnapshotGuid(int cycle, size_t volume) {
    char text[64];
    snprintf(text, sizeof(text), "{%08x-0000-4000-8000-%012zx}", 0xD0000000u + (unsigned)cycle, volume);
    return HostWiden(text);
}

// Writes random 4 KiB blocks (some partial, some spanning two blocks) through the top of a stack
// and remembers every block touched: the snapshot provider's writes on a shadow copy.
void WriteRandomly(DeviceStack& stack, std::mt19937_64& random, int writes, std::set<ULONG64>& touched) {
    const ULONG64 blocks = stack.GetVolume().Config().SizeBytes / kBlockSize;
    std::vector<UCHAR> data(2 * kBlockSize);
    for (int i = 0; i < writes; ++i) {
        ULONG64 block = random() % (blocks - 1);
        ULONG offsetInBlock = (ULONG)(random() % 8) * 512;
        ULONG length = (ULONG)(1 + random() % 8) * 512;
        for (UCHAR& byte : data) byte = (UCHAR)random();
        ULONG64 offset = block * kBlockSize + offsetInBlock;
        if (stack.Write(offset, data.data(), length) != STATUS_SUCCESS) {
            printf("  write at %llu failed\n", (unsigned long long)offset);
            continue;
        }
        for (ULONG64 b = offset / kBlockSize; b <= (offset + length - 1) / kBlockSize; ++b) touched.insert(b);
    }
}

// A program on the machine creates, rewrites and grows files of random sizes in the volume's
// "demo" folder (user-mode file access; the file system writes through the top of the stack).
// Returns the number of files written.
int WriteFiles(Machine& machine, size_t volume, std::mt19937_64& random, int files) {
    const std::u16string folder = machine.VolumeAt(volume).Config().DeviceName() + u"\\demo";
    UserFileHandle handle;
    UserFileOpen how;
    how.Disposition = FILE_OPEN_IF;
    how.CreateOptions = FILE_DIRECTORY_FILE;
    if (machine.Files().Open(folder, how, &handle) != STATUS_SUCCESS) return 0;
    machine.Files().Close(handle);
    how.CreateOptions = 0;
    int written = 0;
    std::vector<UCHAR> data;
    for (int i = 0; i < files; ++i) {
        std::string name = "file-" + std::to_string(random() % 24) + ".bin";
        how.Access = GENERIC_WRITE;
        how.ShareAccess = 0;
        how.Disposition = random() % 3 == 0 ? FILE_OPEN_IF : FILE_OVERWRITE_IF;  // grow or replace
        if (machine.Files().Open(folder + u"\\" + HostWiden(name), how, &handle) != STATUS_SUCCESS) continue;
        data.resize(1 + random() % (96 * 1024));
        for (UCHAR& byte : data) byte = (UCHAR)random();
        ULONGLONG offset = how.Disposition == FILE_OPEN_IF ? random() % (64 * 1024) : 0;
        if (machine.Files().Write(handle, offset, data.data(), (ULONG)data.size()) == STATUS_SUCCESS) ++written;
        machine.Files().Close(handle);
    }
    return written;
}

// The volume's image as the host sees it: what completed writes left there.
std::vector<UCHAR> ImageOf(Machine& machine, size_t volume) {
    const Volume& device = machine.VolumeAt(volume);
    std::vector<UCHAR> image(device.Config().SizeBytes);
    if (!device.ReadImage(0, image.data(), image.size())) image.clear();
    return image;
}

// The blocks whose content differs between two images of a volume.
std::set<ULONG64> ChangedBlocks(const std::vector<UCHAR>& before, const std::vector<UCHAR>& after) {
    std::set<ULONG64> changed;
    for (size_t offset = 0; offset < before.size() && offset < after.size(); offset += kBlockSize) {
        if (memcmp(before.data() + offset, after.data() + offset, kBlockSize) != 0) changed.insert(offset / kBlockSize);
    }
    return changed;
}

bool Check(const agent::Outcome& outcome, const char* what) {
    if (outcome.Ok()) return true;
    printf("  %s: %s\n", what, outcome.Describe().c_str());
    return false;
}

struct VolumeState {
    size_t Index;
    std::u16string Name;
    std::vector<UCHAR> BaseImage;             // the volume's image when the base snapshot began
    std::set<ULONG64> ShadowWritesSinceBase;  // blocks written on the base snapshot's shadow copy
};

// One backup cycle of one volume. Returns false when something did not hold.
bool RunCycle(Machine& machine, agent::TrackClient& agent, VolumeState& volume, int cycle, std::mt19937_64& random) {
    const ULONG64 size = machine.VolumeAt(volume.Index).Config().SizeBytes;
    const std::u16string guid = SnapshotGuid(cycle, volume.Index);
    if (!Check(agent.SnapshotBegin(volume.Name, size, kBlockSize, guid), "begin")) return false;
    std::vector<UCHAR> imageAtBegin = ImageOf(machine, volume.Index);

    std::u16string shadowName;
    if (machine.CreateShadowCopy(volume.Index, ShadowCopyOptions{}, &shadowName) != STATUS_SUCCESS) {
        printf("  shadow copy failed\n");
        return false;
    }
    // Files keep changing while the snapshot is taken, and from the second cycle on the snapshot
    // provider also writes a few blocks on the shadow copy (folded in by the bitmap request):
    // both belong in this cycle's bitmap and the next.
    std::set<ULONG64> shadowWrites;
    if (cycle > 1) WriteRandomly(*machine.StackOf(shadowName), random, 3, shadowWrites);
    int files = WriteFiles(machine, volume.Index, random, 4);

    bool ok = true;
    if (cycle == 1) {
        printf("  cycle 1: first snapshot: full backup of %llu blocks from %s (%d files written meanwhile)\n",
               (unsigned long long)(size / kBlockSize), HostNarrow(shadowName).c_str(), files);
    } else {
        agent::ChangeBitmap bitmap;
        agent::GetBitmapOptions options;
        options.SnapshotDeviceName = shadowName;
        ok = Check(agent.GetBitmap(volume.Name, guid, options, bitmap), "get bitmap");
        if (ok) {
            // Every block that changed on the volume since the base snapshot began, and every block
            // written on the shadow copies since then, must be in the bitmap.
            std::set<ULONG64> onVolume = ChangedBlocks(volume.BaseImage, ImageOf(machine, volume.Index));
            std::set<ULONG64> expected = onVolume;
            expected.insert(volume.ShadowWritesSinceBase.begin(), volume.ShadowWritesSinceBase.end());
            expected.insert(shadowWrites.begin(), shadowWrites.end());
            ULONG64 missed = 0;
            for (ULONG64 block : expected) missed += bitmap.IsSet(block) ? 0 : 1;
            ULONG64 changed = bitmap.CountSet();
            printf("  cycle %d: %llu blocks set in the bitmap; %zu changed on the volume since the base snapshot "
                   "began (%d files written during the snapshot), %zu written on shadow copies; missed: %llu, "
                   "set but unchanged (rewritten with the same content): %llu\n",
                   cycle, (unsigned long long)changed, onVolume.size(), files,
                   volume.ShadowWritesSinceBase.size() + shadowWrites.size(), (unsigned long long)missed,
                   (unsigned long long)(changed - (expected.size() - missed)));
            ok = missed == 0;
        }
    }
    ok = Check(agent.SnapshotComplete(volume.Name, guid, shadowName), "complete") && ok;
    machine.DeleteShadowCopy(shadowName);
    // The new base is this snapshot.
    volume.BaseImage = std::move(imageAtBegin);
    volume.ShadowWritesSinceBase = shadowWrites;
    return ok;
}

constexpr int kExitFailed = 1;

// The machine of the run: the one kept in keepDir (booted again), a new one there, or a new one in
// a temporary directory. NULL with *error when keepDir can hold no machine.
std::unique_ptr<Machine> MakeMachine(const std::string& keepDir, std::string* stateDir, std::string* error) {
    MachineConfig config;
    config.Volumes = {NtfsVolumeConfig(1, 64ull << 20), NtfsVolumeConfig(2, 128ull << 20)};
    if (keepDir.empty()) {
        *stateDir = HostMakeTempDirectory("druvel-demo");
        printf("state directory: %s (a temporary machine, deleted at the end)\n\n", stateDir->c_str());
        return Machine::Create(*stateDir, config);
    }
    *stateDir = keepDir;
    if (HostFileExists(keepDir) && !HostIsDirectory(keepDir)) {
        *error = keepDir + " is not a directory";
        return nullptr;
    }
    if (HostFileExists(keepDir + "/" + Machine::kConfigFileName)) {
        std::unique_ptr<Machine> kept = Machine::Open(keepDir);
        if (!kept) *error = keepDir + " holds a machine whose configuration cannot be read";
        if (kept) printf("state directory: %s (kept; booting its machine again)\n\n", keepDir.c_str());
        return kept;
    }
    if (HostIsDirectory(keepDir) && !HostIsEmptyDirectory(keepDir)) {
        *error = keepDir + " holds files but no machine";
        return nullptr;
    }
    std::unique_ptr<Machine> created = Machine::Create(keepDir, config);
    if (!created) *error = "cannot create a machine in " + keepDir;
    if (created) printf("state directory: %s (kept; a new machine)\n\n", keepDir.c_str());
    return created;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Boots a simulated machine with the driver and runs three backup cycles per volume, checking "
                 "each changed-block bitmap against the blocks written.",
                 "druvel_demo"};
    std::string keepDir;
    app.add_option("--keep", keepDir,
                   "keep the machine in DIR (created when missing or empty); a DIR that holds a machine from "
                   "an earlier run boots it again")
        ->option_text("DIR");
    std::string traceLevel;
    app.add_option("--trace", traceLevel,
                   "print the driver's trace records (failures; with verbose also every callback's entry and exit) "
                   "and its debugger lines on stderr")
        ->check(CLI::IsMember({"error", "verbose"}))
        ->option_text("error|verbose");
    app.footer("Exit codes: 0 every changed block was found; 1 a check, the boot or the control device failed; "
               "2 wrong arguments, or DIR can hold no machine.");
    if (int code = ParseCommandLine(app, argc, argv); code >= 0) return code;

    VerifierSetHandler(CountViolation);
    if (!traceLevel.empty()) {
        TraceSetSessionLevel(traceLevel == "verbose" ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_ERROR);
        SinksEchoTo(stderr);
    }
    printf("Druvel changed-block tracking demo\n");
    std::string stateDir;
    std::string error;
    std::unique_ptr<Machine> machine = MakeMachine(keepDir, &stateDir, &error);
    if (!machine) return UsageError(app, error.empty() ? "cannot create a machine in " + stateDir : error);
    if (machine->Boot({DriverImage{u"Druvel", DriverEntry}}) != STATUS_SUCCESS) {
        printf("boot failed\n");
        return kExitFailed;
    }
    bool ok = true;
    {
        std::unique_ptr<agent::MachineControlTransport> transport;
        NTSTATUS status = agent::MachineControlTransport::Open(machine->UserMode(), CallerIdentity::LocalSystem, &transport);
        if (!NT_SUCCESS(status)) {
            printf("cannot open the control device: %s\n", agent::TrackStatusName((ULONG)status).c_str());
            return kExitFailed;
        }
        agent::TrackClient agent(*transport);
        std::vector<agent::VolumeInfo> volumes;
        if (!Check(agent.ListAll(TRACK_LIST_ALL, volumes), "list")) return kExitFailed;
        printf("tracked devices: %zu\n", volumes.size());
        std::vector<VolumeState> states;
        for (size_t i = 0; i < volumes.size(); ++i) {
            printf("  %s  %s  %llu MiB\n", HostNarrow(volumes[i].VolumeName).c_str(),
                   HostNarrow(volumes[i].DeviceName).c_str(),
                   (unsigned long long)(machine->VolumeAt(i).Config().SizeBytes >> 20));
            states.push_back(VolumeState{i, volumes[i].VolumeName, {}, {}});
        }

        std::mt19937_64 random(20261216);
        for (int cycle = 1; cycle <= 3; ++cycle) {
            for (VolumeState& volume : states) {
                int files = WriteFiles(*machine, volume.Index, random, 10 * cycle);
                printf("%s, before cycle %d: %d files written\n", HostNarrow(volume.Name).c_str(), cycle, files);
                ok = RunCycle(*machine, agent, volume, cycle, random) && ok;
            }
        }
        agent::Counts counts;
        if (Check(agent.GetCounts(counts), "counts")) {
            printf("\ncounts: %u tracked, %u active\n", counts.TrackedCount, counts.ActiveCount);
        }
    }
    machine->Shutdown();
    printf("shut down cleanly; verifier violations: %d\n", g_violations);
    printf("%s\n", ok && g_violations == 0 ? "every changed block was found" : "SOMETHING WENT WRONG");
    if (keepDir.empty()) {
        HostRemoveTree(stateDir);
        printf("deleted the temporary machine in %s\n", stateDir.c_str());
    } else {
        printf("kept the machine in %s: run again with --keep %s to boot it again\n", stateDir.c_str(),
               stateDir.c_str());
    }
    return ok && g_violations == 0 ? 0 : kExitFailed;
}
