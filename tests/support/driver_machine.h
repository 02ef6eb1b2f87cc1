// Fixture of the driver's end-to-end tests: a simulated machine in a fresh state directory with
// volumes, booted with the driver, and the agent's client on its control device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/machine_transport.h"
#include "agent/machine_volume_host.h"
#include "agent/track_client.h"
#include "driver/driver_entry.h"
#include "machine/machine.h"
#include "platform/host.h"
#include "tests/support/druvel_test.h"

inline const std::u16string kDruvelServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Druvel";

// The driver as the machine loads it.
inline DriverImage DruvelDriverImage() { return DriverImage{u"Druvel", DriverEntry}; }

// "\\?\Volume{GUID}" of a volume, in the form the agent uses.
inline std::u16string VolumeGuidName(const VolumeConfig& config) { return agent::MachineVolumeName(config); }

class DriverMachineTest : public DruvelTest {
protected:
    void SetUp() override {
        DruvelTest::SetUp();
        stateDir_ = HostMakeTempDirectory("druvel-test");
    }
    void TearDown() override {
        agent_.reset();
        transport_.reset();
        if (machine_) machine_->Shutdown();
        machine_.reset();
        HostRemoveTree(stateDir_);
        DruvelTest::TearDown();
    }

    // Creates the machine with these volumes (default: two of 64 MiB) and boots it with the driver.
    void BootWith(std::vector<VolumeConfig> volumes = {DefaultVolumeConfig(1), DefaultVolumeConfig(2)}) {
        MachineConfig config;
        config.Volumes = std::move(volumes);
        machine_ = Machine::Create(stateDir_, config);
        ASSERT_NE(machine_, nullptr);
        Reboot();
    }
    // Boots the existing machine again (after Shutdown or Crash).
    void Reboot() {
        ASSERT_EQ(machine_->Boot({DruvelDriverImage()}), STATUS_SUCCESS);
    }
    // Creates the machine with these volumes without booting it, its hive loaded, so that service
    // key values and volume faults can be set up before the first boot.
    void CreateMachine(std::vector<VolumeConfig> volumes = {DefaultVolumeConfig(1), DefaultVolumeConfig(2)}) {
        MachineConfig config;
        config.Volumes = std::move(volumes);
        machine_ = Machine::Create(stateDir_, config);
        ASSERT_NE(machine_, nullptr);
        ASSERT_EQ(machine_->Hive().Load(stateDir_), STATUS_SUCCESS);
    }

    // Writes a value of the driver's service key and saves the hive (while the machine is down,
    // so that the next boot loads it).
    void SetServiceValue(const std::u16string& name, ULONG type, const std::vector<UCHAR>& data) {
        RegistryKeyRef key;
        ASSERT_EQ(machine_->Hive().Store()->CreateKeyPath(kDruvelServiceKey, &key), STATUS_SUCCESS);
        ASSERT_EQ(machine_->Hive().Store()->SetValue(key, name, type, data.data(), data.size()), STATUS_SUCCESS);
        ASSERT_EQ(machine_->Hive().Flush(), STATUS_SUCCESS);
    }
    // A value of the driver's service key as the hive holds it; STATUS_OBJECT_NAME_NOT_FOUND when
    // the key or the value is missing.
    NTSTATUS ServiceValue(const std::u16string& name, RegistryValueData* value) {
        RegistryKeyRef key;
        NTSTATUS status = machine_->Hive().Store()->OpenKey(nullptr, kDruvelServiceKey, &key);
        return NT_SUCCESS(status) ? machine_->Hive().Store()->QueryValue(key, name, value) : status;
    }

    // The agent's client, connected as the local system account.
    agent::TrackClient& Agent() {
        if (!agent_) {
            EXPECT_EQ(agent::MachineControlTransport::Open(machine_->UserMode(), CallerIdentity::LocalSystem, &transport_),
                      STATUS_SUCCESS);
            agent_ = std::make_unique<agent::TrackClient>(*transport_);
        }
        return *agent_;
    }
    void DisconnectAgent() {
        agent_.reset();
        transport_.reset();
    }

    DeviceStack& Stack(size_t index) { return machine_->StackAt(index); }
    std::u16string VolumeName(size_t index) { return VolumeGuidName(machine_->VolumeAt(index).Config()); }

    std::string stateDir_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<agent::MachineControlTransport> transport_;
    std::unique_ptr<agent::TrackClient> agent_;
};
