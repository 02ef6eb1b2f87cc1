// The control device from user mode: opening through the symbolic link under the device's
// security descriptor and exclusivity, buffered device controls, the control code's access bits,
// the sequential queue, synchronous I/O from a handler, and the creation steps failing.
#include <thread>

#include "tests/platform/framework_fixture.h"

namespace {

using ControlDeviceTest = FrameworkTest;

// The echo handler returns each byte complemented: 0x00 comes back as 0xFF and 0x7F as 0x80. The
// output is filled with 0xAA beforehand, so the eleven bytes after the five returned show that the
// copy back stops at the request's information and does not cover all 16 bytes the caller offered.
TEST_F(ControlDeviceTest, Echo_BufferedRoundTrip_ExactBytesAndOnlyInformationCopiedBack) {
    Boot();
    UserHandle handle;
    ASSERT_EQ(OpenControl(&handle), STATUS_SUCCESS);
    const UCHAR input[5] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    UCHAR output[16];
    memset(output, 0xAA, sizeof(output));
    ULONG returned = 0;
    // The handler fails the request unless the system buffer's bytes past the input are poisoned.
    ASSERT_EQ(machine_->UserMode().DeviceIoControl(handle, TEST_IOCTL_ECHO, input, 5, output, 16, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 5u);
    const UCHAR expected[16] = {0xFF, 0xFE, 0x80, 0x7F, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(memcmp(output, expected, 16), 0);
    EXPECT_EQ(machine_->UserMode().Close(handle), STATUS_SUCCESS);
}

// One row of the access matrix. Name becomes part of the gtest test name, so it must be unique in
// its table and use only letters, digits and underscores.
struct OpenCase {
    const char* Name;
    CallerIdentity Caller;
    ACCESS_MASK Desired;
    NTSTATUS Expected;
};

class ControlDeviceOpenTest : public FrameworkTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ControlDeviceOpenTest, Open_CallerAndAccess_CheckedAgainstSddl) {
    Boot();
    // Starting from 0 lets one test body serve granted and refused rows: the handle is closed only
    // if the open set it.
    UserHandle handle = 0;
    EXPECT_EQ(OpenControl(&handle, GetParam().Caller, GetParam().Desired), GetParam().Expected);
    if (handle) {
        EXPECT_EQ(machine_->UserMode().Close(handle), STATUS_SUCCESS);
    }
}

// Taken together the rows say that LocalSystem gets everything, an administrator gets read and
// write but not GENERIC_ALL, and an ordinary user gets nothing. MAXIMUM_ALLOWED asks for whatever
// the caller may have, so it succeeds for the administrator and fails for the user, who would be
// left with no right at all.
INSTANTIATE_TEST_SUITE_P(
    Callers, ControlDeviceOpenTest,
    ::testing::Values(OpenCase{"SystemAll", CallerIdentity::LocalSystem, GENERIC_ALL, STATUS_SUCCESS},
                      OpenCase{"SystemReadWrite", CallerIdentity::LocalSystem, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
                      OpenCase{"AdminReadWrite", CallerIdentity::Administrator, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
                      OpenCase{"AdminAll", CallerIdentity::Administrator, GENERIC_ALL, STATUS_ACCESS_DENIED},
                      OpenCase{"AdminMaximum", CallerIdentity::Administrator, MAXIMUM_ALLOWED, STATUS_SUCCESS},
                      OpenCase{"UserRead", CallerIdentity::User, GENERIC_READ, STATUS_ACCESS_DENIED},
                      OpenCase{"UserMaximum", CallerIdentity::User, MAXIMUM_ALLOWED, STATUS_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.Name); });

// The second caller is an administrator asking for read and write, which the access check alone
// would grant, so this denial can only come from the exclusivity. The last open shows that closing
// the first handle gives the device back.
TEST_F(ControlDeviceTest, Open_ExclusiveDevice_SecondOpenDeniedUntilClosed) {
    Boot();
    UserHandle first, second;
    ASSERT_EQ(OpenControl(&first), STATUS_SUCCESS);
    EXPECT_EQ(OpenControl(&second, CallerIdentity::Administrator), STATUS_ACCESS_DENIED);
    EXPECT_EQ(machine_->UserMode().Close(first), STATUS_SUCCESS);
    EXPECT_EQ(OpenControl(&second), STATUS_SUCCESS);
}

TEST_F(ControlDeviceTest, Open_PathForms_ResolvedOnlyThroughLink) {
    Boot();
    UserHandle handle;
    EXPECT_EQ(machine_->UserMode().Open(u"\\\\.\\NoSuchDevice", CallerIdentity::LocalSystem, GENERIC_READ, &handle),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(machine_->UserMode().Open(u"DruvelTestCtl", CallerIdentity::LocalSystem, GENERIC_READ, &handle),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(machine_->UserMode().Open(u"\\\\.\\druveltestctl", CallerIdentity::LocalSystem, GENERIC_READ, &handle),
              STATUS_SUCCESS);
}

// Expected is the outcome of sending Code through a handle that was opened for reading only.
struct AccessCase {
    const char* Name;
    ULONG Code;
    NTSTATUS Expected;
};

class ControlDeviceAccessTest : public FrameworkTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(ControlDeviceAccessTest, DeviceIoControl_ReadOnlyHandle_AccessBitsChecked) {
    Boot();
    UserHandle handle;
    ASSERT_EQ(OpenControl(&handle, CallerIdentity::LocalSystem, GENERIC_READ), STATUS_SUCCESS);
    UCHAR buffer[4] = {1, 2, 3, 4};
    ULONG returned;
    EXPECT_EQ(machine_->UserMode().DeviceIoControl(handle, GetParam().Code, buffer, 4, buffer, 4, &returned),
              GetParam().Expected);
}

// The unknown code asks for no particular access, so it gets past the access check and must be
// refused as unsupported. That separates it from the rows denied for lacking write access. The
// echo code needs both rights, so read access alone is not enough for it.
INSTANTIATE_TEST_SUITE_P(Codes, ControlDeviceAccessTest,
                         ::testing::Values(AccessCase{"AnyAccess", TEST_IOCTL_SLOW, STATUS_SUCCESS},
                                           AccessCase{"ReadAccess", TEST_IOCTL_READ_ONLY, STATUS_SUCCESS},
                                           AccessCase{"WriteAccess", TEST_IOCTL_WRITE_ONLY, STATUS_ACCESS_DENIED},
                                           AccessCase{"ReadWriteAccess", TEST_IOCTL_ECHO, STATUS_ACCESS_DENIED},
                                           AccessCase{"UnknownCode", TEST_IOCTL(0xFC5, FILE_ANY_ACCESS),
                                                      STATUS_INVALID_DEVICE_REQUEST}),
                         [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.Name); });

// Four threads send 25 requests each through one handle, 100 in all. The maximum must be exactly
// 1: a 0 would mean the handler never ran, and a 2 that two requests overlapped.
TEST_F(ControlDeviceTest, Concurrency_SequentialQueue_NeverRunsTwoRequestsAtOnce) {
    Boot();
    UserHandle handle;
    ASSERT_EQ(OpenControl(&handle), STATUS_SUCCESS);
    // The threads only count failures, and the total is judged once on the test's own thread. The
    // counter is atomic because all four may increment it together.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                if (machine_->UserMode().DeviceIoControl(handle, TEST_IOCTL_SLOW, nullptr, 0, nullptr, 0, nullptr) !=
                    STATUS_SUCCESS) {
                    ++failures;
                }
            }
        });
    }
    // The lambdas hold references to the handle and the counter, so every thread has to end before
    // the results are read and these locals go away.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_TestFilterSeen->ControlMaxInside.load(), 1);
}

TEST_F(ControlDeviceTest, Handler_SynchronousReadThroughVolumeTarget_ReturnsSector) {
    Boot();
    std::vector<UCHAR> sector = Pattern(512, 77);
    // The sector is placed straight into the volume's image, without a write through the stack, so
    // the handler can return it only by really reading. Pattern makes byte i equal to 77 + 7 * i
    // modulo 256, that is 77, 84, 91 and so on, which would also expose shifted data.
    ASSERT_TRUE(machine_->VolumeAt(0).WriteImage(0, sector.data(), sector.size()));
    UserHandle handle;
    ASSERT_EQ(OpenControl(&handle), STATUS_SUCCESS);
    std::vector<UCHAR> output(512);
    ULONG returned = 0;
    ASSERT_EQ(machine_->UserMode().DeviceIoControl(handle, TEST_IOCTL_READ_FIRST_SECTOR, nullptr, 0, output.data(), 512,
                                                   &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 512u);
    EXPECT_EQ(output, sector);
}

// Names one framework call to fail while the control device is being set up.
struct CreationFault {
    const char* Site;
    uint64_t Nth;  // calls of the site before the control device's are the volume filter's
};

class ControlDeviceCreationTest : public FrameworkTest, public ::testing::WithParamInterface<CreationFault> {};

TEST_P(ControlDeviceCreationTest, CreationStepFails_EntryFailsAndNothingIsLeft) {
    // Armed before the boot because the driver's entry routine, where these calls are made, runs
    // inside it.
    FaultSiteFailNth(GetParam().Site, GetParam().Nth, STATUS_INSUFFICIENT_RESOURCES);
    machine_ = Machine::Create(stateDir_, MachineConfig{{DefaultVolumeConfig(1)}});
    // The machine itself still boots. The driver's failure is visible only through its own entry
    // status.
    ASSERT_EQ(machine_->Boot({FilterImage()}), STATUS_SUCCESS);
    EXPECT_EQ(machine_->DriverEntryStatus(0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(machine_->DriverObject(0), nullptr);
    EXPECT_EQ(IoReferenceDeviceByName(TEST_CONTROL_DEVICE_NAME), nullptr);
    EXPECT_TRUE(IoSymbolicLinkTarget(TEST_CONTROL_LINK_NAME).empty());
    // Cleanup must run even though the entry routine failed, and no add event may appear, because
    // a driver that failed to load is not offered any volume.
    std::vector<std::string> events = TestFilterEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "driver-cleanup"), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "add"), events.end());
}

// The number is 1 in each row because the control device is created during driver entry, before
// any volume is added, so its call of each site is the first of the boot.
INSTANTIATE_TEST_SUITE_P(Steps, ControlDeviceCreationTest,
                         ::testing::Values(CreationFault{"WdfControlDeviceInitAllocate", 1},
                                           CreationFault{"WdfDeviceInitAssignName", 1}, CreationFault{"WdfDeviceCreate", 1},
                                           CreationFault{"WdfDeviceCreateSymbolicLink", 1},
                                           CreationFault{"WdfIoQueueCreate", 1}),
                         [](const ::testing::TestParamInfo<CreationFault>& info) { return std::string(info.param.Site); });

}  // namespace
