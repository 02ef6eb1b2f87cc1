// The fuzz targets' machine: booted once per process in a temporary state directory.
#include "fuzz/fuzz_machine.h"

#include <cstdio>
#include <cstdlib>

#include "control/track_requests.h"
#include "driver/contexts.h"
#include "filter/driver_entry.h"
#include "machine/mount_manager.h"
#include "platform/host.h"
#include "platform/verifier.h"

namespace fuzz {
namespace {

// Volume name entries held by every admitted device.
size_t NameEntryCount() {
    // The list head is embedded in the context and is not an entry, so a device with no learned
    // names (Next is NULL) adds nothing.
    size_t count = 0;
    ULONG devices = WdfCollectionGetCount(g_DriverContext->VolumeCollection);
    for (ULONG i = 0; i < devices; ++i) {
        PVOLUME_CONTEXT context =
            DruvelGetVolumeContext((WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, i));
        for (PSINGLE_LIST_ENTRY link = context->VolumeNameList.Next; link != NULL; link = link->Next) ++count;
    }
    return count;
}

// Pool blocks held after boot, and the name entries among them.
size_t g_bootPoolBlocks = 0;
// Both baselines are taken again at every Boot, so after a Reboot the checks compare with the new
// boot's state.
size_t g_bootNameEntries = 0;

}  // namespace

void Fail(const char* what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

// The count is clamped to what remains, so offset_ never passes size_: with 10 bytes of input and
// 8 read, asking for 5 returns 2.
std::vector<uint8_t> InputReader::Bytes(size_t count) {
    size_t available = offset_ < size_ ? size_ - offset_ : 0;
    if (count > available) count = available;
    std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + count);
    offset_ += count;
    return bytes;
}

FuzzMachine& FuzzMachine::Get() {
    // The exit handler is registered after construction, so it runs before the destructors of
    // statics that were completed while the machine was being built.
    static FuzzMachine* machine = [] {
        auto* created = new FuzzMachine();
        atexit([] { delete machine; });
        return created;
    }();
    return *machine;
}

FuzzMachine::FuzzMachine() {
    stateDir_ = HostMakeTempDirectory("druvel-fuzz");
    MachineConfig config;
    // Small volumes keep every bitmap small; one without worker threads completes on the sender.
    config.Volumes = {DefaultVolumeConfig(1, 8ull << 20), DefaultVolumeConfig(2, 4ull << 20)};
    config.Volumes[1].WorkerThreads = 0;
    machine_ = Machine::Create(stateDir_, config);
    if (!machine_) Fail("cannot create the machine");
    Boot();
}

// The state directory is removed last, once the machine created in it is gone.
FuzzMachine::~FuzzMachine() {
    Shutdown();
    machine_.reset();
    HostRemoveTree(stateDir_);
}

void FuzzMachine::Boot() {
    VerifierReset();
    if (machine_->Boot({DriverImage{u"Druvel", DriverEntry}}) != STATUS_SUCCESS) Fail("boot failed");
    if (agent::MachineControlTransport::Open(machine_->UserMode(), CallerIdentity::LocalSystem, &transport_) !=
        STATUS_SUCCESS) {
        Fail("cannot open the control device");
    }
    // The baseline is read after the control handle is opened, so blocks held for that handle
    // count as boot state and not as a leak.
    g_bootPoolBlocks = VerifierOutstandingPoolBlocks();
    g_bootNameEntries = NameEntryCount();
}

void FuzzMachine::Shutdown() {
    // The control handle is closed while the machine still runs; the Running check makes a
    // repeated call harmless.
    transport_.reset();
    if (machine_->Running()) machine_->Shutdown();
}

void FuzzMachine::Reboot() {
    Shutdown();
    Boot();
}

std::u16string FuzzMachine::VolumeName(size_t index) {
    std::u16string name = MountVolumeGuidLink(machine_->VolumeAt(index).Config());
    name[1] = u'\\';
    return name;
}

void FuzzMachine::ResetAndCheck() {
    for (size_t i = 0; i < machine_->VolumeCount(); ++i) {
        TRACK_RESET_INPUT input{};
        agent::CopyName(input.VolumeName, TRACK_GUID_NAME_CHARS, VolumeName(i));
        TRACK_RESULT output{};
        size_t returned = 0;
        // Two results must hold: the transport delivered the request, and the driver reported
        // success in the output.
        if (transport_->DeviceIoControl(IOCTL_TRACK_RESET, &input, sizeof(input), &output, sizeof(output),
                                        &returned) != STATUS_SUCCESS ||
            output.Status != 0) {
            Fail("a volume cannot be reset");
        }
    }
    // The sinks keep every record; the fuzz targets do not read them.
    TraceLogClear();
    DebugLogClear();
    if (VerifierSpinLocksHeld() != 0) Fail("a spin lock is still held");
    // Each name learned since boot may hold one more block: with 40 blocks and 2 names at boot, 5
    // names now allow exactly 43. Fewer blocks fail the check too.
    if (VerifierOutstandingPoolBlocks() != g_bootPoolBlocks + (NameEntryCount() - g_bootNameEntries)) {
        Fail("pool blocks leaked by the input");
    }
}

}  // namespace fuzz
