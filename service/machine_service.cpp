// The machine service: boot, sockets, block exports and machine operations.
#include "service/machine_service.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "driver/driver_entry.h"
#include "machine/mount_manager.h"
#include "platform/host.h"
#include "platform/verifier.h"
#include "service/control_connection.h"
#include "service/peer_identity.h"
#include "wire/ops_frame.h"
#include "wire/unix_socket.h"

namespace service {

namespace {

constexpr size_t kMaxControlConnections = 8;
constexpr size_t kMaxOpsConnections = 8;
constexpr uint32_t kTrimChunkBytes = 1u << 20;

std::atomic<size_t> g_violations{0};

// Violations are counted (status reports them) and written to standard error, the service log.
void ReportViolation(const VerifierViolation& violation) {
    g_violations.fetch_add(1);
    fprintf(stderr, "verifier: %s in %s: %s\n", violation.Rule.c_str(), violation.Call.c_str(),
            violation.Message.c_str());
}

std::string Narrow(const std::u16string& text) { return HostNarrow(text); }

const char* StackStateName(StackState state) {
    switch (state) {
        case StackState::Empty:
            return "empty";
        case StackState::Built:
            return "built";
        case StackState::Started:
            return "started";
        case StackState::Failed:
            return "failed";
        case StackState::Removed:
            return "removed";
    }
    return "unknown";
}

// A JSON string literal of ASCII text (device names and paths: backslashes and braces).
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string FileSystemName(const VolumeConfig& config) {
    if (config.FileSystem != VolumeFileSystem::Ntfs) return "none";
    return "ntfs/" + std::to_string(config.ClusterSize);
}

int ErrnoOf(NTSTATUS status) {
    if (status == STATUS_INVALID_PARAMETER) return EINVAL;
    return EIO;
}

}  // namespace

void CountVerifierViolations() { VerifierSetHandler(ReportViolation); }

DriverImage ServedDriverImage() { return DriverImage{u"Druvel", DriverEntry}; }

std::string VolumeGuidPath(const VolumeConfig& config) {
    std::string path = Narrow(MountVolumeGuidLink(config));  // "\??\Volume{...}"
    path[1] = '\\';
    return path;
}

MachineService::MachineService(std::string stateDir, std::unique_ptr<Machine> machine, ServiceSettings settings,
                               std::optional<gid_t> administrators)
    : stateDir_(std::move(stateDir)),
      machine_(std::move(machine)),
      settings_(std::move(settings)),
      administrators_(administrators) {
    crashHandler_ = [this] {
        machine_->Crash();
        _exit(0);
    };
}

std::unique_ptr<MachineService> MachineService::Start(const std::string& stateDir, std::string* error) {
    ServiceSettings settings;
    if (!LoadServiceSettings(stateDir, &settings, error)) return nullptr;
    std::optional<gid_t> administrators;
    if (!settings.AdministratorsGroup.empty()) {
        administrators = LookUpGroup(settings.AdministratorsGroup);
        if (!administrators) {
            *error = "no host group named " + settings.AdministratorsGroup + " (the machine's administrators)";
            return nullptr;
        }
    }
    std::unique_ptr<Machine> machine = Machine::Open(stateDir);
    if (!machine) {
        *error = stateDir + ": no machine here";
        return nullptr;
    }
    std::unique_ptr<MachineService> service(
        new MachineService(stateDir, std::move(machine), std::move(settings), administrators));
    // The sockets are made before the machine's threads start (see ListenUnix); they are served
    // once the machine has booted.
    int controlFd = -1;
    int opsFd = -1;
    if (!service->Listen(&controlFd, &opsFd, error)) return nullptr;
    NTSTATUS status = service->machine_->Boot({ServedDriverImage()});
    if (!NT_SUCCESS(status)) {
        char text[64];
        snprintf(text, sizeof(text), "the machine did not boot: 0x%08X", (unsigned)status);
        *error = text;
        close(controlFd);
        close(opsFd);
        return nullptr;
    }
    service->Serve(controlFd, opsFd);
    return service;
}

bool MachineService::Listen(int* controlFd, int* opsFd, std::string* error) {
    // Anyone may reach the control device: its security descriptor decides, on the identity the
    // peer's credentials give. Machine operations: the administrators' group and root only.
    *controlFd = wire::ListenUnix(StatePath(stateDir_, kControlSocketName), 0666, (gid_t)-1, error);
    if (*controlFd < 0) return false;
    *opsFd = wire::ListenUnix(StatePath(stateDir_, kOpsSocketName), administrators_ ? 0660 : 0600,
                              administrators_.value_or((gid_t)-1), error);
    if (*opsFd < 0) {
        close(*controlFd);
        return false;
    }
    return true;
}

void MachineService::Serve(int controlFd, int opsFd) {
    controlServer_ = std::make_unique<SocketServer>(controlFd, kMaxControlConnections, [this](int fd, uid_t uid, gid_t gid) {
        ServeControlConnection(fd, machine_->UserMode(), IdentityOfPeer(uid, gid, administrators_));
    });
    opsServer_ = std::make_unique<SocketServer>(opsFd, kMaxOpsConnections,
                                                [this](int fd, uid_t uid, gid_t gid) { ServeOps(fd, uid, gid); });
}

MachineService::~MachineService() { Stop(); }

void MachineService::Stop() {
    if (controlServer_) controlServer_->Stop();
    if (opsServer_) opsServer_->Stop();
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (machine_->Running()) machine_->Shutdown();
    unlink(StatePath(stateDir_, kControlSocketName).c_str());
    unlink(StatePath(stateDir_, kOpsSocketName).c_str());
    unlink(StatePath(stateDir_, kNbdSocketName).c_str());
}

size_t MachineService::VerifierViolations() const { return g_violations.load(); }

// --- Block exports ------------------------------------------------------------------------------

std::optional<size_t> MachineService::FindVolume(const std::string& name) {
    for (size_t i = 0; i < machine_->VolumeCount(); ++i) {
        const VolumeConfig& config = machine_->VolumeAt(i).Config();
        if (name == VolumeGuidPath(config) || name == Narrow(config.DeviceName())) return i;
    }
    return std::nullopt;
}

std::vector<ExportInfo> MachineService::Exports() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<ExportInfo> exports;
    for (size_t i = 0; i < machine_->VolumeCount(); ++i) {
        const VolumeConfig& config = machine_->VolumeAt(i).Config();
        exports.push_back({VolumeGuidPath(config), Narrow(config.DeviceName())});
    }
    for (const ShadowCopy& shadow : shadowCopies_) {
        exports.push_back({shadow.DeviceName, "shadow copy of " + shadow.VolumePath});
    }
    return exports;
}

OpenExport* MachineService::Open(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return nullptr;
    auto device = std::make_unique<OpenExport>();
    device->Name = name;
    if (std::optional<size_t> index = FindVolume(name)) {
        device->Stack = &machine_->StackAt(*index);
    } else {
        auto shadow = std::find_if(shadowCopies_.begin(), shadowCopies_.end(),
                                   [&](const ShadowCopy& s) { return s.DeviceName == name; });
        if (shadow == shadowCopies_.end()) return nullptr;
        device->Stack = machine_->StackOf(HostWiden(name));
        if (!device->Stack) return nullptr;
        device->ReadOnly = true;
        ++shadow->Opens;
    }
    device->Size = device->Stack->GetVolume().Config().SizeBytes;
    OpenExport* opened = device.get();
    opened_[opened] = std::move(device);
    return opened;
}

void MachineService::Close(OpenExport* device) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (ShadowCopy& shadow : shadowCopies_) {
        if (device->ReadOnly && shadow.DeviceName == device->Name) --shadow.Opens;
    }
    opened_.erase(device);
}

int MachineService::Read(OpenExport* device, void* buffer, uint32_t length, uint64_t offset) {
    if (offset > device->Size || length > device->Size - offset) return EINVAL;
    ULONG_PTR transferred = 0;
    NTSTATUS status = device->Stack->Read(offset, buffer, length, &transferred);
    if (!NT_SUCCESS(status)) return ErrnoOf(status);
    return transferred == length ? 0 : EIO;
}

int MachineService::Write(OpenExport* device, const void* buffer, uint32_t length, uint64_t offset) {
    if (device->ReadOnly) return EROFS;
    if (offset > device->Size || length > device->Size - offset) return EINVAL;
    ULONG_PTR transferred = 0;
    NTSTATUS status = device->Stack->Write(offset, buffer, length, &transferred);
    if (!NT_SUCCESS(status)) return ErrnoOf(status);
    return transferred == length ? 0 : EIO;
}

int MachineService::Flush(OpenExport* device) {
    NTSTATUS status = device->Stack->Flush();
    return NT_SUCCESS(status) ? 0 : ErrnoOf(status);
}

int MachineService::Trim(OpenExport* device, uint32_t length, uint64_t offset) {
    static const std::vector<uint8_t> zeros(kTrimChunkBytes, 0);
    while (length > 0) {
        uint32_t chunk = std::min(length, kTrimChunkBytes);
        if (int error = Write(device, zeros.data(), chunk, offset)) return error;
        offset += chunk;
        length -= chunk;
    }
    return 0;
}

// --- Machine operations ---------------------------------------------------------------------------

std::string MachineService::Status(bool json) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::ostringstream out;
    const size_t violations = g_violations.load();
    if (json) {
        out << "{\"directory\":" << Quoted(stateDir_) << ",\"running\":true,\"pid\":" << getpid() << ",\"volumes\":[";
    } else {
        out << "machine " << stateDir_ << ": running (pid " << getpid() << ")\n";
    }
    for (size_t i = 0; i < machine_->VolumeCount(); ++i) {
        const VolumeConfig& config = machine_->VolumeAt(i).Config();
        const char* state = StackStateName(machine_->StackAt(i).State());
        if (json) {
            out << (i ? "," : "") << "{\"device\":" << Quoted(Narrow(config.DeviceName()))
                << ",\"path\":" << Quoted(VolumeGuidPath(config)) << ",\"size\":" << config.SizeBytes
                << ",\"sector\":" << config.SectorSize << ",\"file_system\":\"" << FileSystemName(config)
                << "\",\"stack\":\"" << state << "\"}";
        } else {
            out << "volume " << Narrow(config.DeviceName()) << " " << VolumeGuidPath(config) << " size "
                << config.SizeBytes << " sector " << config.SectorSize << " file system " << FileSystemName(config)
                << " stack " << state << "\n";
        }
    }
    if (json) out << "],\"shadow_copies\":[";
    for (size_t i = 0; i < shadowCopies_.size(); ++i) {
        if (json) {
            out << (i ? "," : "") << "{\"device\":" << Quoted(shadowCopies_[i].DeviceName)
                << ",\"volume\":" << Quoted(shadowCopies_[i].VolumePath) << "}";
        } else {
            out << "shadow " << shadowCopies_[i].DeviceName << " of " << shadowCopies_[i].VolumePath << "\n";
        }
    }
    if (json) out << "],\"drivers\":[";
    const DriverImage driver = ServedDriverImage();
    for (size_t i = 0; i < machine_->DriverCount(); ++i) {
        char entry[16];
        snprintf(entry, sizeof(entry), "0x%08X", (unsigned)machine_->DriverEntryStatus(i));
        const bool loaded = machine_->DriverObject(i) != nullptr;
        if (json) {
            out << (i ? "," : "") << "{\"name\":" << Quoted(Narrow(driver.Name)) << ",\"loaded\":"
                << (loaded ? "true" : "false") << ",\"entry_status\":\"" << entry << "\"}";
        } else {
            out << "driver " << Narrow(driver.Name) << (loaded ? " loaded" : " not loaded") << " (entry " << entry
                << ")\n";
        }
    }
    if (json) {
        out << "],\"verifier_violations\":" << violations << "}\n";
    } else {
        out << "verifier violations " << violations << "\n";
    }
    return out.str();
}

bool MachineService::CreateShadowCopy(const std::string& volume, std::string* deviceNameOrError) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::optional<size_t> index = FindVolume(volume);
    if (!index) {
        *deviceNameOrError = "no volume " + volume;
        return false;
    }
    ShadowCopyOptions options;
    options.AsGptShadowVolume = settings_.GptShadowCopies;
    std::u16string deviceName;
    NTSTATUS status = machine_->CreateShadowCopy(*index, options, &deviceName);
    if (!NT_SUCCESS(status)) {
        char text[80];
        snprintf(text, sizeof(text), "shadow copy failed: 0x%08X", (unsigned)status);
        *deviceNameOrError = text;
        return false;
    }
    shadowCopies_.push_back({Narrow(deviceName), VolumeGuidPath(machine_->VolumeAt(*index).Config()), 0});
    *deviceNameOrError = Narrow(deviceName);
    return true;
}

bool MachineService::DeleteShadowCopy(const std::string& deviceName, std::string* error) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto shadow = std::find_if(shadowCopies_.begin(), shadowCopies_.end(),
                               [&](const ShadowCopy& s) { return s.DeviceName == deviceName; });
    if (shadow == shadowCopies_.end()) {
        *error = "no shadow copy " + deviceName;
        return false;
    }
    if (shadow->Opens > 0) {
        *error = deviceName + " is in use by " + std::to_string(shadow->Opens) + " block client(s)";
        return false;
    }
    NTSTATUS status = machine_->DeleteShadowCopy(HostWiden(deviceName));
    if (!NT_SUCCESS(status)) {
        char text[80];
        snprintf(text, sizeof(text), "deleting the shadow copy failed: 0x%08X", (unsigned)status);
        *error = text;
        return false;
    }
    shadowCopies_.erase(shadow);
    return true;
}

std::string MachineService::ListShadowCopies() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string text;
    for (const ShadowCopy& shadow : shadowCopies_) text += shadow.DeviceName + " " + shadow.VolumePath + "\n";
    return text;
}

void MachineService::ServeOps(int fd, uid_t uid, gid_t gid) {
    if (IdentityOfPeer(uid, gid, administrators_) == CallerIdentity::User) {
        wire::SendOpsMessage(fd, wire::OpsResult::Refused, "machine operations are for administrators only");
        return;
    }
    wire::OpsResult result;
    std::string command;
    while (wire::ReceiveOpsMessage(fd, wire::kOpsMaxRequestBytes, &result, &command)) {
        std::istringstream words(command);
        std::string verb, argument, extra;
        words >> verb;
        const bool hasArgument = (bool)(words >> argument);
        const bool tooMany = (bool)(words >> extra);
        std::string answer;
        result = wire::OpsResult::BadCommand;
        if (tooMany) {
            answer = "too many arguments: " + command;
        } else if ((verb == "status" || verb == "status-json") && !hasArgument) {
            answer = Status(verb == "status-json");
            result = wire::OpsResult::Ok;
        } else if (verb == "shadow-list" && !hasArgument) {
            answer = ListShadowCopies();
            result = wire::OpsResult::Ok;
        } else if (verb == "shadow-create" && hasArgument) {
            result = CreateShadowCopy(argument, &answer) ? wire::OpsResult::Ok : wire::OpsResult::Failed;
        } else if (verb == "shadow-delete" && hasArgument) {
            result = DeleteShadowCopy(argument, &answer) ? wire::OpsResult::Ok : wire::OpsResult::Failed;
        } else if ((verb == "down" || verb == "crash") && !hasArgument) {
            wire::SendOpsMessage(fd, wire::OpsResult::Ok, verb == "down" ? "shutting down" : "crashing");
            std::function<void()>& handler = verb == "down" ? downHandler_ : crashHandler_;
            if (handler) handler();
            return;
        } else {
            answer = "unknown command: " + command;
        }
        if (!wire::SendOpsMessage(fd, result, answer)) return;
    }
}

}  // namespace service
