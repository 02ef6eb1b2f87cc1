// Device add, shutdown and unload, crash, and the verifier's framework rules: contexts and what a
// filter learns from its stack, add failures, the order of the shutdown steps, leaks and
// references left at unload, requests completed twice or never, bad handles and IRQL.
#include <thread>

#include "platform/framework_internal.h"
#include "tests/platform/framework_fixture.h"

namespace {

using LifecycleTest = FrameworkTest;

// Returns the position of the first event with exactly this text, or SIZE_MAX when there is none.
// SIZE_MAX is larger than any real position, so a caller that compares positions has to rule it
// out first.
size_t IndexOf(const std::vector<std::string>& events, const std::string& event) {
    auto it = std::find(events.begin(), events.end(), event);
    return it == events.end() ? SIZE_MAX : (size_t)(it - events.begin());
}

// The machine booted with the test filter holding writes, and one write sent to it.
class HeldWriteTest : public FrameworkTest {
protected:
    // Boots, sends the write and returns the request the filter holds (NULL when it holds another
    // number of them).
    WDFREQUEST BootAndHoldOneWrite() {
        g_TestFilterKnobs.HoldWrites = true;
        Boot();
        // BeginWrite hands back the operation without waiting for it. The filter holds this write,
        // so a blocking Write would not return; tests collect the outcome later through
        // write_->Wait().
        write_ = Stack().BeginWrite(0, sector_, sizeof(sector_));
        // The list of held writes is shared with the filter's callbacks, so it is read under its
        // mutex; the guard lets go when the method returns, before the test completes the request.
        std::lock_guard<std::mutex> guard(g_TestFilterSeen->Mutex);
        EXPECT_EQ(g_TestFilterSeen->HeldWrites.size(), 1u);
        return g_TestFilterSeen->HeldWrites.size() == 1 ? g_TestFilterSeen->HeldWrites[0] : nullptr;
    }
    // The buffer and the operation are members because the write is still pending when
    // BootAndHoldOneWrite returns; a local buffer would be gone while the request still refers to
    // it.
    UCHAR sector_[512] = {};
    std::unique_ptr<IoOperation> write_;
};

TEST_F(LifecycleTest, DeviceAdd_FilterOnVolume_ContextZeroedStackLearnedStateAndInterfaceSet) {
    VolumeConfig volume = DefaultVolumeConfig(3);
    volume.GptAttributes = GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY;
    Boot({volume});
    PTEST_FILTER_CONTEXT context = TestFilterGetContext(TestFilterVolume(0));
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(context->WasZeroAtCreation);
    EXPECT_EQ(context->DeviceType, (DEVICE_TYPE)FILE_DEVICE_DISK);
    EXPECT_EQ(std::u16string(context->Name), u"\\Device\\HarddiskVolume3");
    EXPECT_EQ(context->GptStatus, STATUS_SUCCESS);
    EXPECT_EQ(context->GptAttributes, GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY);
    EXPECT_EQ(context->UniqueIdStatus, STATUS_SUCCESS);
    // Only the first UniqueIdLength bytes of the context's buffer belong to the identifier, so the
    // comparison stops there.
    EXPECT_EQ(std::vector<UCHAR>(context->UniqueId, context->UniqueId + context->UniqueIdLength), volume.UniqueId);
    EXPECT_TRUE(Stack().PnpDeviceState() & PNP_DEVICE_DONT_DISPLAY_IN_UI);
    bool enabled = false;
    // The list may hold records of other classes or devices, so both the class and the volume's
    // own device must match. The flag starts false, which makes the check below fail for a missing
    // interface as well as for a disabled one.
    for (const DeviceInterfaceRecord& record : IoListDeviceInterfaces()) {
        if (record.InterfaceClass == kTestFilterInterface && record.PhysicalDevice == machine_->VolumeAt(0).Device()) {
            enabled = record.Enabled;
        }
    }
    EXPECT_TRUE(enabled);
}

// Queries that fail do not fail the device add: the filter still attaches, and each query's status
// is kept in its context, where the test reads it.
TEST_F(LifecycleTest, DeviceAdd_StackVariants_FilterInheritsTypeAndSeesQueryFailures) {
    VolumeConfig shadow = DefaultVolumeConfig(1);
    shadow.DeviceType = FILE_DEVICE_VIRTUAL_DISK;
    shadow.GptQueryFails = true;
    shadow.UniqueId.assign(200, 0x5A);  // longer than the filter's 66-byte buffer holds
    Boot({shadow});
    PTEST_FILTER_CONTEXT context = TestFilterGetContext(TestFilterVolume(0));
    EXPECT_EQ(context->DeviceType, (DEVICE_TYPE)FILE_DEVICE_VIRTUAL_DISK);
    EXPECT_EQ(context->GptStatus, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(context->UniqueIdStatus, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(context->UniqueIdLength, 200);  // the length needed, in the first two bytes
}

struct AddFault {
    const char* Site;
    uint64_t Nth;  // the control device's calls come first
};

// Each parameter makes one framework call fail while the filter is being added to the volume;
// whichever step fails, the outcome must be the same.
class DeviceAddFaultTest : public FrameworkTest, public ::testing::WithParamInterface<AddFault> {};

TEST_P(DeviceAddFaultTest, AddStepFails_StackFailsAndDeviceIsGone) {
    // Armed before Boot because the add runs inside it, and ordinals count from the arming call.
    // Boot itself still expects STATUS_SUCCESS: a failed add marks the stack, not the machine.
    FaultSiteFailNth(GetParam().Site, GetParam().Nth, STATUS_INSUFFICIENT_RESOURCES);
    Boot();
    EXPECT_EQ(Stack().AddStatus(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Stack().State(), StackState::Failed);
    // With the filter's device gone, the top of the stack is the volume's own device again.
    EXPECT_EQ(Stack().Top(), machine_->VolumeAt(0).Device());
    EXPECT_EQ(TestFilterVolume(0), nullptr);
    UCHAR byte = 0;
    EXPECT_EQ(Stack().Write(0, &byte, 1), STATUS_NO_SUCH_DEVICE);
}

// WdfDeviceCreate and WdfIoQueueCreate use ordinal 2 because call 1 is the control device's; the
// other two sites are first reached for the volume, hence 1. The site also becomes the test's
// name, so it must be unique in this list and hold only characters gtest allows in names.
INSTANTIATE_TEST_SUITE_P(Steps, DeviceAddFaultTest,
                         ::testing::Values(AddFault{"WdfDeviceCreate", 2}, AddFault{"WdfDeviceCreateDeviceInterface", 1},
                                           AddFault{"WdfIoQueueCreate", 2}, AddFault{"WdfCollectionAdd", 1}),
                         [](const ::testing::TestParamInfo<AddFault>& info) { return std::string(info.param.Site); });

// The parameter chooses whether the filter passes the shutdown IRP down or completes it itself;
// the order of the steps must not depend on it.
class ShutdownOrderTest : public FrameworkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShutdownOrderTest, Shutdown_TwoVolumes_IrpsThenNotificationThenReleaseThenUnload) {
    g_TestFilterKnobs.ShutdownPassesDown = GetParam();
    Boot({DefaultVolumeConfig(1), DefaultVolumeConfig(2)});
    VerifierCapture capture;
    machine_->Shutdown();
    EXPECT_EQ(capture.Count(), 0u);
    std::vector<std::string> events = TestFilterEvents();
    // The expected order: every volume's shutdown IRP comes before the single notification, which
    // comes before any release, and the driver's cleanup is last. Within a step, volume 1 precedes
    // volume 2.
    std::vector<size_t> order = {IndexOf(events, "shutdown-irp:\\Device\\HarddiskVolume1"),
                                 IndexOf(events, "shutdown-irp:\\Device\\HarddiskVolume2"),
                                 IndexOf(events, "shutdown-notify"),
                                 IndexOf(events, "release:\\Device\\HarddiskVolume1"),
                                 IndexOf(events, "release:\\Device\\HarddiskVolume2"),
                                 IndexOf(events, "driver-cleanup")};
    for (size_t i = 0; i < order.size(); ++i) {
        // A missing step has position SIZE_MAX and would pass the comparison with its predecessor,
        // so presence is asserted before order.
        ASSERT_NE(order[i], SIZE_MAX) << "step " << i << " missing";
        if (i) {
            EXPECT_LT(order[i - 1], order[i]) << "step " << i << " out of order";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Preprocess, ShutdownOrderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "PassesDown" : "Completes"; });

TEST_F(LifecycleTest, Unload_PoolBlockLeaked_ReportedWithTag) {
    g_TestFilterKnobs.LeakPoolBlock = true;
    Boot();
    VerifierCapture capture;
    machine_->Shutdown();
    // An assertion rather than an expectation, because the next line indexes the first violation
    // and needs the list to be non-empty.
    ASSERT_TRUE(capture.Saw(VERIFIER_RULE_POOL_LEAK));
    EXPECT_NE(capture.Violations()[0].Message.find("TFLK"), std::string::npos);
}

TEST_F(LifecycleTest, Unload_DeviceReferenceNeverReleased_Reported) {
    g_TestFilterKnobs.KeepDeviceReference = true;
    Boot();
    VerifierCapture capture;
    machine_->Shutdown();
    EXPECT_TRUE(capture.Saw(VERIFIER_RULE_OBJECT_LEAK));
}

TEST_F(LifecycleTest, Request_CompletedTwice_Reported) {
    Boot();
    UserHandle handle;
    ASSERT_EQ(OpenControl(&handle), STATUS_SUCCESS);
    VerifierCapture capture;
    // The caller gets the status of a normal completion; the second completion shows only as a
    // verifier report.
    EXPECT_EQ(machine_->UserMode().DeviceIoControl(handle, TEST_IOCTL_COMPLETE_TWICE, nullptr, 0, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    EXPECT_TRUE(capture.Saw(VERIFIER_RULE_REQUEST_COMPLETED_TWICE));
}

// A request the driver references outlives its completion: request calls on it are reported as use
// after completion, the last dereference frees it without a report, and nothing is left at unload.
TEST_F(HeldWriteTest, Request_ReferencedAcrossCompletion_FreedWithLastDereference) {
    WDFREQUEST request = BootAndHoldOneWrite();
    ASSERT_NE(request, nullptr);
    // This extra reference keeps the request object alive after WdfRequestComplete, until the
    // matching dereference below.
    WdfObjectReference(request);
    WdfRequestComplete(request, STATUS_SUCCESS);
    EXPECT_EQ(write_->Wait(), STATUS_SUCCESS);
    {
        // The inner scope ends this capture before the next one starts, so the report expected
        // here does not count against the dereference, which must produce none.
        VerifierCapture capture;
        EXPECT_EQ(WdfRequestWdmGetIrp(request), nullptr);
        EXPECT_TRUE(capture.Saw(VERIFIER_RULE_REQUEST_USED_AFTER_COMPLETION));
    }
    VerifierCapture capture;
    WdfObjectDereference(request);
    EXPECT_EQ(capture.Count(), 0u);
    WdfRequestComplete(request, STATUS_SUCCESS);  // its handle still says why it went
    EXPECT_TRUE(capture.Saw(VERIFIER_RULE_REQUEST_COMPLETED_TWICE));
    machine_->Shutdown();
    EXPECT_FALSE(capture.Saw(VERIFIER_RULE_OBJECT_LEAK));
}

// An object made with a request as its parent goes when the request is completed.
TEST_F(HeldWriteTest, Request_CollectionParentedByIt_DeletedWithTheRequest) {
    WDFREQUEST request = BootAndHoldOneWrite();
    ASSERT_NE(request, nullptr);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parenting ties the collection's lifetime to the request: the test never deletes it, and
    // completing the request has to.
    attributes.ParentObject = request;
    WDFCOLLECTION collection = nullptr;
    ASSERT_EQ(WdfCollectionCreate(&attributes, &collection), STATUS_SUCCESS);
    EXPECT_EQ(WdfCollectionGetCount(collection), 0u);
    WdfRequestComplete(request, STATUS_SUCCESS);
    EXPECT_EQ(write_->Wait(), STATUS_SUCCESS);
    {
        VerifierCapture capture;
        // An empty collection also has a count of 0, as seen before the completion, so the count
        // cannot show that the handle is dead; the reported handle violation does.
        EXPECT_EQ(WdfCollectionGetCount(collection), 0u);
        EXPECT_TRUE(capture.Saw(VERIFIER_RULE_WDF_HANDLE)) << "the collection outlived its parent request";
    }
    VerifierCapture capture;
    machine_->Shutdown();
    EXPECT_FALSE(capture.Saw(VERIFIER_RULE_OBJECT_LEAK));
}

// A handle table filled to its last slot refuses further objects with
// STATUS_INSUFFICIENT_RESOURCES (nothing made, nothing past the table's end touched) and serves
// again once slots are free.
TEST_F(LifecycleTest, HandleTable_Full_CreationRefusedThenServedAgain) {
    Boot();
    // The limit is relative to the slots already counted after boot, leaving room for a few more
    // objects. The loop's bound of 10000 only keeps the test finite if creation is never refused.
    framework_internal::FrameworkLimitHandleTable(framework_internal::SlotCount() + 8);
    std::vector<WDFCOLLECTION> made;
    NTSTATUS status = STATUS_SUCCESS;
    for (int i = 0; i < 10000 && NT_SUCCESS(status); ++i) {
        WDFCOLLECTION collection = nullptr;
        status = WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &collection);
        if (NT_SUCCESS(status)) made.push_back(collection);
    }
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_FALSE(made.empty());
    for (WDFCOLLECTION collection : made) EXPECT_EQ(WdfCollectionGetCount(collection), 0u);
    framework_internal::FrameworkLimitHandleTable(0);
    // Created without attributes, these collections have the driver as parent and would keep their
    // slots until unload, so they are deleted to make room for the next creation.
    for (WDFCOLLECTION collection : made) WdfObjectDelete(collection);
    WDFCOLLECTION again = nullptr;
    EXPECT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &again), STATUS_SUCCESS);
    WdfObjectDelete(again);
}

TEST_F(LifecycleTest, Request_NeverCompleted_ReportedAndCancelledAtRemoval) {
    g_TestFilterKnobs.HoldWrites = true;
    Boot();
    UCHAR sector[512] = {};
    auto write = Stack().BeginWrite(0, sector, 512);
    VerifierCapture capture;
    machine_->Shutdown();
    EXPECT_TRUE(capture.Saw(VERIFIER_RULE_REQUEST_NOT_COMPLETED));
    // Waiting is possible only after Shutdown: the filter never completes the write it holds, and
    // it is the removal that ends it with STATUS_CANCELLED.
    EXPECT_EQ(write->Wait(), STATUS_CANCELLED);
}

TEST_F(LifecycleTest, Verifier_SendWithSpinLockHeld_Reported) {
    g_TestFilterKnobs.SendWhileHoldingLock = true;
    Boot();
    UCHAR sector[512] = {};
    VerifierCapture capture;
    // The verifier reports the broken rule without failing the request, so the write still
    // succeeds.
    EXPECT_EQ(Stack().Write(0, sector, 512), STATUS_SUCCESS);
    EXPECT_TRUE(capture.Saw(VERIFIER_RULE_LOCK_HELD_AT_CALL));
}

TEST_F(LifecycleTest, Verifier_BadHandles_ReportedAndRefused) {
    Boot();
    WDFDEVICE device = TestFilterVolume(0);
    VerifierCapture capture;
    EXPECT_EQ(WdfIoQueueGetDevice(reinterpret_cast<WDFQUEUE>(device)), nullptr);  // a device is no queue
    EXPECT_EQ(WdfIoQueueGetDevice(nullptr), nullptr);
    EXPECT_EQ(WdfIoQueueGetDevice(reinterpret_cast<WDFQUEUE>(&capture)), nullptr);  // not a handle at all
    // One report for each call: a handle of the wrong type, a NULL handle and the address of a
    // local variable.
    EXPECT_EQ(capture.Count(), 3u);
    for (const VerifierViolation& violation : capture.Violations()) EXPECT_EQ(violation.Rule, VERIFIER_RULE_WDF_HANDLE);
}

TEST_F(LifecycleTest, Verifier_SynchronousSendAboveDispatch_Reported) {
    Boot();
    WDFIOTARGET target = WdfDeviceGetIoTarget(TestFilterVolume(0));
    GET_LENGTH_INFORMATION length = {};
    WDF_MEMORY_DESCRIPTOR output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &length, sizeof(length));
    VerifierCapture capture;
    KIRQL oldIrql;
    // A synchronous send requires PASSIVE_LEVEL. The IRQL is raised around the send alone and
    // lowered before the checks, so nothing else runs at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    NTSTATUS status = WdfIoTargetSendIoctlSynchronously(target, NULL, IOCTL_DISK_GET_LENGTH_INFO, NULL, &output, NULL, NULL);
    KeLowerIrql(oldIrql);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(capture.Saw(VERIFIER_RULE_IRQL_NOT_PASSIVE));
}

TEST_F(LifecycleTest, Crash_RequestInFlight_NothingRunsAfterwardsAndMachineBootsAgain) {
    g_TestFilterKnobs.HoldWrites = true;
    Boot();
    UCHAR sector[512] = {};
    auto write = Stack().BeginWrite(0, sector, 512);
    // Counted once the write is under way; an equal count after the crash shows that no filter
    // callback logged anything, whereas Shutdown logs release and cleanup events.
    size_t eventsBefore = TestFilterEvents().size();
    machine_->Crash();
    EXPECT_EQ(write->Wait(), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(TestFilterEvents().size(), eventsBefore) << "a callback ran after the crash";
    EXPECT_EQ(VerifierOutstandingPoolBlocks(), 0u);

    // Clears what the crashed run left in the filter, including the knob that holds writes;
    // otherwise the blocking Write below would wait for a completion that never comes.
    TestFilterReset();
    ASSERT_EQ(machine_->Boot({FilterImage()}), STATUS_SUCCESS);
    std::vector<UCHAR> data = Pattern(512, 21);
    EXPECT_EQ(Stack().Write(512, data.data(), 512), STATUS_SUCCESS);
}

TEST_F(LifecycleTest, Crash_ControlDeviceHandleOpen_HandleGoneAfterReboot) {
    Boot();
    UserHandle handle;
    ASSERT_EQ(OpenControl(&handle), STATUS_SUCCESS);
    machine_->Crash();
    // The test never closes the handle; the crash alone must drop it, or the exclusive control
    // device would refuse the second open.
    EXPECT_EQ(machine_->UserMode().OpenHandles(), 0u);
    ASSERT_EQ(machine_->Boot({FilterImage()}), STATUS_SUCCESS);
    EXPECT_EQ(OpenControl(&handle), STATUS_SUCCESS);  // the exclusive device is free again
}

}  // namespace
