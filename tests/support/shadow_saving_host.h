// The machine's volume host that keeps each shadow copy's content in a file before the copy goes,
// so that a test can compare what a backup holds with what its shadow copy held.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/inprocess/machine_volume_host.h"
#include "platform/host.h"

class ShadowSavingHost : public agent::VolumeHost {
public:
    // pathOf(n) names the file of the n-th shadow copy deleted (from 1).
    ShadowSavingHost(Machine& machine, std::function<std::string(size_t)> pathOf)
        : machine_(machine), inner_(machine), pathOf_(std::move(pathOf)) {}
    uint64_t VolumeSize(const std::u16string& volumeName) override { return inner_.VolumeSize(volumeName); }
    agent::ShadowCopy CreateShadowCopy(const std::u16string& volumeName) override {
        return inner_.CreateShadowCopy(volumeName);
    }
    void DeleteShadowCopy(const std::u16string& deviceName) override {
        agent::MachineDeviceReader reader(machine_, deviceName, machine_.VolumeAt(0).Config().SizeBytes);
        std::string image(reader.Size(), '\0');
        reader.Read(0, image.data(), image.size());
        const std::string path = pathOf_(Saved.size() + 1);
        if (!HostWriteFileAtomically(path, image)) throw agent::AgentError("cannot keep the shadow copy in " + path);
        Saved.push_back(path);
        inner_.DeleteShadowCopy(deviceName);
    }

    std::vector<std::string> Saved;  // the files written, in order

private:
    Machine& machine_;
    agent::MachineVolumeHost inner_;
    std::function<std::string(size_t)> pathOf_;
};
