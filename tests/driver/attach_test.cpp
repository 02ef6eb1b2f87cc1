// Attaching to volume stacks on the simulated machine: which devices are admitted (volumes, shadow
// copies during and outside a snapshot, the GPT shadow-copy attribute, other device types), what
// an admitted device's context learns (name, unique id), the add's failure paths, and release,
// shutdown and crash.
#include <algorithm>
#include <string>
#include <vector>

#include "control/track_requests.h"
#include "driver/contexts.h"
#include "filter/attach.h"
#include "platform/framework_internal.h"
#include "platform/io_manager.h"
#include "tests/support/driver_machine.h"

namespace {

// Boots a simulated machine, brings volume and shadow-copy stacks up under the driver, and
// compares what the driver holds in memory with what the agent interface reports. The fixture's
// helpers read the driver's globals and contexts directly, so a test has to create and boot its
// machine before using them. A typical test boots, optionally begins a snapshot, arms a fault,
// adds a device, clears the fault and then inspects the stack's context, the volume collection,
// the device interface and the agent's counts. Because admission is decided when a device is
// added, the snapshot state has to be set up before the add. Writes through the finished stack
// then show that data still reaches the volume's image, admitted or not.
const std::u16string kSnapshotGuid = u"{6b29fc40-ca47-1067-b31d-00dd010662da}";
// Serves both as the snapshot's block size and as the length of test writes, so a write at a
// multiple of it covers exactly one tracked block.
constexpr ULONG kBlock = 4096;
// Device controls a volume sees besides unique-id queries while its stack comes up: the GPT
// attribute query of the add and the mount manager's two link notifications.
constexpr uint64_t kOtherArrivalDeviceControls = 3;

// Volumes are addressed by order of arrival, not by the number given to DefaultVolumeConfig: after
// booting one volume, a device configured as number 5 is Stack(1).
class AttachTest : public DriverMachineTest {
protected:
    // Our filter device on top of the stack; NULL when the driver did not attach to it.
    WDFDEVICE FilterDevice(DeviceStack& stack) {
        // Only the topmost device is examined, and its driver object decides ownership before the
        // framework handle is taken from it. A stack without a top device counts as not attached.
        PDEVICE_OBJECT top = stack.Top();
        if (top == nullptr || top->DriverObject != machine_->DriverObject(0)) return nullptr;
        return (WDFDEVICE)framework_internal::DeviceOf(top)->Handle;
    }
    // A non-null result proves attachment, not admission: a rejected device has a context too,
    // with a zero Signature and no Tracking. Tests tell the two apart through the signature or
    // InCollection.
    PVOLUME_CONTEXT FilterContext(DeviceStack& stack) {
        WDFDEVICE device = FilterDevice(stack);
        return device ? DruvelGetVolumeContext(device) : nullptr;
    }

    // Copies the handles out under the shared lock, so that callers can search and assert after it
    // is released. The copy takes no references, so a handle is only good for comparison once its
    // device may have gone.
    std::vector<WDFDEVICE> CollectionDevices() {
        std::vector<WDFDEVICE> devices;
        KIRQL irql = ExAcquireSpinLockShared(&g_DriverContext->CollectionLock);
        for (ULONG i = 0; i < WdfCollectionGetCount(g_DriverContext->VolumeCollection); ++i) {
            devices.push_back((WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, i));
        }
        ExReleaseSpinLockShared(&g_DriverContext->CollectionLock, irql);
        return devices;
    }
    bool InCollection(WDFDEVICE device) {
        std::vector<WDFDEVICE> devices = CollectionDevices();
        return std::find(devices.begin(), devices.end(), device) != devices.end();
    }

    // TRUE when the tracked-volume interface is registered and enabled for the stack's volume.
    bool InterfaceEnabled(DeviceStack& stack) {
        // The first record matching both the interface class and the stack's own physical device
        // decides. An interface that was never registered gives the same false as one that is
        // registered but disabled.
        for (const DeviceInterfaceRecord& record : IoListDeviceInterfaces()) {
            if (record.InterfaceClass == GUID_DEVINTERFACE_TRACKED_VOLUME &&
                record.PhysicalDevice == stack.GetVolume().Device()) {
                return record.Enabled;
            }
        }
        return false;
    }

    // A missing id and an id of zero length both come back as an empty vector; a test that has to
    // tell them apart checks the UniqueId pointer as well.
    std::vector<UCHAR> UniqueIdOf(PVOLUME_CONTEXT context) {
        if (context->UniqueId == nullptr) return {};
        return std::vector<UCHAR>(context->UniqueId->UniqueId, context->UniqueId->UniqueId + context->UniqueId->UniqueIdLength);
    }
    std::u16string FirstName(PVOLUME_CONTEXT context) {
        PVOLUME_NAME_ENTRY first = FirstVolumeName(context);
        return first ? std::u16string(first->Name) : std::u16string();
    }
    // Needs an admitted device, since Tracking is null on a rejected one. The status is copied
    // under the tracking lock that guards it and compared after the release.
    ULONG LogStatus(PVOLUME_CONTEXT context) {
        KIRQL irql = ExAcquireSpinLockShared(&context->Tracking->Lock);
        ULONG status = context->Tracking->SnapshotWriteLogStatus;
        ExReleaseSpinLockShared(&context->Tracking->Lock, irql);
        return status;
    }

    // Takes the size from the volume's own configuration so that the request agrees with the
    // device. The ASSERT ends this helper only: after a failure the calling test runs on, with the
    // failure recorded.
    void BeginSnapshot(size_t index) {
        agent::Outcome outcome =
            Agent().SnapshotBegin(VolumeName(index), machine_->VolumeAt(index).Config().SizeBytes, kBlock, kSnapshotGuid);
        ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
    }
    // Completion names the same snapshot GUID that BeginSnapshot used, so the two helpers work as
    // a pair on the same volume index.
    void CompleteSnapshot(size_t index) {
        agent::Outcome outcome = Agent().SnapshotComplete(VolumeName(index), kSnapshotGuid);
        ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
    }
    // The source is volume 0, so tests that want the copy admitted begin their snapshot there.
    // EXPECT is used because a function returning a value cannot contain a fatal ASSERT.
    std::u16string TakeShadowCopy(bool asGptShadowVolume) {
        ShadowCopyOptions options;
        options.AsGptShadowVolume = asGptShadowVolume;
        std::u16string name;
        EXPECT_EQ(machine_->CreateShadowCopy(0, options, &name), STATUS_SUCCESS);
        return name;
    }
    // Dereferences the lookup result at once, so the name must belong to a stack that exists, such
    // as one just returned by TakeShadowCopy.
    DeviceStack& StackNamed(const std::u16string& deviceName) { return *machine_->StackOf(deviceName); }

    agent::Counts Counts() {
        agent::Counts counts;
        agent::Outcome outcome = Agent().GetCounts(counts);
        EXPECT_TRUE(outcome.Ok()) << outcome.Describe();
        return counts;
    }
    std::vector<agent::VolumeInfo> Listed(UCHAR filter) {
        std::vector<agent::VolumeInfo> records;
        agent::Outcome outcome = Agent().ListAll(filter, records);
        EXPECT_TRUE(outcome.Ok()) << outcome.Describe();
        return records;
    }

    // Writes a pattern at the top of the stack; TRUE when it completed and reached the image.
    bool WriteReachesImage(DeviceStack& stack, ULONG64 offset) {
        // The data goes in at the top of the stack, through the filter, but is read back from the
        // volume's image underneath it. A write that the driver completed without passing down
        // would therefore show as a mismatch.
        std::vector<UCHAR> data(kBlock, 0xA5);
        if (stack.Write(offset, data.data(), kBlock) != STATUS_SUCCESS) return false;
        std::vector<UCHAR> image(kBlock);
        return stack.GetVolume().ReadImage(offset, image.data(), kBlock) && image == data;
    }
};

// ---- Classification -------------------------------------------------------------------------

struct ClassificationCase {
    const char* Name;
    DEVICE_TYPE Type;
    ULONGLONG GptAttributes;
    // Makes the attribute query fail even though GptAttributes is set, which lets a case show that
    // the bits behind a failed query have no effect.
    bool GptQueryFails;
    bool DuringSnapshot;
    bool Admitted;
    // The type the context ends up with, which can differ from Type: a FILE_DEVICE_DISK carrying
    // the shadow-copy attribute is stored as FILE_DEVICE_VIRTUAL_DISK.
    ULONG StoredType;
};

class Classification : public AttachTest, public ::testing::WithParamInterface<ClassificationCase> {};

// A device added to the running machine, beside volume 0 (which is in a snapshot when the case
// says so): attached in every case, admitted and published only as the classification table says.
TEST_P(Classification, AddedDevice_AttachedAlwaysAdmittedByType) {
    const ClassificationCase& c = GetParam();
    BootWith({DefaultVolumeConfig(1)});
    // Has to come before AddVolume, because the add looks at whether a snapshot is in progress
    // when it decides on admission.
    if (c.DuringSnapshot) BeginSnapshot(0);
    VolumeConfig config = DefaultVolumeConfig(5);
    config.DeviceType = c.Type;
    config.GptAttributes = c.GptAttributes;
    config.GptQueryFails = c.GptQueryFails;
    ASSERT_EQ(machine_->AddVolume(config), STATUS_SUCCESS);
    DeviceStack& stack = Stack(1);
    ASSERT_EQ(stack.State(), StackState::Started);

    WDFDEVICE device = FilterDevice(stack);
    ASSERT_NE(device, nullptr) << "not attached";
    // Expected of rejected devices too, as it follows from being attached and not from being
    // admitted.
    EXPECT_TRUE(stack.PnpDeviceState() & PNP_DEVICE_DONT_DISPLAY_IN_UI);
    PVOLUME_CONTEXT context = DruvelGetVolumeContext(device);
    EXPECT_EQ(context->DeviceType, c.StoredType);
    EXPECT_EQ(InCollection(device), c.Admitted);
    EXPECT_EQ(InterfaceEnabled(stack), c.Admitted);
    // Volume 0 accounts for one; the added device makes it two only when it was admitted.
    EXPECT_EQ(Counts().TrackedCount, c.Admitted ? 2u : 1u);
    std::vector<agent::VolumeInfo> listed = Listed(TRACK_LIST_ALL);
    // Searches by device name, so the result does not depend on where the added device stands in
    // the list.
    auto record = std::find_if(listed.begin(), listed.end(),
                               [&](const agent::VolumeInfo& info) { return info.DeviceName == config.DeviceName(); });
    EXPECT_EQ(record != listed.end(), c.Admitted);

    if (c.Admitted) {
        // The signature marks a context that was fully set up for tracking. The other fields are
        // checked against the device, its I/O target and the configuration to show that they
        // belong to this device and not to volume 0.
        EXPECT_EQ(context->Signature, (ULONG)VOLUME_CONTEXT_SIGNATURE);
        EXPECT_EQ(context->Device, device);
        EXPECT_EQ(context->IoTarget, WdfDeviceGetIoTarget(device));
        EXPECT_EQ(std::u16string(context->DeviceName), config.DeviceName());
        EXPECT_EQ(UniqueIdOf(context), config.UniqueId);
        ASSERT_NE(context->Tracking, nullptr);
        // The EXPECT above does not stop the test, so this guard keeps a missing record from being
        // dereferenced through the end iterator.
        if (record != listed.end()) {
            EXPECT_EQ(record->DeviceType, c.StoredType);
        }
        // Only a volume's queue takes device controls: it learns the link the mount manager
        // announced, a snapshot device does not.
        EXPECT_EQ(FirstName(context), c.StoredType == FILE_DEVICE_DISK ? VolumeGuidName(config) : u"");
    } else {
        // Classification has already stored DeviceType at this point, but nothing else may be
        // filled in: code that meets this context recognises it as untracked by the zero signature
        // and null Tracking.
        EXPECT_EQ(context->Signature, 0u);
        EXPECT_EQ(context->Tracking, nullptr);
        EXPECT_EQ(context->UniqueId, nullptr);
        EXPECT_EQ(context->DeviceName[0], 0);
        EXPECT_EQ(FirstVolumeName(context), nullptr);
    }
    EXPECT_TRUE(WriteReachesImage(stack, 8 * kBlock));
    // Read after the write above, so the log has had something to record. Only snapshot devices
    // are held to this state; the log of an ordinary volume is not checked here.
    if (c.Admitted && c.StoredType == FILE_DEVICE_VIRTUAL_DISK) {
        EXPECT_EQ(LogStatus(context), (ULONG)SNAPSHOT_LOG_RECORDING);
    }
}

constexpr ULONGLONG kShadowBit = GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY;
// Attribute bits that must not change the outcome: a volume carrying both is still stored as a
// disk and admitted outside a snapshot.
constexpr ULONGLONG kOtherGptBits = GPT_BASIC_DATA_ATTRIBUTE_READ_ONLY | GPT_BASIC_DATA_ATTRIBUTE_HIDDEN;

// Two conditions meet in the table. The stored type comes from the device type plus the
// shadow-copy attribute; then a disk is admitted at any time, a virtual disk only during a
// snapshot, and other types never. MassStorageDuringSnapshot has both the attribute and a running
// snapshot and is still rejected, whereas GptShadowDuringSnapshot, a disk with the same two
// conditions, becomes a virtual disk and is admitted.
INSTANTIATE_TEST_SUITE_P(
    Attach, Classification,
    ::testing::Values(
        ClassificationCase{"Volume", FILE_DEVICE_DISK, 0, false, false, true, FILE_DEVICE_DISK},
        ClassificationCase{"VolumeDuringSnapshot", FILE_DEVICE_DISK, 0, false, true, true, FILE_DEVICE_DISK},
        ClassificationCase{"VolumeOtherGptBits", FILE_DEVICE_DISK, kOtherGptBits, false, false, true, FILE_DEVICE_DISK},
        // A failing attribute query (as on an MBR disk) reads as an ordinary volume.
        ClassificationCase{"GptQueryFails", FILE_DEVICE_DISK, kShadowBit, true, false, true, FILE_DEVICE_DISK},
        ClassificationCase{"GptShadowOutsideSnapshot", FILE_DEVICE_DISK, kShadowBit, false, false, false,
                           FILE_DEVICE_VIRTUAL_DISK},
        ClassificationCase{"GptShadowDuringSnapshot", FILE_DEVICE_DISK, kShadowBit, false, true, true,
                           FILE_DEVICE_VIRTUAL_DISK},
        ClassificationCase{"VirtualDiskOutsideSnapshot", FILE_DEVICE_VIRTUAL_DISK, 0, false, false, false,
                           FILE_DEVICE_VIRTUAL_DISK},
        ClassificationCase{"VirtualDiskDuringSnapshot", FILE_DEVICE_VIRTUAL_DISK, 0, false, true, true,
                           FILE_DEVICE_VIRTUAL_DISK},
        // The GPT attribute is asked only of disks.
        ClassificationCase{"VirtualDiskWithShadowBit", FILE_DEVICE_VIRTUAL_DISK, kShadowBit, false, false, false,
                           FILE_DEVICE_VIRTUAL_DISK},
        ClassificationCase{"MassStorage", FILE_DEVICE_MASS_STORAGE, 0, false, false, false, FILE_DEVICE_MASS_STORAGE},
        ClassificationCase{"MassStorageDuringSnapshot", FILE_DEVICE_MASS_STORAGE, kShadowBit, false, true, false,
                           FILE_DEVICE_MASS_STORAGE}),
    [](const ::testing::TestParamInfo<ClassificationCase>& info) { return std::string(info.param.Name); });

// ---- Shadow copies --------------------------------------------------------------------------

enum class Phase { BeforeBegin, DuringSnapshot, AfterComplete };

struct ShadowCopyCase {
    const char* Name;
    // Selects how the copy presents itself: as a disk volume with the shadow-copy attribute, or as
    // a virtual disk. Both forms are expected to end up with the same stored type and the same
    // admission rule.
    bool AsGptShadowVolume;
    Phase When;
};

class ShadowCopies : public AttachTest, public ::testing::WithParamInterface<ShadowCopyCase> {};

TEST_P(ShadowCopies, Created_AdmittedOnlyWhileSnapshotInProgress) {
    const ShadowCopyCase& c = GetParam();
    BootWith({DefaultVolumeConfig(1)});
    // The phases build on each other: BeforeBegin skips both calls, DuringSnapshot makes the
    // first, and AfterComplete makes both, so the snapshot has existed but is over when the copy
    // appears.
    if (c.When != Phase::BeforeBegin) BeginSnapshot(0);
    if (c.When == Phase::AfterComplete) CompleteSnapshot(0);
    const bool admitted = c.When == Phase::DuringSnapshot;

    const std::u16string name = TakeShadowCopy(c.AsGptShadowVolume);
    // The machine is fresh for each case, so the first copy gets number 1.
    EXPECT_EQ(name, u"\\Device\\HarddiskVolumeShadowCopy1");
    DeviceStack& stack = StackNamed(name);
    WDFDEVICE device = FilterDevice(stack);
    ASSERT_NE(device, nullptr) << "not attached";
    PVOLUME_CONTEXT context = DruvelGetVolumeContext(device);
    EXPECT_EQ(context->DeviceType, (ULONG)FILE_DEVICE_VIRTUAL_DISK);
    EXPECT_EQ(InCollection(device), admitted);
    EXPECT_EQ(context->Signature, admitted ? (ULONG)VOLUME_CONTEXT_SIGNATURE : 0u);
    EXPECT_EQ(Counts().TrackedCount, admitted ? 2u : 1u);
    std::vector<agent::VolumeInfo> snapshotDevices = Listed(TRACK_LIST_SNAPSHOT_DEVICES);
    // Fatal on a wrong size because element 0 is read below in the admitted case. Volume 0 is
    // tracked but is no snapshot device, so it does not appear under this filter.
    ASSERT_EQ(snapshotDevices.size(), admitted ? 1u : 0u);

    EXPECT_TRUE(WriteReachesImage(stack, 16 * kBlock));
    if (admitted) {
        EXPECT_EQ(snapshotDevices[0].DeviceName, name);
        EXPECT_EQ(snapshotDevices[0].DeviceType, (ULONG)FILE_DEVICE_VIRTUAL_DISK);
        EXPECT_EQ(std::u16string(context->DeviceName), name);
        std::vector<UCHAR> id = machine_->VolumeAt(0).Config().UniqueId;
        // The copy's id is that of its source volume followed by three more bytes. Comparing the
        // whole id shows that the driver stored the copy's own id and not the volume's.
        id.insert(id.end(), {'S', 'C', 1});
        EXPECT_EQ(UniqueIdOf(context), id);
        EXPECT_EQ(LogStatus(context), (ULONG)SNAPSHOT_LOG_RECORDING);
        // The recording status alone would not prove that anything was logged; a linked entry
        // shows that the write left a record.
        EXPECT_NE(context->Tracking->SnapshotWriteLog.Next, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Attach, ShadowCopies,
                         ::testing::Values(ShadowCopyCase{"VirtualDiskBeforeBegin", false, Phase::BeforeBegin},
                                           ShadowCopyCase{"VirtualDiskDuringSnapshot", false, Phase::DuringSnapshot},
                                           ShadowCopyCase{"VirtualDiskAfterComplete", false, Phase::AfterComplete},
                                           ShadowCopyCase{"GptShadowBeforeBegin", true, Phase::BeforeBegin},
                                           ShadowCopyCase{"GptShadowDuringSnapshot", true, Phase::DuringSnapshot},
                                           ShadowCopyCase{"GptShadowAfterComplete", true, Phase::AfterComplete}),
                         [](const ::testing::TestParamInfo<ShadowCopyCase>& info) { return std::string(info.param.Name); });

// ---- Device name ----------------------------------------------------------------------------

enum class NameFault { FirstQuery, SecondQuery, NameBlock };

struct NameFailureCase {
    const char* Name;
    NameFault Fault;
    bool ShadowCopy;  // else a volume
};

// "\Device\HarddiskVolume15": its name block (twice the reported length) differs in size from
// every other block the add allocates, so failing that size fails only the name block.
constexpr ULONG kNamedVolume = 15;

class NameFailures : public AttachTest, public ::testing::WithParamInterface<NameFailureCase> {};

// The name query fails at either call, or its buffer cannot be allocated: the device is admitted
// without a name; a snapshot device's writes can no longer be accounted for, so its log is lost.
TEST_P(NameFailures, DeviceAdmittedWithoutName_SnapshotLogLost) {
    const NameFailureCase& c = GetParam();
    BootWith({DefaultVolumeConfig(1)});
    // Begun for the volume cases as well, though only the shadow copies need it to be admitted.
    // Both kinds of device thus arrive under the same conditions and differ only in what happens
    // to their log.
    BeginSnapshot(0);
    const std::u16string expectedName =
        c.ShadowCopy ? u"\\Device\\HarddiskVolumeShadowCopy1" : DefaultVolumeConfig(kNamedVolume).DeviceName();
    // Booting volume 0 already went through the name query. Clearing the injection state here
    // keeps those calls out of the totals checked after the add.
    FaultInjectReset();
    switch (c.Fault) {
        case NameFault::FirstQuery:
            FaultSiteFailNth("ObQueryNameString", 1, STATUS_INSUFFICIENT_RESOURCES);
            break;
        case NameFault::SecondQuery:
            FaultSiteFailNth("ObQueryNameString", 2, STATUS_INSUFFICIENT_RESOURCES);
            break;
        // Worked through for HarddiskVolume15: the full name has 24 characters, 25 with the
        // terminator, or 50 bytes of two-byte characters. With a 16-byte OBJECT_NAME_INFORMATION
        // the reported length is 66, and the block to fail is 132 bytes.
        case NameFault::NameBlock:
            // The driver asks for twice the length the first query reports.
            FaultPoolFailSize(2 * (sizeof(OBJECT_NAME_INFORMATION) + (expectedName.size() + 1) * sizeof(WCHAR)));
            break;
    }
    // A pointer, because the stack exists only after one of the two branches has created it, and
    // each finds it differently: by name for a copy, by arrival index for a volume.
    DeviceStack* stack;
    if (c.ShadowCopy) {
        ASSERT_EQ(TakeShadowCopy(false), expectedName);
        stack = &StackNamed(expectedName);
    } else {
        ASSERT_EQ(machine_->AddVolume(DefaultVolumeConfig(kNamedVolume)), STATUS_SUCCESS);
        stack = &Stack(1);
    }
    // The injected failure ended the query: no further call was made.
    EXPECT_EQ(FaultSiteCallCount("ObQueryNameString"), c.Fault == NameFault::SecondQuery ? 2u : 1u);
    // Confirms that the size computed above matched exactly one allocation. With zero, the name
    // block was never hit; with more, some other block of that size failed too.
    EXPECT_EQ(FaultPoolFailureCount(), c.Fault == NameFault::NameBlock ? 1u : 0u);
    // Disarmed before the checks, so that the writes and agent requests below cannot run into the
    // injected failures.
    FaultInjectReset();

    WDFDEVICE device = FilterDevice(*stack);
    ASSERT_NE(device, nullptr);
    PVOLUME_CONTEXT context = DruvelGetVolumeContext(device);
    EXPECT_TRUE(InCollection(device));
    EXPECT_EQ(context->DeviceName[0], 0);
    ASSERT_NE(context->Tracking, nullptr);
    // The unique id is obtained independently of the name, so losing the name must not cost the
    // device its id.
    EXPECT_FALSE(UniqueIdOf(context).empty());
    // The missing name matters only to the log of a snapshot device. The volume has not been
    // written to and its log stays in the initial empty state.
    const ULONG expectedLog = c.ShadowCopy ? SNAPSHOT_LOG_LOST : SNAPSHOT_LOG_EMPTY;
    EXPECT_EQ(LogStatus(context), expectedLog);
    // Writes still pass; a lost log stays lost.
    EXPECT_TRUE(WriteReachesImage(*stack, 0));
    if (c.ShadowCopy) {
        EXPECT_EQ(LogStatus(context), (ULONG)SNAPSHOT_LOG_LOST);
    }
    std::vector<agent::VolumeInfo> listed = Listed(TRACK_LIST_ALL);
    // Volume 0 is listed first and the nameless device second. It has to be found by position,
    // since there is no name to search for.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].DeviceName, u"");
    EXPECT_EQ(listed[1].DeviceType, c.ShadowCopy ? (ULONG)FILE_DEVICE_VIRTUAL_DISK : (ULONG)FILE_DEVICE_DISK);
}

INSTANTIATE_TEST_SUITE_P(Attach, NameFailures,
                         ::testing::Values(NameFailureCase{"ShadowCopyFirstQuery", NameFault::FirstQuery, true},
                                           NameFailureCase{"ShadowCopySecondQuery", NameFault::SecondQuery, true},
                                           NameFailureCase{"ShadowCopyNameBlock", NameFault::NameBlock, true},
                                           NameFailureCase{"VolumeFirstQuery", NameFault::FirstQuery, false},
                                           NameFailureCase{"VolumeSecondQuery", NameFault::SecondQuery, false},
                                           NameFailureCase{"VolumeNameBlock", NameFault::NameBlock, false}),
                         [](const ::testing::TestParamInfo<NameFailureCase>& info) { return std::string(info.param.Name); });

// ---- Unique id ------------------------------------------------------------------------------

struct UniqueIdCase {
    const char* Name;
    size_t IdLength;
    // Counts device controls from the volume's first start, so 2 fails the first unique-id query
    // and 3 fails the retry.
    uint64_t FailingDeviceControl;  // 0: none; the GPT query is the first, the unique-id queries follow
    NTSTATUS FailureStatus;
    bool Stored;
    // How many unique-id queries the volume should see: one when the first answer fits or fails
    // outright, two when it overflows and is repeated.
    uint64_t Queries;
};

class UniqueIds : public AttachTest, public ::testing::WithParamInterface<UniqueIdCase> {};

TEST_P(UniqueIds, QueriedAtArrival_RetriedOnceWithReportedLength) {
    const UniqueIdCase& c = GetParam();
    VolumeConfig config = DefaultVolumeConfig(1);
    config.UniqueId.resize(c.IdLength);
    // Gives a run of distinct bytes: 1, 8, 15 and so on, wrapping past 255. Multiplying by 7 does
    // not repeat a value within 256 positions, so even the 200-byte id shows up a shifted or badly
    // joined copy.
    for (size_t i = 0; i < c.IdLength; ++i) config.UniqueId[i] = (UCHAR)(i * 7 + 1);
    // Creates the machine without starting it, so that the fault is in place before the driver
    // sees the volume. The driver queries the id on arrival, which happens in Reboot.
    CreateMachine({config});
    if (c.FailingDeviceControl) {
        machine_->VolumeAt(0).FailNth(VolumeRequestKind::DeviceControl, c.FailingDeviceControl, c.FailureStatus);
    }
    Reboot();

    PVOLUME_CONTEXT context = FilterContext(Stack(0));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->Signature, (ULONG)VOLUME_CONTEXT_SIGNATURE);
    EXPECT_EQ(UniqueIdOf(context), c.Stored ? config.UniqueId : std::vector<UCHAR>());
    // Checks the pointer separately because UniqueIdOf returns an empty vector for both a null and
    // a zero-length id. A failed retry must not leave a partly filled block behind.
    EXPECT_EQ(context->UniqueId != nullptr, c.Stored);
    // For example, the 16-byte id gives 3 + 1 = 4 requests and the 200-byte id 3 + 2 = 5. An
    // overflow on the retry also stops at 5, which shows that the driver does not keep looping
    // with larger buffers.
    EXPECT_EQ(machine_->VolumeAt(0).RequestCount(VolumeRequestKind::DeviceControl),
              kOtherArrivalDeviceControls + c.Queries);
    EXPECT_EQ(Counts().TrackedCount, 1u);  // admitted whatever the query gave
}

// The lengths 126 and 127 sit on either side of the first buffer's limit: with the two-byte length
// field in front, the answers take 128 and 129 bytes. The first is complete after one query; the
// second needs the repeat.
INSTANTIATE_TEST_SUITE_P(
    Attach, UniqueIds,
    ::testing::Values(UniqueIdCase{"Short", 16, 0, STATUS_SUCCESS, true, 1},
                      UniqueIdCase{"FillsFirstBuffer", 126, 0, STATUS_SUCCESS, true, 1},
                      UniqueIdCase{"OneByteOver", 127, 0, STATUS_SUCCESS, true, 2},
                      UniqueIdCase{"Long", 200, 0, STATUS_SUCCESS, true, 2},
                      UniqueIdCase{"QueryFails", 16, 2, STATUS_IO_DEVICE_ERROR, false, 1},
                      UniqueIdCase{"RetryFails", 200, 3, STATUS_IO_DEVICE_ERROR, false, 2},
                      UniqueIdCase{"RetryOverflowsAgain", 200, 3, STATUS_BUFFER_OVERFLOW, false, 2}),
    [](const ::testing::TestParamInfo<UniqueIdCase>& info) { return std::string(info.param.Name); });

TEST_F(AttachTest, UniqueId_PersistenceAcrossRebootOff_NotQueried) {
    CreateMachine({DefaultVolumeConfig(1)});
    // The four bytes are the little-endian DWORD 1. The value has to be written between creating
    // the machine and rebooting, because the driver takes it up when it loads.
    SetServiceValue(u"disable_incremental_backup_across_reboot", REG_DWORD, {1, 0, 0, 0});
    Reboot();
    ASSERT_NE(g_DriverContext, nullptr);
    // The setting is a disable switch while the field says whether persistence is on, so a value
    // of 1 reads as false here.
    EXPECT_FALSE(g_DriverContext->PersistAcrossReboot);
    PVOLUME_CONTEXT context = FilterContext(Stack(0));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->Signature, (ULONG)VOLUME_CONTEXT_SIGNATURE);
    EXPECT_EQ(context->UniqueId, nullptr);
    EXPECT_EQ(machine_->VolumeAt(0).RequestCount(VolumeRequestKind::DeviceControl), kOtherArrivalDeviceControls);
    // A shadow copy is not asked either.
    BeginSnapshot(0);
    PVOLUME_CONTEXT shadow = FilterContext(StackNamed(TakeShadowCopy(false)));
    ASSERT_NE(shadow, nullptr);
    // Without this check a null id could simply mean that the copy had been rejected; the
    // signature shows that it was admitted and still has no id.
    EXPECT_EQ(shadow->Signature, (ULONG)VOLUME_CONTEXT_SIGNATURE);
    EXPECT_EQ(shadow->UniqueId, nullptr);
}

// ---- Failures of the add --------------------------------------------------------------------

struct AddFailureCase {
    // The framework call to fail, which doubles as the name of the test case.
    const char* Site;
    bool AddSucceeds;  // else the add returns the injected status and the device is not published
};

class AddFailures : public AttachTest, public ::testing::WithParamInterface<AddFailureCase> {};

TEST_P(AddFailures, StepFails_StatusAsSpecifiedNothingRetained) {
    const AddFailureCase& c = GetParam();
    // With no arguments two volumes are booted, which is why the added one is Stack(2) and the
    // expected counts are 2 without it and 3 with it.
    BootWith();
    // Taken after the boot has settled and before the add, so that any difference afterwards
    // belongs to the abandoned device.
    const size_t blocksBefore = VerifierOutstandingPoolBlocks();
    FaultInjectReset();
    FaultSiteFailNth(c.Site, 1, STATUS_INSUFFICIENT_RESOURCES);
    const NTSTATUS added = machine_->AddVolume(DefaultVolumeConfig(3));
    // Proves that the add reached the failing step, and that it did not try the step again.
    // Without it, a renamed or skipped call would let the case pass with no failure injected.
    ASSERT_EQ(FaultSiteCallCount(c.Site), 1u);
    FaultInjectReset();
    // A stack whose add failed keeps its place, so index 2 is valid in both outcomes and the next
    // arrival is Stack(3).
    DeviceStack& stack = Stack(2);

    if (c.AddSucceeds) {
        // Published without a queue: requests pass down unseen, so the mount manager's link never
        // reached the driver.
        EXPECT_EQ(added, STATUS_SUCCESS);
        ASSERT_EQ(stack.State(), StackState::Started);
        PVOLUME_CONTEXT context = FilterContext(stack);
        ASSERT_NE(context, nullptr);
        EXPECT_TRUE(InCollection(context->Device));
        EXPECT_FALSE(InterfaceEnabled(stack));
        EXPECT_EQ(FirstVolumeName(context), nullptr);
        EXPECT_EQ(std::u16string(context->DeviceName), DefaultVolumeConfig(3).DeviceName());
        EXPECT_TRUE(WriteReachesImage(stack, 0));
        EXPECT_EQ(Counts().TrackedCount, 3u);
    } else {
        EXPECT_EQ(added, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(stack.State(), StackState::Failed);
        EXPECT_EQ(stack.AddStatus(), STATUS_INSUFFICIENT_RESOURCES);
        // A device must not stay in the collection after its add has failed, since its context
        // goes away with it. This matters most for WdfCollectionAdd, the step that would have
        // published it.
        EXPECT_EQ(CollectionDevices().size(), 2u);
        EXPECT_EQ(VerifierOutstandingPoolBlocks(), blocksBefore) << "the abandoned device kept pool blocks";
        EXPECT_EQ(Counts().TrackedCount, 2u);
    }
    // The driver goes on serving the other volumes and the next arrival.
    EXPECT_TRUE(WriteReachesImage(Stack(0), 0));
    EXPECT_TRUE(WriteReachesImage(Stack(1), 0));
    ASSERT_EQ(machine_->AddVolume(DefaultVolumeConfig(4)), STATUS_SUCCESS);
    PVOLUME_CONTEXT next = FilterContext(Stack(3));
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(InCollection(next->Device));
}

// Interface creation is the one step whose failure the add tolerates. The other three return the
// injected status and leave a failed stack.
INSTANTIATE_TEST_SUITE_P(Attach, AddFailures,
                         ::testing::Values(AddFailureCase{"WdfDeviceCreate", false},
                                           AddFailureCase{"WdfDeviceCreateDeviceInterface", true},
                                           AddFailureCase{"WdfIoQueueCreate", false},
                                           AddFailureCase{"WdfCollectionAdd", false}),
                         [](const ::testing::TestParamInfo<AddFailureCase>& info) { return std::string(info.param.Site); });

TEST_F(AttachTest, ShadowCopy_InterfaceFails_PublishedWithLostLog) {
    BootWith({DefaultVolumeConfig(1)});
    BeginSnapshot(0);
    // Armed after the boot, when volume 0 already has its interface, so the failure falls on the
    // shadow copy.
    FaultSiteFailNth("WdfDeviceCreateDeviceInterface", 1, STATUS_INSUFFICIENT_RESOURCES);
    DeviceStack& stack = StackNamed(TakeShadowCopy(false));
    FaultInjectReset();
    PVOLUME_CONTEXT context = FilterContext(stack);
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(InCollection(context->Device));
    // Without a queue its writes cannot be logged: the log must not look complete.
    EXPECT_EQ(LogStatus(context), (ULONG)SNAPSHOT_LOG_LOST);
    EXPECT_TRUE(WriteReachesImage(stack, 0));
    // The write reached the image but left no entry, so the lost status is the only sign that the
    // copy was changed.
    EXPECT_EQ(context->Tracking->SnapshotWriteLog.Next, nullptr);
}

// ---- Release, shutdown, crash ---------------------------------------------------------------

TEST_F(AttachTest, ShadowCopy_Deleted_LeavesCollectionAndFreesEverything) {
    BootWith({DefaultVolumeConfig(1)});
    BeginSnapshot(0);
    // Measured with the snapshot already running, so its own allocations are part of the baseline
    // and only the copy's blocks have to be gone after the deletion.
    const size_t blocksBefore = VerifierOutstandingPoolBlocks();
    const std::u16string admitted = TakeShadowCopy(false);
    ASSERT_TRUE(WriteReachesImage(StackNamed(admitted), 0));  // a log record to free
    // Lies four blocks from the first write and does not adjoin it, so the release has more than a
    // single contiguous range to clean up.
    ASSERT_TRUE(WriteReachesImage(StackNamed(admitted), 4 * kBlock));
    ASSERT_EQ(CollectionDevices().size(), 2u);

    ASSERT_EQ(machine_->DeleteShadowCopy(admitted), STATUS_SUCCESS);
    EXPECT_EQ(CollectionDevices().size(), 1u);
    EXPECT_EQ(VerifierOutstandingPoolBlocks(), blocksBefore) << "the released context kept pool blocks";
    agent::Counts counts = Counts();
    EXPECT_EQ(counts.TrackedCount, 1u);
    EXPECT_EQ(counts.ActiveCount, 1u);  // the volume in its snapshot

    // A shadow copy that was never admitted is released without any change.
    CompleteSnapshot(0);
    const std::u16string passThrough = TakeShadowCopy(true);
    ASSERT_NE(FilterDevice(StackNamed(passThrough)), nullptr);
    ASSERT_EQ(machine_->DeleteShadowCopy(passThrough), STATUS_SUCCESS);
    EXPECT_EQ(CollectionDevices().size(), 1u);
    EXPECT_EQ(Counts().TrackedCount, 1u);
}

// Shutdown requests reach an admitted volume, an admitted shadow copy and a device that was never
// admitted; each is finished with success, and the machine's shutdown then releases every device
// and unloads the driver without a leak.
TEST_F(AttachTest, Shutdown_EveryDeviceCompletes_UnloadLeavesNothing) {
    VolumeConfig other = DefaultVolumeConfig(2);
    other.DeviceType = FILE_DEVICE_MASS_STORAGE;
    BootWith({DefaultVolumeConfig(1), other});
    BeginSnapshot(0);
    DeviceStack& shadow = StackNamed(TakeShadowCopy(false));
    ASSERT_TRUE(WriteReachesImage(shadow, 0));
    ASSERT_TRUE(WriteReachesImage(Stack(0), 0));
    // The volume and the shadow copy. The mass-storage device is missing from the count, while the
    // next check shows that the driver is attached to it all the same.
    ASSERT_EQ(CollectionDevices().size(), 2u);
    ASSERT_NE(FilterDevice(Stack(1)), nullptr);

    for (DeviceStack* stack : {&Stack(0), &Stack(1), &shadow}) {
        EXPECT_EQ(stack->Shutdown(), STATUS_SUCCESS);
    }
    // A shutdown request that was held or forwarded without being completed would still be
    // outstanding here.
    EXPECT_EQ(IoOutstandingIrps(), 0u);
    // The devices keep working after the request: shutdown is not the end of the stack.
    EXPECT_TRUE(WriteReachesImage(Stack(0), kBlock));

    // Closes the agent's connection before the machine goes down, as the final check expects no
    // open handles.
    DisconnectAgent();
    // Must be in place before Shutdown so that rule violations raised during the release of
    // devices and the unload are collected; each is then reported as a failure of its own.
    VerifierCapture capture;
    machine_->Shutdown();
    for (const VerifierViolation& violation : capture.Violations()) {
        ADD_FAILURE() << violation.Rule << " in " << violation.Call << ": " << violation.Message;
    }
    EXPECT_EQ(VerifierOutstandingPoolBlocks(), 0u);
    EXPECT_EQ(VerifierOpenHandleCount(), 0u);
}

TEST_F(AttachTest, Crash_ShadowCopyAdmitted_RebootAttachesAgain) {
    BootWith();
    BeginSnapshot(0);
    TakeShadowCopy(false);
    // Two volumes and the admitted copy. After the crash and reboot only the two volumes are
    // expected, as the copy does not survive.
    ASSERT_EQ(CollectionDevices().size(), 3u);
    DisconnectAgent();
    machine_->Crash();
    EXPECT_EQ(machine_->ShadowCopyCount(), 0u);

    Reboot();
    ASSERT_NE(g_DriverContext, nullptr);
    EXPECT_EQ(CollectionDevices().size(), 2u);
    // Every volume has to learn its state afresh after the reboot: membership in the collection,
    // the link name and a working write path.
    for (size_t i = 0; i < 2; ++i) {
        PVOLUME_CONTEXT context = FilterContext(Stack(i));
        ASSERT_NE(context, nullptr);
        EXPECT_TRUE(InCollection(context->Device));
        EXPECT_EQ(FirstName(context), VolumeName(i));
        EXPECT_TRUE(WriteReachesImage(Stack(i), 0));
    }
    agent::Counts counts = Counts();
    EXPECT_EQ(counts.TrackedCount, 2u);
    // The snapshot was still in progress at the crash, so a zero here shows that it is not taken
    // up again after the reboot.
    EXPECT_EQ(counts.ActiveCount, 0u);
    BeginSnapshot(1);  // the control device serves again
}

}  // namespace

namespace {

// Entry and exit records of Function at verbose level ("enter..."/"entry..." and "exit...").
std::pair<size_t, size_t> EntriesAndExits(const std::vector<TraceRecord>& records, const std::string& function) {
    size_t entries = 0;
    size_t exits = 0;
    for (const TraceRecord& record : records) {
        // Keeps only verbose records of the one function, so its messages at other levels cannot
        // be mistaken for entry or exit records.
        if (record.Function != function || record.Level != TRACE_LEVEL_VERBOSE) continue;
        // Searching backwards from position 0 can match only at the start of the text, which makes
        // it a prefix test. The three letters cover both spellings, enter and entry.
        entries += record.Text.rfind("ent", 0) == 0 ? 1 : 0;
        exits += record.Text.rfind("exit", 0) == 0 ? 1 : 0;
    }
    return {entries, exits};
}

TEST_F(AttachTest, Callbacks_BootWriteRequestShutdown_EachTracesEntryAndExit) {
    // Raised before the boot, because the add callback runs during it and its records would
    // otherwise be missing.
    TraceSetSessionLevel(TRACE_LEVEL_VERBOSE);
    BootWith();
    std::vector<UCHAR> data(kBlock, 0x5A);
    // Each step drives particular callbacks: the boot the add and the volume device controls, this
    // write the write callback, the counts request the control device, and the machine's shutdown
    // the remaining three.
    ASSERT_EQ(machine_->StackAt(0).Write(0, data.data(), kBlock), STATUS_SUCCESS);
    agent::Counts counts;
    ASSERT_TRUE(Agent().GetCounts(counts).Ok());
    DisconnectAgent();
    machine_->Shutdown();

    // Read after the shutdown, so that the records of the release callbacks are included.
    const std::vector<TraceRecord> records = TraceLogRecords();
    for (const char* callback : {"DruvelDriverEvtHandleAddedDevice", "DruvelDriverEvtIoWrite",
                                 "DruvelDriverEvtIoVolumeDeviceControl", "DruvelDriverEvtIoControlDeviceControl",
                                 "DruvelDriverEvtShutdownIrpPreprocess", "DruvelDriverEvtDeviceShutdownNotification",
                                 "DruvelDriverEvtDeviceReleaseHardware"}) {
        auto [entries, exits] = EntriesAndExits(records, callback);
        // Needed beside the comparison below, since a callback that never ran would have zero
        // entries and zero exits and pass as balanced.
        EXPECT_GT(entries, 0u) << callback;
        // A return path that skips its exit record leaves fewer exits than entries.
        EXPECT_EQ(exits, entries) << callback;
    }
}

}  // namespace
