// The machine: its configuration file, boot, clean shutdown and crash.
#include "machine/machine.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "machine/mount_manager.h"
#include "platform/host.h"
#include "platform/io_manager.h"
#include "platform/kernel_control.h"
#include "platform/verifier.h"

namespace {

// Takes a machine from its saved text configuration through boot to a clean shutdown or a crash,
// and back to a state that can boot again. Create and Open turn volume lines into Volume objects.
// Boot then installs the registry, starts the volumes, loads drivers, builds stacks over the
// volumes and mounts file systems through the stacks, so later stages depend on earlier ones.
// Shutdown takes this down by releasing and flushing, while Crash halts and forgets. Volumes,
// stacks, file systems and mount errors are parallel vectors sharing one index, and running_
// guards the transitions.
const char* const kConfigHeader = "druvel-machine 1";

// The volume number is the sole link between a configuration line and its image: volume 3 lives in
// "volume-3.img".
std::string ImagePath(const std::string& stateDir, ULONG number) {
    return stateDir + "/volume-" + std::to_string(number) + ".img";
}

std::string Hex(const UCHAR* bytes, size_t length) {
    std::string text;
    // Two digits and the terminating null; "%02x" keeps the leading zero, so byte 0x0A becomes
    // "0a" and FromHex can rely on two characters per byte.
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Reads two digits per byte, so "0aff" gives 0x0A, 0xFF. Empty text succeeds with no bytes, which
// lets an empty unique id survive a save and reload. On failure *bytes may hold a partial result,
// which ParseVolumeLine discards.
bool FromHex(const std::string& text, std::vector<UCHAR>* bytes) {
    if (text.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value;
        if (sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
        bytes->push_back((UCHAR)value);
    }
    return true;
}

// One volume line: "volume number=1 size=... sector=512 type=7 gpt=... gptfails=0 workers=2
// uniqueid=<hex> guid=<hex of the 16 bytes> fs=ntfs|none cluster=4096".
std::string VolumeLine(const VolumeConfig& volume) {
    // Values are separated by spaces and ParseVolumeLine splits on them, so a value written here
    // must not contain one. The GUID is written as its bytes in memory, not in the usual dashed
    // form, and read back the same way.
    std::ostringstream line;
    line << "volume number=" << volume.Number << " size=" << volume.SizeBytes << " sector=" << volume.SectorSize
         << " type=" << volume.DeviceType << " gpt=" << volume.GptAttributes << " gptfails=" << (volume.GptQueryFails ? 1 : 0)
         << " workers=" << volume.WorkerThreads << " uniqueid=" << Hex(volume.UniqueId.data(), volume.UniqueId.size())
         << " guid=" << Hex(reinterpret_cast<const UCHAR*>(&volume.VolumeGuid), sizeof(GUID))
         << " fs=" << (volume.FileSystem == VolumeFileSystem::Ntfs ? "ntfs" : "none") << " cluster=" << volume.ClusterSize;
    return line.str();
}

// Accepts the keys in any order, but an unknown key, a word without '=' or a malformed value
// rejects the line. *volume may then be partly filled, and Open gives up on the whole
// configuration.
bool ParseVolumeLine(const std::string& line, VolumeConfig* volume) {
    std::istringstream tokens(line);
    std::string word;
    tokens >> word;
    if (word != "volume") return false;
    int fields = 0;
    while (tokens >> word) {
        size_t equals = word.find('=');
        if (equals == std::string::npos) return false;
        std::string key = word.substr(0, equals);
        std::string value = word.substr(equals + 1);
        std::vector<UCHAR> bytes;
        // The std::sto* conversions throw on text that is no number or is out of range; the catch
        // turns that into an ordinary parse failure.
        try {
            if (key == "number") volume->Number = (ULONG)std::stoul(value);
            else if (key == "size") volume->SizeBytes = std::stoull(value);
            else if (key == "sector") volume->SectorSize = (ULONG)std::stoul(value);
            else if (key == "type") volume->DeviceType = (DEVICE_TYPE)std::stoul(value);
            else if (key == "gpt") volume->GptAttributes = std::stoull(value);
            else if (key == "gptfails") volume->GptQueryFails = value == "1";
            else if (key == "workers") volume->WorkerThreads = (ULONG)std::stoul(value);
            else if (key == "uniqueid" && FromHex(value, &bytes)) volume->UniqueId = bytes;
            else if (key == "guid" && FromHex(value, &bytes) && bytes.size() == sizeof(GUID))
                memcpy(&volume->VolumeGuid, bytes.data(), sizeof(GUID));
            else if (key == "fs" && (value == "ntfs" || value == "none"))
                volume->FileSystem = value == "ntfs" ? VolumeFileSystem::Ntfs : VolumeFileSystem::None;
            else if (key == "cluster") volume->ClusterSize = (ULONG)std::stoul(value);
            else return false;
        } catch (const std::exception&) {
            return false;
        }
        ++fields;
    }
    // The file-system fields came later: configurations without them are raw volumes.
    return (fields == 9 || fields == 11) && volume->SectorSize != 0 && volume->SizeBytes % volume->SectorSize == 0;
}

}  // namespace

Machine::Machine(std::string stateDir, MachineConfig config) : stateDir_(std::move(stateDir)), config_(std::move(config)) {}

// Shutdown needs the stacks, volumes and hive intact, so it runs here, before member destruction
// begins.
Machine::~Machine() {
    if (running_) Shutdown();
}

std::unique_ptr<Machine> Machine::Create(const std::string& stateDir, const MachineConfig& config) {
    // An existing configuration file marks the directory as taken, and this test comes before
    // anything is written, so the cleanup below cannot touch another machine's files.
    if (!HostMakeDirectories(stateDir) || HostFileExists(stateDir + "/" + kConfigFileName)) return nullptr;
    std::unique_ptr<Machine> machine(new Machine(stateDir, config));
    // The configuration comes last: a directory holds a machine only once all of it is made, and a
    // failure takes back what was made, so that the directory can be used again.
    const bool hiveMade = machine->hive_.Create(stateDir) == STATUS_SUCCESS;
    size_t prepared = 0;  // volumes whose images were made (formatted ones)
    bool made = hiveMade;
    while (made && prepared < config.Volumes.size()) made = machine->PrepareImage(config.Volumes[prepared++]);
    if (!made || !machine->SaveConfig()) {
        for (size_t i = 0; i < prepared; ++i) {
            if (config.Volumes[i].FileSystem != VolumeFileSystem::None) HostRemoveTree(ImagePath(stateDir, config.Volumes[i].Number));
        }
        // Removed just when this call made it; a hive that could not be created is left alone.
        if (hiveMade) HostRemoveTree(stateDir + "/" + RegistryHive::kFileName);
        return nullptr;
    }
    for (const VolumeConfig& volume : config.Volumes) {
        machine->volumes_.push_back(std::make_unique<Volume>(volume, ImagePath(stateDir, volume.Number)));
    }
    return machine;
}

// Reads the configuration alone: the hive is loaded by Boot, so a directory with a bad hive still
// opens and fails there.
std::unique_ptr<Machine> Machine::Open(const std::string& stateDir) {
    std::string text;
    if (!HostReadFile(stateDir + "/" + kConfigFileName, &text)) return nullptr;
    std::istringstream lines(text);
    std::string line;
    // The header must match exactly, so a file in another format is refused before its lines are
    // parsed.
    if (!std::getline(lines, line) || line != kConfigHeader) return nullptr;
    MachineConfig config;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        VolumeConfig volume;
        if (!ParseVolumeLine(line, &volume)) return nullptr;
        config.Volumes.push_back(volume);
    }
    std::unique_ptr<Machine> machine(new Machine(stateDir, config));
    for (const VolumeConfig& volume : config.Volumes) {
        machine->volumes_.push_back(std::make_unique<Volume>(volume, ImagePath(stateDir, volume.Number)));
    }
    return machine;
}

bool Machine::PrepareImage(const VolumeConfig& volume) {
    // A raw volume gets no image here, which is why Create's cleanup skips such volumes.
    if (volume.FileSystem == VolumeFileSystem::None) return true;
    // Formatted as a disk leaves the factory: before the machine ever boots with it.
    std::string path = ImagePath(stateDir_, volume.Number);
    HostFile image;
    if (!image.Open(path, true) || !image.Resize(volume.SizeBytes)) return false;
    // Closed before NtfsFormat, which opens the image by its path.
    image.Close();
    std::string error;
    if (!NtfsFormat(path, volume, &error)) {
        fprintf(stderr, "machine: volume %u: %s\n", volume.Number, error.c_str());
        return false;
    }
    return true;
}

std::shared_ptr<NtfsVolume> Machine::FileSystemAt(size_t index) const {
    return index < fileSystems_.size() ? fileSystems_[index] : nullptr;
}

std::string Machine::MountError(size_t index) const { return index < mountErrors_.size() ? mountErrors_[index] : ""; }

// Mounts through the started stack, so the file system's requests pass the filters. A raw volume
// or a stack that did not start is passed over without an error text; a failed mount records one
// and leaves the slot null.
void Machine::MountFileSystem(size_t index) {
    // Resizing keeps existing entries, so AddVolume can mount one more volume without disturbing
    // those already mounted.
    fileSystems_.resize(volumes_.size());
    mountErrors_.resize(volumes_.size());
    const VolumeConfig& config = volumes_[index]->Config();
    if (config.FileSystem != VolumeFileSystem::Ntfs || index >= stacks_.size() ||
        stacks_[index]->State() != StackState::Started) {
        return;
    }
    std::shared_ptr<NtfsVolume> volume;
    std::string error;
    NTSTATUS status = NtfsVolume::Mount(*stacks_[index], &volume, &error);
    if (!NT_SUCCESS(status)) {
        mountErrors_[index] = error;
        return;
    }
    mountErrors_[index].clear();
    FileSystemRegister(config.DeviceName(), volume);
    fileSystems_[index] = std::move(volume);
}

void Machine::UnmountFileSystems() {
    for (size_t i = 0; i < fileSystems_.size(); ++i) {
        if (!fileSystems_[i]) continue;
        // The registration is withdrawn before unmounting, so the device name no longer leads to a
        // file system that is being taken down.
        FileSystemRegister(volumes_[i]->Config().DeviceName(), nullptr);
        NTSTATUS status = fileSystems_[i]->Unmount();
        if (!NT_SUCCESS(status)) mountErrors_[i] = std::string("unmount failed: ") + NtStatusName(status);
        // The reference is dropped even when unmounting failed; the failure stays readable through
        // MountError until the next boot clears it.
        fileSystems_[i].reset();
    }
}

bool Machine::SaveConfig() const {
    std::string text = std::string(kConfigHeader) + "\n";
    for (const VolumeConfig& volume : config_.Volumes) text += VolumeLine(volume) + "\n";
    return HostWriteFileAtomically(stateDir_ + "/" + kConfigFileName, text);
}

DeviceStack* Machine::StackOf(const std::u16string& deviceName) {
    for (size_t i = 0; i < volumes_.size(); ++i) {
        // A volume whose stack does not exist, as when the machine is down, is not returned; the
        // index check keeps the lookup inside stacks_.
        if (volumes_[i]->Config().DeviceName() == deviceName && i < stacks_.size()) return stacks_[i].get();
    }
    for (ShadowCopy& shadow : shadowCopies_) {
        if (shadow.Device->Config().DeviceName() == deviceName) return shadow.Stack.get();
    }
    return nullptr;
}

// An index past the last driver throws, through at(); a driver whose entry failed has a null
// object and gives false.
bool Machine::DriverFilters(size_t index) const {
    PDRIVER_OBJECT driver = drivers_.at(index).Object;
    return driver && driver->DriverExtension && driver->DriverExtension->AddDevice;
}

// Keeps load order and leaves out drivers whose entry failed. Drivers without an add-device
// routine are still in the list.
std::vector<PDRIVER_OBJECT> Machine::UpperFilters() const {
    std::vector<PDRIVER_OBJECT> filters;
    for (const LoadedDriver& driver : drivers_) {
        if (driver.Object) filters.push_back(driver.Object);
    }
    return filters;
}

// The new stack goes to the end of stacks_, so it matches its volume's index provided volumes
// start in order without a gap. Boot keeps this by giving up at the first volume that fails.
NTSTATUS Machine::StartVolume(size_t index) {
    NTSTATUS status = volumes_[index]->Start(volumeDriver_);
    if (NT_SUCCESS(status)) stacks_.push_back(std::make_unique<DeviceStack>(*volumes_[index], gate_));
    return status;
}

// A step runs only if the one before it succeeded, so links are announced to a started stack. Boot
// ignores the result and carries on with the other volumes, whereas AddVolume returns it.
NTSTATUS Machine::BringUpStack(size_t index) {
    DeviceStack& stack = *stacks_[index];
    NTSTATUS status = stack.Build(UpperFilters());
    if (NT_SUCCESS(status)) status = stack.Start();
    return NT_SUCCESS(status) ? MountAnnounceVolume(stack) : status;
}

void Machine::LoadDriver(const DriverImage& image) {
    LoadedDriver driver;
    driver.RegistryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + image.Name;
    RegistryKeyRef serviceKey;
    // The key must exist before the entry routine runs, as that routine receives its path and may
    // open it.
    hive_.Store()->CreateKeyPath(driver.RegistryPath, &serviceKey);
    driver.Object = IoCreateDriverObject(u"\\Driver\\" + image.Name, image.Entry);
    // UNICODE_STRING lengths count bytes without a terminator: the 52-character prefix and a
    // three-letter name give 55 characters, so 110 bytes. The buffer belongs to the local driver
    // record, so the string is good for the duration of the entry call.
    UNICODE_STRING registryPath = {(USHORT)(driver.RegistryPath.size() * sizeof(WCHAR)),
                                   (USHORT)(driver.RegistryPath.size() * sizeof(WCHAR)), driver.RegistryPath.data()};
    // Driver code runs inside the gate. The scope lasts to the end of the method, so it also
    // covers the unload routine of a failed entry.
    GateScope scope(gate_);
    driver.EntryStatus = image.Entry(driver.Object, &registryPath);
    if (!NT_SUCCESS(driver.EntryStatus)) {
        // The framework's unload routine disposes of what the failed entry had created.
        if (driver.Object->DriverUnload) driver.Object->DriverUnload(driver.Object);
        IoDeleteDriverObject(driver.Object);
        driver.Object = nullptr;
    }
    // A failed driver is recorded as well, with a null object, so driver indexes match the list
    // given to Boot.
    drivers_.push_back(std::move(driver));
}

void Machine::RemoveStaleShadowFiles() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(stateDir_, error)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 tests for a prefix: "shadow-2.diff" matches, "old-shadow-2.diff"
        // does not.
        if (name.rfind(kShadowFilePrefix, 0) == 0) HostRemoveTree(entry.path().string());
    }
}

NTSTATUS Machine::Boot(const std::vector<DriverImage>& drivers) {
    if (running_) return STATUS_INVALID_DEVICE_STATE;
    // Loading comes before any other change, so a hive that fails to load leaves the machine down
    // with nothing to undo.
    NTSTATUS status = hive_.Load(stateDir_);
    if (!NT_SUCCESS(status)) return status;
    // Shadow copies live for one boot at most: files of theirs are what a crash left.
    RemoveStaleShadowFiles();
    hive_.Install();
    gate_.Open();
    // Set before the volumes start, because Shutdown returns at once on a machine that is not
    // running and the failure path below needs it to clean up.
    running_ = true;
    volumeDriver_ = IoCreateDriverObject(u"\\Driver\\volume", nullptr);
    Volume::InitializeDriver(volumeDriver_);
    stacks_.clear();
    for (size_t i = 0; i < volumes_.size(); ++i) {
        status = StartVolume(i);
        if (!NT_SUCCESS(status)) {
            Shutdown();
            return status;
        }
    }
    drivers_.clear();
    // Drivers load after the volumes start but before a stack is built, since the stacks take
    // their filters from the finished driver list.
    for (const DriverImage& image : drivers) LoadDriver(image);
    for (size_t i = 0; i < stacks_.size(); ++i) BringUpStack(i);
    fileSystems_.clear();
    mountErrors_.clear();
    // A second loop, so mounting begins once all stacks have been brought up and their links
    // announced.
    for (size_t i = 0; i < stacks_.size(); ++i) MountFileSystem(i);
    return STATUS_SUCCESS;
}

NTSTATUS Machine::AddVolume(const VolumeConfig& config) {
    for (const auto& volume : volumes_) {
        // The number must be unique because the image path derives from it; a duplicate would
        // format over the existing volume's image.
        if (volume->Config().Number == config.Number) return STATUS_OBJECT_NAME_COLLISION;
    }
    if (!PrepareImage(config)) return STATUS_IO_DEVICE_ERROR;
    config_.Volumes.push_back(config);
    if (!SaveConfig()) return STATUS_IO_DEVICE_ERROR;
    // The configuration is already saved here, so a volume that then fails to start still belongs
    // to the machine at its next opening.
    volumes_.push_back(std::make_unique<Volume>(config, ImagePath(stateDir_, config.Number)));
    if (!running_) return STATUS_SUCCESS;
    NTSTATUS status = StartVolume(volumes_.size() - 1);
    if (NT_SUCCESS(status)) status = BringUpStack(stacks_.size() - 1);
    if (NT_SUCCESS(status)) MountFileSystem(volumes_.size() - 1);
    return status;
}

void Machine::Shutdown() {
    if (!running_) return;
    userMode_.CloseAll();
    files_.CloseAll();
    // The file systems are written out while the stacks still take writes (the filters see
    // them), and before the shutdown request: after it no upper-layer write reaches a volume.
    UnmountFileSystems();
    for (auto& stack : stacks_) {
        // A stack that failed to build or start gets no shutdown request, but it is still released
        // below.
        if (stack->State() == StackState::Started) stack->Shutdown();
    }
    {
        GateScope scope(gate_);
        IoNotifyShutdownDevices();
    }
    ReleaseShadowCopies();
    // Stacks are released before the drivers unload, while the code of the filters attached to
    // them can still be called.
    for (auto& stack : stacks_) stack->Release();
    for (LoadedDriver& driver : drivers_) {
        if (!driver.Object) continue;
        {
            GateScope scope(gate_);
            if (driver.Object->DriverUnload) driver.Object->DriverUnload(driver.Object);
        }
        IoDeleteDriverObject(driver.Object);
        // The record stays with a null object, so entry statuses and registry paths can still be
        // asked for after shutdown.
        driver.Object = nullptr;
    }
    // Taken after the last unload, when a driver has had its chance to free everything; earlier,
    // memory and handles still in use would count as leaks.
    VerifierCheckpointLeaks("driver unload");
    VerifierCheckpointHandles("driver unload");
    gate_.Close();
    // The stacks were built on references to the volumes, so they go before the volumes stop.
    stacks_.clear();
    for (auto& volume : volumes_) volume->Stop();
    IoDeleteDriverObject(volumeDriver_);
    volumeDriver_ = nullptr;
    // Flushed after the drivers unload, so registry changes made while unloading are saved too.
    hive_.Flush();
    hive_.Uninstall();
    running_ = false;
}

// Follows a stop, wait, discard order: the gate closes and volumes and kernel halt, then it waits
// for threads still inside, and only afterwards frees what they might have been using. Unlike
// after Shutdown, the driver records are gone as well.
void Machine::Crash() {
    if (!running_) return;
    // The registry first: what it keeps is what the hive file holds now.
    hive_.Uninstall();
    hive_.Crash();
    gate_.Close();
    // Shadow copies first: their workers read the volumes' images.
    for (ShadowCopy& shadow : shadowCopies_) shadow.Device->Halt();
    for (auto& volume : volumes_) volume->Halt();
    KernelHalt();
    // Comes after the halts, so that threads inside the gate can leave; memory freed before this
    // point could still be in their hands.
    gate_.WaitUntilEmpty();
    // The file systems' memory goes without a single write more.
    for (size_t i = 0; i < fileSystems_.size(); ++i) {
        if (!fileSystems_[i]) continue;
        FileSystemRegister(volumes_[i]->Config().DeviceName(), nullptr);
        fileSystems_[i]->Abandon();
        fileSystems_[i].reset();
    }
    files_.CloseAll();
    userMode_.Forget();
    for (auto& stack : stacks_) stack->Forget();
    stacks_.clear();
    // Their diff areas and overlays go with them (a crashed process leaves them to the next boot).
    for (ShadowCopy& shadow : shadowCopies_) shadow.Stack->Forget();
    shadowCopies_.clear();
    drivers_.clear();
    volumeDriver_ = nullptr;
    // Last of the kernel steps, once the stacks, shadow copies and driver records that refer to
    // kernel objects have been dropped.
    KernelDiscard();
    running_ = false;
}

NTSTATUS Machine::CreateShadowCopy(size_t volumeIndex, const ShadowCopyOptions& options, std::u16string* deviceName) {
    if (!running_) return STATUS_INVALID_DEVICE_STATE;
    if (volumeIndex >= stacks_.size()) return STATUS_INVALID_PARAMETER;
    Volume& original = *volumes_[volumeIndex];
    // Counted up even if the attempt fails, so a later copy does not reuse its name or files.
    ULONG number = ++shadowCopiesMade_;
    VolumeConfig config = original.Config();
    std::string digits = std::to_string(number);
    config.Name = u"\\Device\\HarddiskVolumeShadowCopy" + std::u16string(digits.begin(), digits.end());
    // The copy starts from the original's configuration, so its identity must be changed to tell
    // the two apart. For copy 1 the number becomes 65537, the GUID's first field is XORed with
    // 0x5C000001, and the unique id gains the bytes 'S', 'C', 1.
    config.Number = 0x10000 + number;
    config.VolumeGuid.Data1 ^= 0x5C000000u + number;
    config.UniqueId.insert(config.UniqueId.end(), {'S', 'C', (UCHAR)number});
    // A shadow copy is a software device over the image and its diff area: it serves a request
    // on the thread that sends it, as a software volume completes in its dispatch routine. Worker
    // threads would add a hand-off and a wake-up to every request (two context switches where
    // the machine shares one CPU with its clients) and wait for nothing.
    config.WorkerThreads = 0;
    if (options.AsGptShadowVolume) {
        config.DeviceType = FILE_DEVICE_DISK;
        config.GptAttributes |= GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY;
        // The shadow bit is visible only through the GPT attributes, so a failing query inherited
        // from the original must not hide it.
        config.GptQueryFails = false;
    } else {
        config.DeviceType = FILE_DEVICE_VIRTUAL_DISK;
    }
    const std::string files = stateDir_ + "/" + kShadowFilePrefix + digits;
    std::unique_ptr<ShadowView> view = original.Freeze(files + ".diff", files + ".overlay");
    if (!view) return STATUS_DISK_FULL;
    ShadowCopy shadow;
    // The device takes over the frozen view, so an early return below destroys both together.
    shadow.Device = std::make_unique<Volume>(config, std::move(view));
    NTSTATUS status = shadow.Device->Start(volumeDriver_);
    if (!NT_SUCCESS(status)) return status;
    shadow.Stack = std::make_unique<DeviceStack>(*shadow.Device, gate_);
    // The current drivers filter this stack too, but no links are announced and no file system is
    // mounted for it.
    status = shadow.Stack->Build(UpperFilters());
    if (NT_SUCCESS(status)) status = shadow.Stack->Start();
    *deviceName = config.DeviceName();
    // Kept even when the stack failed to build or start: the caller has the name as well as the
    // error, and can delete the copy by that name.
    shadowCopies_.push_back(std::move(shadow));
    return status;
}

NTSTATUS Machine::DeleteShadowCopy(const std::u16string& deviceName) {
    for (auto it = shadowCopies_.begin(); it != shadowCopies_.end(); ++it) {
        if (it->Device->Config().DeviceName() != deviceName) continue;
        // The stack is released before the device under it stops, the same order as for volumes in
        // Shutdown.
        it->Stack->Release();
        it->Device->Stop();
        shadowCopies_.erase(it);  // its view's files go with it
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

void Machine::ReleaseShadowCopies() {
    // Oldest first: deleting the oldest snapshot hands no chunk over to another.
    while (!shadowCopies_.empty()) DeleteShadowCopy(shadowCopies_.front().Device->Config().DeviceName());
}
