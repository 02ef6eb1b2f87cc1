// A fixture of machine tests: a fresh state directory and, on Boot, a machine of one volume booted
// without drivers (the volume is the top of its stack); afterwards no request may be left.
#pragma once

#include <memory>
#include <string>

#include "machine/machine.h"
#include "platform/host.h"
#include "platform/io_manager.h"
#include "tests/support/druvel_test.h"

class BootedMachineTest : public DruvelTest {
protected:
    void SetUp() override {
        DruvelTest::SetUp();
        stateDir_ = HostMakeTempDirectory("druvel-volume");
        ASSERT_FALSE(stateDir_.empty());
    }
    void TearDown() override {
        machine_.reset();
        EXPECT_EQ(IoOutstandingIrps(), 0u);
        HostRemoveTree(stateDir_);
        DruvelTest::TearDown();
    }
    DeviceStack& Boot(VolumeConfig volume = DefaultVolumeConfig(1)) {
        machine_ = Machine::Create(stateDir_, MachineConfig{{volume}});
        EXPECT_NE(machine_, nullptr);
        EXPECT_EQ(machine_->Boot(), STATUS_SUCCESS);
        return machine_->StackAt(0);
    }

    std::string stateDir_;
    std::unique_ptr<Machine> machine_;
};
