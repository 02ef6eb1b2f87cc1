// Fixture of the driver's end-to-end tests: a simulated machine in a fresh state directory with
// volumes, booted with the driver, and the agent's client on its control device. The client uses
// the in-process transport, or with DRUVEL_CONTROL_TRANSPORT=socket the control socket a service
// would serve (CTest runs the request tests both ways).
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/inprocess/machine_transport.h"
#include "agent/inprocess/machine_volume_host.h"
#include "agent/socket_transport.h"
#include "agent/track_client.h"
#include "filter/driver_entry.h"
#include "machine/machine.h"
#include "platform/host.h"
#include "service/control_connection.h"
#include "service/peer_identity.h"
#include "service/socket_server.h"
#include "tests/support/druvel_test.h"
#include "wire/unix_socket.h"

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
        DisconnectAgent();
        controlServer_.reset();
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

    static bool UseControlSocket() {
        const char* transport = getenv("DRUVEL_CONTROL_TRANSPORT");
        return transport && std::string(transport) == "socket";
    }

    // The agent's client, connected as the local system account.
    agent::TrackClient& Agent() {
        if (!agent_) {
            if (UseControlSocket()) {
                ConnectOverSocket();
            } else {
                std::unique_ptr<agent::MachineControlTransport> opened;
                EXPECT_EQ(agent::MachineControlTransport::Open(machine_->UserMode(), CallerIdentity::LocalSystem, &opened),
                          STATUS_SUCCESS);
                transport_ = std::move(opened);
            }
            agent_ = std::make_unique<agent::TrackClient>(*transport_);
        }
        return *agent_;
    }
    // Closes the agent's handle (over the socket: waits, bounded, until the service closed it).
    void DisconnectAgent() {
        const bool connected = transport_ != nullptr;
        const size_t handles = machine_ ? machine_->UserMode().OpenHandles() : 0;
        agent_.reset();
        transport_.reset();
        if (!connected || !controlServer_ || !machine_ || handles == 0) return;
        for (int i = 0; i < 5000 && machine_->UserMode().OpenHandles() >= handles; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    DeviceStack& Stack(size_t index) { return machine_->StackAt(index); }
    std::u16string VolumeName(size_t index) { return VolumeGuidName(machine_->VolumeAt(index).Config()); }

    std::string stateDir_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<agent::ControlTransport> transport_;
    std::unique_ptr<agent::TrackClient> agent_;
    std::unique_ptr<service::SocketServer> controlServer_;

private:
    // Serves the machine's control device on a socket in the state directory (once) and connects.
    void ConnectOverSocket() {
        const std::string path = stateDir_ + "/control.sock";
        if (!controlServer_) {
            std::string error;
            int fd = wire::ListenUnix(path, 0600, (gid_t)-1, &error);
            ASSERT_GE(fd, 0) << error;
            controlServer_ = std::make_unique<service::SocketServer>(fd, 4, [this](int connection, uid_t uid, gid_t gid) {
                service::ServeControlConnection(connection, machine_->UserMode(),
                                                service::IdentityOfPeer(uid, gid, std::nullopt));
            });
        }
        std::unique_ptr<agent::SocketControlTransport> connected;
        std::string error;
        EXPECT_EQ(agent::SocketControlTransport::Connect(path, &connected, &error), STATUS_SUCCESS) << error;
        transport_ = std::move(connected);
    }
};
