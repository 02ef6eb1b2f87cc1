// Fixture of the framework tests: a machine in a fresh temporary state directory, booted with the
// test filter driver; shut down (with its leak checkpoints) and removed after the test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/host.h"
#include "platform/io_manager.h"
#include "tests/platform/test_filter.h"
#include "tests/support/druvel_test.h"

class FrameworkTest : public DruvelTest {
protected:
    void SetUp() override {
        DruvelTest::SetUp();
        TestFilterReset();
        stateDir_ = HostMakeTempDirectory("druvel-framework");
        ASSERT_FALSE(stateDir_.empty());
    }

    void TearDown() override {
        if (machine_) machine_->Shutdown();
        machine_.reset();
        EXPECT_EQ(IoOutstandingIrps(), 0u) << "an IRP was never freed";
        HostRemoveTree(stateDir_);
        DruvelTest::TearDown();
    }

    // Creates the machine with these volumes and boots it with the test filter.
    Machine& Boot(std::vector<VolumeConfig> volumes = {DefaultVolumeConfig(1)}) {
        machine_ = Machine::Create(stateDir_, MachineConfig{std::move(volumes)});
        EXPECT_TRUE(machine_ != nullptr);
        EXPECT_EQ(machine_->Boot({FilterImage()}), STATUS_SUCCESS);
        return *machine_;
    }

    static DriverImage FilterImage() { return DriverImage{u"DruvelTestFilter", TestFilterDriverEntry}; }

    DeviceStack& Stack(size_t index = 0) { return machine_->StackAt(index); }

    // Opens the test control device as CALLER with DESIRED access.
    NTSTATUS OpenControl(UserHandle* handle, CallerIdentity caller = CallerIdentity::LocalSystem,
                         ACCESS_MASK desired = GENERIC_READ | GENERIC_WRITE) {
        return machine_->UserMode().Open(TEST_CONTROL_USER_PATH, caller, desired, handle);
    }

    std::string stateDir_;
    std::unique_ptr<Machine> machine_;
};

inline std::vector<UCHAR> Pattern(size_t length, UCHAR seed) {
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = (UCHAR)(seed + i * 7);
    return bytes;
}
