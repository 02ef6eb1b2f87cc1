// The simulated Windows machine: a state directory holding its configuration, volume images and
// registry hive; the kernel it boots (drivers loaded with their service keys, a device stack per
// volume through Plug and Play); user-mode access to control devices; and power: boot, clean
// shutdown and crash. A machine survives across processes: boot, work, shut down or crash in one
// run, open the same state directory and boot again in the next.
//
// One machine runs per process at a time (the kernel it boots is the process's platform).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machine/device_stack.h"
#include "machine/kernel_gate.h"
#include "machine/ntfs_volume.h"
#include "machine/registry_hive.h"
#include "machine/user_files.h"
#include "machine/user_mode.h"
#include "machine/volume.h"

struct MachineConfig {
    std::vector<VolumeConfig> Volumes;
};

// How a shadow copy presents itself: a device of type FILE_DEVICE_VIRTUAL_DISK (36), or a disk
// (type 7) whose GPT attributes carry the shadow-copy bit.
struct ShadowCopyOptions {
    bool AsGptShadowVolume = false;
};

// A driver the machine loads at boot: "\Driver\NAME", service key
// "\Registry\Machine\System\CurrentControlSet\Services\NAME". A driver with an add-device routine
// filters every volume stack.
struct DriverImage {
    std::u16string Name;
    PDRIVER_INITIALIZE Entry = nullptr;
};

class Machine {
public:
    static constexpr const char* kConfigFileName = "machine.conf";
    // Files of shadow copies in the state directory begin so: "shadow-N.diff" (the volume's old
    // contents of the chunks written since), "shadow-N.overlay" (writes on the shadow copy).
    static constexpr const char* kShadowFilePrefix = "shadow-";

    // A new machine in stateDir (created when missing); NULL when the directory already holds a
    // machine or cannot be written.
    static std::unique_ptr<Machine> Create(const std::string& stateDir, const MachineConfig& config);
    // The machine a state directory holds; NULL when there is none or its configuration is bad.
    static std::unique_ptr<Machine> Open(const std::string& stateDir);
    // A running machine shuts down cleanly first.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Loads the registry hive, starts the volumes, loads the drivers in order (DriverEntry with
    // the driver object and its service-key path, the key created as installing the driver would
    // when missing), then builds and starts every volume's stack, after which the mount manager
    // announces each volume's links; last, the file systems are mounted through the stacks (a
    // volume that cannot be mounted stays without one: see MountError).
    // A failing DriverEntry leaves that driver unloaded (its framework objects disposed of by the
    // framework's unload routine; see DriverEntryStatus); a stack whose
    // add-device fails is left failed (see DeviceStack::AddStatus). Fails only when the hive
    // cannot be loaded or a volume cannot start.
    NTSTATUS Boot(const std::vector<DriverImage>& drivers = {});
    // Clean shutdown: user-mode handles and files closed; file systems flushed and unmounted
    // (kernel file handles still open keep working only as far as closing them); IRP_MJ_SHUTDOWN to the top of every started volume
    // stack; the shutdown notifications of the devices registered for them; release of every
    // stack; driver unload; the leak checkpoints (pool and kernel handles, reported as verifier
    // violations); volumes stopped; registry hive saved.
    void Shutdown();
    // Crash: everything stops where it is. No callback runs afterwards, no shutdown request is
    // sent; completed writes are on the images; the registry keeps what its flush policy saved;
    // the kernel is discarded.
    void Crash();
    bool Running() const { return running_; }

    const std::string& StateDirectory() const { return stateDir_; }
    RegistryHive& Hive() { return hive_; }
    UserModeDevices& UserMode() { return userMode_; }
    UserModeFiles& Files() { return files_; }

    size_t VolumeCount() const { return volumes_.size(); }
    Volume& VolumeAt(size_t index) { return *volumes_.at(index); }
    DeviceStack& StackAt(size_t index) { return *stacks_.at(index); }
    // The stack of the volume with this device name ("\Device\HarddiskVolumeN"), or NULL.
    DeviceStack* StackOf(const std::u16string& deviceName);
    // The mounted file system of a volume, or NULL (raw volume, machine down, or not mountable).
    std::shared_ptr<NtfsVolume> FileSystemAt(size_t index) const;
    // Why the volume's file system could not be mounted at the last boot; empty when it was.
    std::string MountError(size_t index) const;
    // Adds a volume to the configuration (formatting its new image as configured); on a running
    // machine its stack is also built and started and its file system mounted.
    NTSTATUS AddVolume(const VolumeConfig& config);

    // Takes a shadow copy of a volume of the running machine: the volume's contents are frozen at
    // one instant (requests in service finish first, none starts meanwhile), copy-on-write and in
    // constant time whatever the volume's size (see machine/volume_snapshots.h), and a device
    // stack is brought up for it ("\Device\HarddiskVolumeShadowCopyN"), through the filter
    // drivers' add-device routines like any volume. Reads of it give the frozen view; writes to it
    // go to its overlay and change that view only. Its name is returned in *deviceName. Shadow
    // copies live until deleted or until the machine shuts down or crashes; boot removes the
    // files a crashed process left.
    NTSTATUS CreateShadowCopy(size_t volumeIndex, const ShadowCopyOptions& options, std::u16string* deviceName);
    // Releases the shadow copy's stack and deletes its diff area and overlay.
    NTSTATUS DeleteShadowCopy(const std::u16string& deviceName);
    size_t ShadowCopyCount() const { return shadowCopies_.size(); }

    // The drivers of the last boot, in load order.
    size_t DriverCount() const { return drivers_.size(); }
    // NULL when its DriverEntry failed (the driver was not kept).
    PDRIVER_OBJECT DriverObject(size_t index) const { return drivers_.at(index).Object; }
    NTSTATUS DriverEntryStatus(size_t index) const { return drivers_.at(index).EntryStatus; }
    // The service key the driver was loaded with.
    const std::u16string& DriverRegistryPath(size_t index) const { return drivers_.at(index).RegistryPath; }
    // True when the loaded driver registered an add-device routine, so that it filters the volume
    // stacks; a driver loaded without one (one that left itself inactive) attaches to nothing.
    bool DriverFilters(size_t index) const;

private:
    struct ShadowCopy {
        std::unique_ptr<Volume> Device;
        std::unique_ptr<DeviceStack> Stack;
    };

    struct LoadedDriver {
        PDRIVER_OBJECT Object = nullptr;
        NTSTATUS EntryStatus = STATUS_SUCCESS;
        std::u16string RegistryPath;
    };

    Machine(std::string stateDir, MachineConfig config);
    bool SaveConfig() const;
    NTSTATUS StartVolume(size_t index);
    NTSTATUS BringUpStack(size_t index);
    std::vector<PDRIVER_OBJECT> UpperFilters() const;
    void LoadDriver(const DriverImage& image);
    void ReleaseShadowCopies();
    void RemoveStaleShadowFiles() const;
    // Creates the image of a new volume and formats it as configured.
    bool PrepareImage(const VolumeConfig& volume);
    void MountFileSystem(size_t index);
    void UnmountFileSystems();

    const std::string stateDir_;
    MachineConfig config_;
    RegistryHive hive_;
    KernelGate gate_;
    UserModeDevices userMode_{gate_};
    UserModeFiles files_;
    PDRIVER_OBJECT volumeDriver_ = nullptr;
    std::vector<std::unique_ptr<Volume>> volumes_;
    std::vector<std::unique_ptr<DeviceStack>> stacks_;
    std::vector<std::shared_ptr<NtfsVolume>> fileSystems_;  // by volume index; NULL: none mounted
    std::vector<std::string> mountErrors_;                  // by volume index
    std::vector<LoadedDriver> drivers_;
    std::vector<ShadowCopy> shadowCopies_;
    ULONG shadowCopiesMade_ = 0;  // numbers the shadow copies of a boot
    bool running_ = false;
};
