// The I/O path through a filter device: queues presenting requests, sends with and without a
// completion routine, requests without a handler passing down, and the stress of writers and
// control requests at once.
#include <chrono>
#include <sstream>
#include <thread>

#include "tests/platform/framework_fixture.h"

namespace {

using FrameworkWritePathTest = FrameworkTest;

// Follows one write down and back up: the filter's callback runs on the caller's own thread, the
// volume's worker thread serves the request, and the completion routine runs there at
// DISPATCH_LEVEL. The data is checked in the volume's image and not by a read through the stack,
// so it must really have arrived.
TEST_F(FrameworkWritePathTest, WatchedWrite_LowerSucceeds_ReachesImageAndCompletesOnWorkerThread) {
    Boot();
    std::vector<UCHAR> data = Pattern(4096, 3);
    ULONG_PTR written = 0;
    ASSERT_EQ(Stack().Write(8192, data.data(), 4096, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 4096u);
    std::vector<UCHAR> image(4096);
    ASSERT_TRUE(machine_->VolumeAt(0).ReadImage(8192, image.data(), image.size()));
    EXPECT_EQ(image, data);
    EXPECT_EQ(g_TestFilterSeen->Completions.load(), 1);
    EXPECT_EQ(g_TestFilterSeen->LastDispatchThread.load(), std::this_thread::get_id());
    EXPECT_NE(g_TestFilterSeen->LastCompletionThread.load(), std::this_thread::get_id());
    EXPECT_EQ(g_TestFilterSeen->LastCompletionIrql.load(), DISPATCH_LEVEL);
    EXPECT_EQ(g_TestFilterSeen->LastCompletionOffset.load(), 8192);  // the filter's own stack location again
    EXPECT_EQ(g_TestFilterSeen->LastCompletionLength.load(), 4096u);
}

// Without worker threads the volume serves a request on the thread that sends it, so the
// completion routine has already run when the filter's send returns. A driver must therefore not
// rely on the request still being its own after a send.
TEST_F(FrameworkWritePathTest, WatchedWrite_VolumeServesOnSendingThread_CompletesInsideTheSend) {
    VolumeConfig volume = DefaultVolumeConfig(1);
    volume.WorkerThreads = 0;
    Boot({volume});
    std::vector<UCHAR> data = Pattern(4096, 29);
    // Both ways of sending have to cope with this. Only the watched write has a completion
    // routine, which is why two writes leave a count of 1.
    for (bool watched : {true, false}) {
        g_TestFilterKnobs.WatchWrites = watched;
        ASSERT_EQ(Stack().Write(0, data.data(), 4096), STATUS_SUCCESS);
    }
    EXPECT_EQ(g_TestFilterSeen->Completions.load(), 1);
    EXPECT_EQ(g_TestFilterSeen->LastCompletionThread.load(), std::this_thread::get_id());
}

TEST_F(FrameworkWritePathTest, SendAndForget_RequestLeavesDriver_NeverSeenAgain) {
    g_TestFilterKnobs.WatchWrites = false;
    Boot();
    std::vector<UCHAR> data = Pattern(512, 9);
    ASSERT_EQ(Stack().Write(0, data.data(), 512), STATUS_SUCCESS);
    EXPECT_EQ(g_TestFilterSeen->WritesSeen.load(), 1);
    EXPECT_EQ(g_TestFilterSeen->Completions.load(), 0);
    std::vector<UCHAR> image(512);
    ASSERT_TRUE(machine_->VolumeAt(0).ReadImage(0, image.data(), image.size()));
    EXPECT_EQ(image, data);
    VerifierCapture capture;
    // The request left the driver with the send, so its old handle may no longer be used. The
    // returned status is ignored; only the report matters.
    WdfRequestGetStatus(g_TestFilterSeen->LastForgotten.load());
    EXPECT_TRUE(capture.Saw(VERIFIER_RULE_REQUEST_USED_AFTER_COMPLETION));
}

TEST_F(FrameworkWritePathTest, WatchedWrite_LowerFailsOrShortens_CompletesWithLowerOutcome) {
    Boot();
    Volume& volume = machine_->VolumeAt(0);
    std::vector<UCHAR> data = Pattern(4096, 1);
    // The count starts when the fault is set, so 1 means the next write. The same holds for the
    // shortened write below, although it is the second write of the test.
    volume.FailNth(VolumeRequestKind::Write, 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(Stack().Write(0, data.data(), 4096), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(g_TestFilterSeen->LastCompletionStatus.load(), STATUS_IO_DEVICE_ERROR);
    volume.ShortenNth(VolumeRequestKind::Write, 1, 1024);
    // A shortened write is still a success, so the byte count is the only sign of it. The filter
    // has to hand up the volume's 1024 and not the 4096 requested.
    ULONG_PTR written = 0;
    EXPECT_EQ(Stack().Write(0, data.data(), 4096, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 1024u);
}

// The queue finishes the request itself: the caller sees success, while neither the write callback
// nor the volume sees a write.
TEST_F(FrameworkWritePathTest, ZeroLengthWrite_QueueDisallowsIt_CompletedWithoutDelivery) {
    Boot();
    UCHAR byte = 0;
    EXPECT_EQ(Stack().Write(0, &byte, 0), STATUS_SUCCESS);
    EXPECT_EQ(g_TestFilterSeen->WritesSeen.load(), 0);
    EXPECT_EQ(machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write), 0u);
}

// The filter handles only writes here, so a read and a device control must give the volume's own
// answer while the filter's write count stays at 0.
TEST_F(FrameworkWritePathTest, RequestTypesWithoutHandler_PassDownUnchanged) {
    Boot();
    std::vector<UCHAR> data = Pattern(512, 5);
    ASSERT_TRUE(machine_->VolumeAt(0).WriteImage(4096, data.data(), data.size()));
    std::vector<UCHAR> read(512);
    ULONG_PTR transferred = 0;
    ASSERT_EQ(Stack().Read(4096, read.data(), 512, &transferred), STATUS_SUCCESS);
    EXPECT_EQ(transferred, 512u);
    EXPECT_EQ(read, data);
    GET_LENGTH_INFORMATION length = {};
    ASSERT_EQ(Stack().DeviceControl(IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length)), STATUS_SUCCESS);
    EXPECT_EQ((ULONGLONG)length.Length.QuadPart, machine_->VolumeAt(0).Config().SizeBytes);
    EXPECT_EQ(g_TestFilterSeen->WritesSeen.load(), 0);
}

// Without a queue even writes bypass the filter's callback. The read finds the data, so the write
// reached the volume although the filter counted none.
TEST_F(FrameworkWritePathTest, FilterWithoutQueue_PassesEverythingDown) {
    g_TestFilterKnobs.CreateQueue = false;
    Boot();
    std::vector<UCHAR> data = Pattern(512, 11);
    std::vector<UCHAR> read(512);
    ASSERT_EQ(Stack().Write(512, data.data(), 512), STATUS_SUCCESS);
    ASSERT_EQ(Stack().Read(512, read.data(), 512), STATUS_SUCCESS);
    EXPECT_EQ(read, data);
    EXPECT_EQ(g_TestFilterSeen->WritesSeen.load(), 0);
}

TEST_F(FrameworkWritePathTest, DeviceControlHandler_SendAndForget_OutputReachesCaller) {
    g_TestFilterKnobs.HandleDeviceControl = true;
    Boot();
    int seenAtBoot = g_TestFilterSeen->DeviceControlsSeen.load();  // the mount manager's link notifications
    UCHAR buffer[128] = {};
    ULONG_PTR information = 0;
    ASSERT_EQ(Stack().DeviceControl(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, buffer, sizeof(buffer), &information),
              STATUS_SUCCESS);
    const std::vector<UCHAR>& id = machine_->VolumeAt(0).Config().UniqueId;
    // The reply is a two-byte length followed by the id, so the id starts at byte 2 and the
    // information is two more than its size.
    EXPECT_EQ(information, 2 + id.size());
    EXPECT_EQ(std::vector<UCHAR>(buffer + 2, buffer + 2 + id.size()), id);
    EXPECT_EQ(g_TestFilterSeen->DeviceControlsSeen.load() - seenAtBoot, 1);
}

TEST_F(FrameworkWritePathTest, RequestSend_TargetRefuses_DriverCompletesWithRequestStatus) {
    Boot();
    std::vector<UCHAR> data = Pattern(512, 13);
    // When the send is refused, the request stays with the driver, which must complete it with the
    // status stored in the request, or the caller would wait forever. The completion routine does
    // not run for a request that was never sent.
    FaultSiteFailNth("WdfRequestSend", 1, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Stack().Write(0, data.data(), 512), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write), 0u);
    EXPECT_EQ(g_TestFilterSeen->Completions.load(), 0);
}

// The first write is still held when the second is sent. A queue that presented one request at a
// time would keep the second back, and the list would hold only one.
TEST_F(FrameworkWritePathTest, ParallelQueue_TwoWritesHeld_BothPresentedAtOnce) {
    g_TestFilterKnobs.HoldWrites = true;
    Boot();
    std::vector<UCHAR> data = Pattern(512, 17);
    auto first = Stack().BeginWrite(0, data.data(), 512);
    auto second = Stack().BeginWrite(512, data.data(), 512);
    std::vector<WDFREQUEST> held;
    {
        std::lock_guard<std::mutex> guard(g_TestFilterSeen->Mutex);
        held = g_TestFilterSeen->HeldWrites;
    }
    ASSERT_EQ(held.size(), 2u);
    // Completed in reverse order and with different results, so an outcome delivered to the wrong
    // writer would show.
    WdfRequestCompleteWithInformation(held[1], STATUS_SUCCESS, 512);
    WdfRequestComplete(held[0], STATUS_UNSUCCESSFUL);
    ULONG_PTR information = 0;
    EXPECT_EQ(second->Wait(&information), STATUS_SUCCESS);
    EXPECT_EQ(information, 512u);
    EXPECT_EQ(first->Wait(), STATUS_UNSUCCESSFUL);
}

// Request callbacks run at the sender's IRQL; force IRQL checking raises a filter's to
// DISPATCH_LEVEL, never a control device's.
TEST_F(FrameworkWritePathTest, WriteCallback_AtSendersIrqlOrForcedToDispatch_ControlDeviceStaysPassive) {
    Boot();
    // The setting outlives this test, so the old value is kept and put back at the end.
    const bool forced = VerifierForceIrql();
    std::vector<UCHAR> data = Pattern(512, 5);
    struct IrqlCase {
        bool Force;
        KIRQL Sender;
        KIRQL Callback;
    };
    for (IrqlCase c : {IrqlCase{false, PASSIVE_LEVEL, PASSIVE_LEVEL}, IrqlCase{false, DISPATCH_LEVEL, DISPATCH_LEVEL},
                       IrqlCase{true, PASSIVE_LEVEL, DISPATCH_LEVEL}}) {
        SCOPED_TRACE(testing::Message() << "force " << c.Force << ", sender at " << (int)c.Sender);
        VerifierSetForceIrql(c.Force);
        KIRQL oldIrql;
        KeRaiseIrql(c.Sender, &oldIrql);
        // Only the sending happens at the raised IRQL. The wait comes after the IRQL is lowered,
        // because a thread may not block at DISPATCH_LEVEL.
        auto write = Stack().BeginWrite(0, data.data(), 512);
        KeLowerIrql(oldIrql);
        EXPECT_EQ(write->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(g_TestFilterSeen->LastDispatchIrql.load(), c.Callback);
    }
    // The last row left force checking switched on, so this request would arrive at DISPATCH_LEVEL
    // if control devices were not exempt.
    UserHandle control;
    ASSERT_EQ(OpenControl(&control), STATUS_SUCCESS);
    UCHAR input[4] = {1, 2, 3, 4};
    UCHAR output[4];
    EXPECT_EQ(machine_->UserMode().DeviceIoControl(control, TEST_IOCTL_ECHO, input, 4, output, 4, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(g_TestFilterSeen->LastControlIrql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(machine_->UserMode().Close(control), STATUS_SUCCESS);
    VerifierSetForceIrql(forced);
}

// A pageable write callback passes while writers run at PASSIVE_LEVEL; force IRQL checking shows it.
TEST_F(FrameworkWritePathTest, PageableWriteCallback_ForceIrql_ReportedNotPassive) {
    g_TestFilterKnobs.PageableWrite = true;
    Boot();
    const bool forced = VerifierForceIrql();
    std::vector<UCHAR> data = Pattern(512, 8);
    for (bool force : {false, true}) {
        VerifierSetForceIrql(force);
        // A new capture for each pass keeps the counts separate: none without force checking,
        // exactly one with it. The write succeeds in both passes.
        VerifierCapture capture;
        EXPECT_EQ(Stack().Write(0, data.data(), 512), STATUS_SUCCESS);
        auto violations = capture.Violations();
        ASSERT_EQ(violations.size(), force ? 1u : 0u);
        if (force) {
            EXPECT_EQ(violations[0].Rule, VERIFIER_RULE_IRQL_NOT_PASSIVE);
            // The report names the callback that ran the pageable code, which points to the place
            // to change.
            EXPECT_EQ(violations[0].Call, "TestFilterEvtIoWrite");
        }
    }
    VerifierSetForceIrql(forced);
}

// A write the driver keeps and never completes is reported by the watchdog with the request, its
// device and the driver's last trace records.
TEST_F(FrameworkWritePathTest, Watchdog_WriteNeverCompleted_ReportedWithRequestDeviceAndTrace) {
    g_TestFilterKnobs.HoldWrites = true;
    Boot();
    std::vector<UCHAR> data = Pattern(512, 11);
    VerifierCapture capture;
    // Recorded before the write starts, so that it is among the trace records the watchdog quotes.
    WppTraceMessage(TRACE_LEVEL_ERROR, "TestStep", "keeping the write");
    // Sets a short limit and returns the old one. It has to be in place before the write begins.
    const uint64_t previous = VerifierSetRequestWatchdog(50);
    auto write = Stack().BeginWrite(4096, data.data(), 512);
    // Polls for at most 1000 * 10 ms, about ten seconds, and stops as soon as the report is there,
    // so a slow host does not fail the test early.
    for (int i = 0; i < 1000 && !capture.Saw(VERIFIER_RULE_REQUEST_TIMEOUT); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Restored before the ASSERT lines: one of them returning early would otherwise leave the
    // short limit to later tests.
    VerifierSetRequestWatchdog(previous);
    auto violations = capture.Violations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].Rule, VERIFIER_RULE_REQUEST_TIMEOUT);
    const std::string& message = violations[0].Message;
    // Only the fixed parts of the message are compared, since the elapsed time differs from run to
    // run.
    for (const char* part : {"(write of 512 bytes at offset 4096)", "on the filter device over \\Device\\HarddiskVolume",
                             "has been with the driver for", "[error] TestStep: keeping the write"}) {
        EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
    }
    std::vector<WDFREQUEST> held;
    {
        std::lock_guard<std::mutex> guard(g_TestFilterSeen->Mutex);
        held = g_TestFilterSeen->HeldWrites;
    }
    ASSERT_EQ(held.size(), 1u);
    // The handle is known only at run time, so the text to look for is built by printing the
    // pointer through a stream.
    std::ostringstream named;
    named << "WDFREQUEST " << (void*)held[0] << " (";
    EXPECT_NE(message.find(named.str()), std::string::npos) << named.str() << " in " << message;
    // The request is still with the driver. Left alone, it would be reported as not completed when
    // the fixture shuts the machine down.
    WdfRequestComplete(held[0], STATUS_SUCCESS);
    EXPECT_EQ(write->Wait(), STATUS_SUCCESS);
}

TEST_F(FrameworkWritePathTest, Concurrency_TwoWritersWhileControlRequestsRun_AllComplete) {
    Boot();
    constexpr int kWrites = 200;
    UserHandle control;
    ASSERT_EQ(OpenControl(&control), STATUS_SUCCESS);
    std::atomic<int> failures{0};
    auto writer = [&](int thread) {
        for (int i = 0; i < kWrites; ++i) {
            std::vector<UCHAR> data = Pattern(4096, (UCHAR)(thread * 31 + i));
            // Each writer has its own range: thread 0 starts at offset 0 and thread 1 at 200 *
            // 4096 = 819200. No block is written twice, so the final contents do not depend on how
            // the threads interleave.
            ULONGLONG offset = ((ULONGLONG)thread * kWrites + i) * 4096;
            if (Stack().Write(offset, data.data(), 4096) != STATUS_SUCCESS) ++failures;
        }
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    for (int i = 0; i < 100; ++i) {
        UCHAR input[8] = {1, 2, 3, 4, 5, 6, 7, (UCHAR)i};
        UCHAR output[8] = {};
        ULONG returned = 0;
        // The echo complements each byte, so the last one must be the complement of i, for example
        // 0xFE for 1. The cast drops the upper bits that ~ sets after promotion to int. A wrong
        // byte would mean that requests had mixed their buffers.
        if (machine_->UserMode().DeviceIoControl(control, TEST_IOCTL_ECHO, input, 8, output, 8, &returned) != STATUS_SUCCESS ||
            returned != 8 || output[7] != (UCHAR)~i) {
            ++failures;
        }
    }
    // Both writers must finish before the counters and the image are read, and before the locals
    // they refer to go away.
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    // 2 * 200 = 400: the control requests running alongside do not count as write completions.
    EXPECT_EQ(g_TestFilterSeen->Completions.load(), 2 * kWrites);
    for (int thread = 0; thread < 2; ++thread) {
        std::vector<UCHAR> image(4096);
        int last = kWrites - 1;
        // Checks the last block of each writer, at 199 * 4096 = 815104 and 399 * 4096 = 1634304.
        // The seeds are 199 and 31 + 199 = 230, so swapped blocks would be noticed.
        ASSERT_TRUE(machine_->VolumeAt(0).ReadImage(((ULONGLONG)thread * kWrites + last) * 4096, image.data(), 4096));
        EXPECT_EQ(image, Pattern(4096, (UCHAR)(thread * 31 + last)));
    }
}

}  // namespace
