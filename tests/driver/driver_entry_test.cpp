// Driver entry on the simulated machine: a first load, the boot-failure guard across boots,
// crashes and clean shutdowns, and every way the driver ends up loaded but inactive or inert.
#include <cstring>
#include <string>
#include <vector>

#include "driver/contexts.h"
#include "tests/support/driver_machine.h"

namespace {

const std::u16string kCounter = u"BSODTolerenceCounter";

// UTF-16 bytes of the text, with or without its terminating null.
std::vector<UCHAR> Utf16(const std::u16string& text, bool terminated) {
    std::vector<UCHAR> bytes((const UCHAR*)text.data(), (const UCHAR*)(text.data() + text.size()));
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

class DriverEntryTest : public DriverMachineTest {
protected:
    // The counter's data as stored; empty when it is missing.
    std::vector<UCHAR> Counter() {
        RegistryValueData value;
        if (ServiceValue(kCounter, &value) != STATUS_SUCCESS) return {};
        EXPECT_EQ(value.Type, (ULONG)REG_SZ);
        return value.Data;
    }
    void SetCounter(const std::vector<UCHAR>& data) { SetServiceValue(kCounter, REG_SZ, data); }

    NTSTATUS OpenControlDevice() {
        std::unique_ptr<agent::MachineControlTransport> transport;
        return agent::MachineControlTransport::Open(machine_->UserMode(), CallerIdentity::LocalSystem, &transport);
    }

    // Our filter sits on top of the volume's stack.
    bool Filtered(size_t index) { return Stack(index).Top() != machine_->VolumeAt(index).Device(); }

    // Writes a pattern at the top of the stack; TRUE when it completed and reached the image.
    bool WriteReachesImage(size_t index) {
        std::vector<UCHAR> data(4096, 0x3C);
        if (Stack(index).Write(8192, data.data(), 4096) != STATUS_SUCCESS) return false;
        std::vector<UCHAR> image(4096);
        return machine_->VolumeAt(index).ReadImage(8192, image.data(), 4096) && image == data;
    }

    // Loaded, entry succeeded, but nothing of the driver works: no driver context, no control
    // device, no volume filtered; the volumes serve as if the driver were absent.
    void ExpectLoadedButInactive() {
        ASSERT_EQ(machine_->DriverCount(), 1u);
        EXPECT_EQ(machine_->DriverEntryStatus(0), STATUS_SUCCESS);
        EXPECT_NE(machine_->DriverObject(0), nullptr);
        EXPECT_EQ(g_DriverContext, nullptr);
        EXPECT_EQ(OpenControlDevice(), STATUS_OBJECT_NAME_NOT_FOUND);
        for (size_t i = 0; i < machine_->VolumeCount(); ++i) {
            EXPECT_EQ(Stack(i).State(), StackState::Started);
            EXPECT_FALSE(Filtered(i)) << "volume " << i;
            EXPECT_TRUE(WriteReachesImage(i)) << "volume " << i;
        }
    }

    // Clean shutdown; every violation its leak checkpoints report fails the test with its text.
    void ShutDownCleanly() {
        DisconnectAgent();
        VerifierCapture capture;
        machine_->Shutdown();
        for (const VerifierViolation& violation : capture.Violations()) {
            ADD_FAILURE() << violation.Rule << " in " << violation.Call << ": " << violation.Message;
        }
    }
};

TEST_F(DriverEntryTest, FirstLoad_EmptyServiceKey_ActiveCountedAndPersistent) {
    CreateMachine();
    Reboot();
    EXPECT_EQ(machine_->DriverEntryStatus(0), STATUS_SUCCESS);
    ASSERT_NE(g_DriverContext, nullptr);
    EXPECT_EQ(g_DriverContext->DriverIncarnationId, 1u);
    EXPECT_TRUE(g_DriverContext->PersistAcrossReboot);
    EXPECT_TRUE(g_DriverContext->PersistAcrossMultipleReboots);
    EXPECT_FALSE(g_DriverContext->SnapshotInProgress);
    EXPECT_NE(g_DriverContext->Driver, nullptr);
    EXPECT_NE(g_DriverContext->ControlDevice, nullptr);
    // The registry path: a terminated copy, one WCHAR longer than its text.
    const UNICODE_STRING& path = g_DriverContext->RegistryPath;
    ASSERT_NE(path.Buffer, nullptr);
    EXPECT_EQ(std::u16string(path.Buffer, path.Length / sizeof(WCHAR)), kDruvelServiceKey);
    EXPECT_EQ(path.MaximumLength, path.Length + sizeof(WCHAR));
    EXPECT_EQ(path.Buffer[path.Length / sizeof(WCHAR)], 0);
    EXPECT_EQ(WdfCollectionGetCount(g_DriverContext->VolumeCollection), 2u);
    EXPECT_TRUE(Filtered(0));
    EXPECT_TRUE(Filtered(1));

    RegistryValueData incarnation;
    ASSERT_EQ(ServiceValue(u"driver_incarnation_id", &incarnation), STATUS_SUCCESS);
    EXPECT_EQ(incarnation.Type, (ULONG)REG_QWORD);
    EXPECT_EQ(incarnation.Data, (std::vector<UCHAR>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Counter(), Utf16(u"1", false));
    agent::Counts counts;
    EXPECT_TRUE(Agent().GetCounts(counts).Ok());
    EXPECT_EQ(counts.TrackedCount, 2u);
}

// ---- Boot-failure guard ---------------------------------------------------------------------

struct StoredCounterCase {
    const char* Name;
    std::vector<UCHAR> Stored;
    bool Active;
    std::vector<UCHAR> After;  // the value once the driver loaded
};

class StoredCounter : public DriverEntryTest, public ::testing::WithParamInterface<StoredCounterCase> {};

TEST_P(StoredCounter, Boot_ActiveBelowLimit_InactiveAtLimit) {
    const StoredCounterCase& c = GetParam();
    CreateMachine();
    SetCounter(c.Stored);
    Reboot();
    EXPECT_EQ(Counter(), c.After);
    if (c.Active) {
        ASSERT_NE(g_DriverContext, nullptr);
        EXPECT_TRUE(Filtered(0));
    } else {
        ExpectLoadedButInactive();
    }
    // An inactive driver has no shutdown notification: the limit stays for the next boot.
    ShutDownCleanly();
    EXPECT_EQ(Counter(), c.Active ? Utf16(u"0", true) : c.Stored);
}

INSTANTIATE_TEST_SUITE_P(DriverEntry, StoredCounter,
                         ::testing::Values(StoredCounterCase{"ZeroAsReset", Utf16(u"0", true), true, Utf16(u"1", false)},
                                           StoredCounterCase{"Two", Utf16(u"2", false), true, Utf16(u"3", false)},
                                           StoredCounterCase{"Three", Utf16(u"3", false), false, Utf16(u"3", false)},
                                           StoredCounterCase{"ThreeTerminated", Utf16(u"3", true), false,
                                                             Utf16(u"3", true)}),
                         [](const ::testing::TestParamInfo<StoredCounterCase>& info) { return std::string(info.param.Name); });

TEST_F(DriverEntryTest, Guard_ThreeBootsEndingInCrashes_FourthInactiveUntilReset) {
    CreateMachine();
    for (int boot = 1; boot <= 3; ++boot) {
        Reboot();
        ASSERT_NE(g_DriverContext, nullptr) << "boot " << boot;
        EXPECT_EQ(g_DriverContext->DriverIncarnationId, (ULONG64)boot);
        EXPECT_EQ(Counter(), Utf16(std::u16string(1, (char16_t)(u'0' + boot)), false));
        EXPECT_EQ(OpenControlDevice(), STATUS_SUCCESS);
        machine_->Crash();
    }
    Reboot();
    ExpectLoadedButInactive();
    EXPECT_EQ(Counter(), Utf16(u"3", false));
    ShutDownCleanly();
    Reboot();
    ExpectLoadedButInactive();
    ShutDownCleanly();

    // Only a change from outside brings the filter back.
    SetCounter(Utf16(u"0", true));
    Reboot();
    ASSERT_NE(g_DriverContext, nullptr);
    EXPECT_TRUE(Filtered(0));
    EXPECT_EQ(Counter(), Utf16(u"1", false));
}

// Four boots, each followed by a clean shutdown: without the reset the fourth would stay inactive.
TEST_F(DriverEntryTest, CleanShutdown_CounterResetToTerminatedZero) {
    CreateMachine();
    for (int boot = 1; boot <= 4; ++boot) {
        Reboot();
        ASSERT_NE(g_DriverContext, nullptr) << "boot " << boot;
        EXPECT_EQ(Counter(), Utf16(u"1", false));
        ShutDownCleanly();
        EXPECT_EQ(Counter(), Utf16(u"0", true));
    }
}

// ---- Giving up ------------------------------------------------------------------------------

TEST_F(DriverEntryTest, WdfDriverCreate_Fails_LoadedInactiveNothingLeft) {
    CreateMachine();
    FaultSiteFailNth("WdfDriverCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    Reboot();
    EXPECT_EQ(FaultSiteCallCount("WdfDriverCreate"), 1u);
    ExpectLoadedButInactive();
    EXPECT_EQ(machine_->DriverObject(0)->DriverExtension->AddDevice, nullptr);
    ShutDownCleanly();

    Reboot();
    ASSERT_NE(g_DriverContext, nullptr);
    EXPECT_TRUE(Filtered(0));
}

// After the framework driver object exists, the collection or the control device cannot be
// created: the framework would still call the device-add callback, which must attach to nothing.
struct InertCase {
    const char* Site;
    uint64_t DevicesCreated;  // WdfDeviceCreate calls: the control device's, when the step follows it
};

class InertAfterFramework : public DriverEntryTest, public ::testing::WithParamInterface<InertCase> {};

TEST_P(InertAfterFramework, StepFails_NoDeviceAttached_UnloadClean) {
    const InertCase& c = GetParam();
    CreateMachine();
    FaultSiteFailNth(c.Site, 1, STATUS_INSUFFICIENT_RESOURCES);
    Reboot();
    EXPECT_EQ(FaultSiteCallCount(c.Site), 1u) << "the failed step was retried or never reached";
    EXPECT_EQ(FaultSiteCallCount("WdfDeviceCreate"), c.DevicesCreated) << "a volume device was created";
    ExpectLoadedButInactive();
    EXPECT_NE(machine_->DriverObject(0)->DriverExtension->AddDevice, nullptr);
    ShutDownCleanly();
}

INSTANTIATE_TEST_SUITE_P(DriverEntry, InertAfterFramework,
                         ::testing::Values(InertCase{"WdfCollectionCreate", 0}, InertCase{"WdfControlDeviceInitAllocate", 0},
                                           InertCase{"WdfDeviceInitAssignName", 0}, InertCase{"WdfDeviceCreate", 1},
                                           InertCase{"WdfDeviceCreateSymbolicLink", 1},
                                           InertCase{"WdfIoQueueCreate", 1}),
                         [](const ::testing::TestParamInfo<InertCase>& info) { return std::string(info.param.Site); });

struct EntryPoolCase {
    const char* Name;
    SIZE_T Size;
};

class EntryPoolFailure : public DriverEntryTest, public ::testing::WithParamInterface<EntryPoolCase> {};

// The driver context or the copy of the registry path cannot be allocated: the driver gives up,
// but the load still counts, so that the next boot does not take the image of the boot before this
// one, which misses this boot's unrecorded writes, for its previous boot's. The boot-failure
// guard is not touched.
TEST_P(EntryPoolFailure, Allocation_Fails_InactiveButLoadCounted) {
    ASSERT_NE(sizeof(DRIVER_CONTEXT), kDruvelServiceKey.size() * sizeof(WCHAR) + sizeof(WCHAR));
    CreateMachine();
    FaultPoolFailSize(GetParam().Size);
    Reboot();
    EXPECT_EQ(FaultPoolFailureCount(), 1u);
    FaultInjectReset();
    ExpectLoadedButInactive();
    RegistryValueData value;
    ASSERT_EQ(ServiceValue(u"driver_incarnation_id", &value), STATUS_SUCCESS);
    EXPECT_EQ(value.Data, (std::vector<UCHAR>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(Counter().empty());
    ShutDownCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    DriverEntry, EntryPoolFailure,
    ::testing::Values(EntryPoolCase{"DriverContext", sizeof(DRIVER_CONTEXT)},
                      EntryPoolCase{"RegistryPath", kDruvelServiceKey.size() * sizeof(WCHAR) + sizeof(WCHAR)}),
    [](const ::testing::TestParamInfo<EntryPoolCase>& info) { return std::string(info.param.Name); });

// Fails the k-th pool allocation of a boot, for every k the boot reaches: whatever fails, the
// driver loads, either attaches to every volume or to none, lets every write through, and unloads
// without a leak.
TEST_F(DriverEntryTest, Boot_EachPoolAllocationFailing_LoadsAndUnloadsClean) {
    CreateMachine();
    for (uint64_t k = 1;; ++k) {
        ASSERT_LT(k, 500u) << "the boot never ran clean";
        FaultInjectReset();
        FaultPoolFailNth(k);
        Reboot();
        const bool failed = FaultPoolFailureCount() > 0;
        FaultInjectReset();
        EXPECT_EQ(machine_->DriverEntryStatus(0), STATUS_SUCCESS) << "k=" << k;
        const bool active = g_DriverContext != nullptr;
        for (size_t i = 0; i < machine_->VolumeCount(); ++i) {
            EXPECT_EQ(Stack(i).State(), StackState::Started) << "k=" << k;
            EXPECT_EQ(Filtered(i), active) << "k=" << k;
            EXPECT_TRUE(WriteReachesImage(i)) << "k=" << k;
        }
        if (active) {
            EXPECT_EQ(WdfCollectionGetCount(g_DriverContext->VolumeCollection), machine_->VolumeCount()) << "k=" << k;
        }
        ShutDownCleanly();
        if (!failed) break;
    }
}

}  // namespace
