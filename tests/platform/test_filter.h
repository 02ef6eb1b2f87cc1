// A small filter driver written against the platform's framework API, used only by the tests to
// prove the framework and the machine: a volume filter with a typed context, a parallel queue
// (writes watched with a completion routine or sent send-and-forget), a shutdown preprocess
// callback, release-hardware, and a named, exclusive control device with a sequential queue.
// Its knobs (what to build, how to misbehave) and observations are plain globals of the test.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework.h"
#include "platform/kernel.h"

// Control codes of the test control device (device type 0x8000, buffered).
#define TEST_IOCTL(function, access) CTL_CODE(0x8000u, (function), METHOD_BUFFERED, (access))
#define TEST_IOCTL_ECHO TEST_IOCTL(0x801, FILE_READ_ACCESS | FILE_WRITE_ACCESS)  // output[i] = ~input[i]
#define TEST_IOCTL_SLOW TEST_IOCTL(0x802, FILE_ANY_ACCESS)        // notes how many run at once
#define TEST_IOCTL_READ_ONLY TEST_IOCTL(0x803, FILE_READ_ACCESS)
#define TEST_IOCTL_WRITE_ONLY TEST_IOCTL(0x804, FILE_WRITE_ACCESS)
#define TEST_IOCTL_COMPLETE_TWICE TEST_IOCTL(0x805, FILE_ANY_ACCESS)
#define TEST_IOCTL_READ_FIRST_SECTOR TEST_IOCTL(0x806, FILE_ANY_ACCESS)  // synchronous read through a volume's target

#define TEST_CONTROL_DEVICE_NAME u"\\Device\\DruvelTestCtl"
#define TEST_CONTROL_LINK_NAME u"\\DosDevices\\DruvelTestCtl"
#define TEST_CONTROL_USER_PATH u"\\\\.\\DruvelTestCtl"
#define TEST_CONTROL_SDDL u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)"

// {3C3B5E7A-3B1D-4F0E-9A61-2F6C7C1D5E11}
inline constexpr GUID kTestFilterInterface = {0x3c3b5e7a, 0x3b1d, 0x4f0e, {0x9a, 0x61, 0x2f, 0x6c, 0x7c, 0x1d, 0x5e, 0x11}};

typedef struct _TEST_FILTER_CONTEXT {
    BOOLEAN WasZeroAtCreation;
    DEVICE_TYPE DeviceType;
    WCHAR Name[64];
    ULONGLONG GptAttributes;
    NTSTATUS GptStatus;
    UCHAR UniqueId[64];
    USHORT UniqueIdLength;
    NTSTATUS UniqueIdStatus;
} TEST_FILTER_CONTEXT, *PTEST_FILTER_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_FILTER_CONTEXT, TestFilterGetContext)

struct TestFilterKnobs {
    bool CreateQueue = true;           // volume filters get a default parallel queue
    bool HandleDeviceControl = false;  // the volume queue also takes device controls (sent on send-and-forget)
    bool WatchWrites = true;           // writes go down with a completion routine, else send-and-forget
    bool HoldWrites = false;           // writes are kept by the driver, never sent or completed
    bool CreateControlDevice = true;
    bool ShutdownPassesDown = false;   // the shutdown preprocess hands the IRP back to the framework
    bool LeakPoolBlock = false;        // DriverEntry allocates a block it never frees
    bool KeepDeviceReference = false;  // the add takes a reference on the device it never releases
    bool SendWhileHoldingLock = false; // writes are sent with a spin lock held
    bool PageableWrite = false;        // the write callback is marked pageable (PAGED_CODE)
};

// What the write path notes is kept in relaxed atomics, so a write takes no lock to note it: the
// tests read it after the write has completed (which orders it), and concurrent writers each leave
// a whole value of their own.
struct TestFilterObservations {
    std::mutex Mutex;
    std::vector<std::string> Events;           // guarded by Mutex; in order: "add", "release", "shutdown-irp", ...
    std::vector<WDFREQUEST> HeldWrites;        // guarded by Mutex; HoldWrites: requests the driver kept
    std::atomic<WDFREQUEST> LastForgotten{nullptr};  // the last write sent send-and-forget
    std::atomic<std::thread::id> LastDispatchThread;
    std::atomic<KIRQL> LastDispatchIrql{PASSIVE_LEVEL};  // of the last write callback
    std::atomic<KIRQL> LastControlIrql{PASSIVE_LEVEL};   // of the last control-device callback
    std::atomic<std::thread::id> LastCompletionThread;
    std::atomic<KIRQL> LastCompletionIrql{PASSIVE_LEVEL};
    std::atomic<LONGLONG> LastCompletionOffset{-1};  // from the IRP's stack location in the completion routine
    std::atomic<ULONG> LastCompletionLength{0};
    std::atomic<NTSTATUS> LastCompletionStatus{STATUS_PENDING};
    std::atomic<int> WritesSeen{0};
    std::atomic<int> DeviceControlsSeen{0};
    std::atomic<int> Completions{0};
    std::atomic<int> ControlInside{0};         // TEST_IOCTL_SLOW handlers running now
    std::atomic<int> ControlMaxInside{0};      // the most that ever ran at once
};

extern TestFilterKnobs g_TestFilterKnobs;
extern TestFilterObservations* g_TestFilterSeen;

// Resets the knobs to their defaults and the observations to nothing.
void TestFilterReset();
std::vector<std::string> TestFilterEvents();
void TestFilterNote(const std::string& event);

// The filter device of the index-th volume the driver published, or NULL.
WDFDEVICE TestFilterVolume(ULONG index);

// The test filter's entry point.
DRIVER_INITIALIZE TestFilterDriverEntry;
