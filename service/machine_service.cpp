// The machine service: boot, sockets, block exports and machine operations.
#include "service/machine_service.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "filter/driver_entry.h"
#include "machine/boot_guard.h"
#include "machine/mount_manager.h"
#include "platform/host.h"
#include "platform/security.h"
#include "platform/verifier.h"
#include "platform/zw_file.h"
#include "service/control_connection.h"
#include "service/peer_identity.h"
#include "wire/block_frame.h"
#include "wire/ops_frame.h"
#include "wire/unix_socket.h"

namespace service {

namespace {

constexpr size_t kMaxControlConnections = 8;
constexpr size_t kMaxOpsConnections = 8;
// Every NBD server process opens a block connection per request it runs at once (nbdkit's 16).
constexpr size_t kMaxBlockConnections = 1024;
// Trim zeroes a range in pieces of this size (1 MiB), so a single zero buffer of that length
// serves trims of whatever length.
constexpr uint32_t kTrimChunkBytes = 1u << 20;
// How long DeleteShadowCopy waits for the block clients of a copy to be closed before it refuses
// with "in use".
constexpr int kCloseGraceSeconds = 5;
// Caps file-write and shadow-write at 16 MiB, because Pattern builds all the bytes in memory while
// the caller holds mutex_.
constexpr uint32_t kMaxPatternBytes = 16u << 20;

// Bytes of a pattern that differs per seed and per position.
std::vector<uint8_t> Pattern(uint64_t seed, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    // The + 1 turns seed 0 into state 1. A state of 0 would stay 0 through each shift and XOR
    // below and give nothing but zero bytes.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint32_t i = 0; i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Only the low byte of the 64-bit state is kept. The sequence depends on the seed alone,
        // so a shorter pattern is a prefix of a longer one with the same seed, and the offset it
        // is written at does not change it.
        bytes[i] = (uint8_t)state;
    }
    return bytes;
}

// "\name" or "\dir\name": no empty, "." or ".." component.
bool IsFilePath(const std::string& path) {
    // A lone "\" is refused here, so the volume's root cannot be named as a file.
    if (path.size() < 2 || path[0] != '\\') return false;
    size_t start = 1;
    // The <= lets a trailing backslash be seen. For "\a\" (size 3) the second pass starts at 3,
    // finds an empty part and refuses the path; for "\a" (size 2) start becomes 3 and the loop
    // ends.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string Hex(NTSTATUS status) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
    return text;
}

// Why a file operation on Path failed, in words, with its status.
std::string FileFailure(NTSTATUS status, const std::string& path) {
    // The folder keeps at least its leading backslash: "\dir\name" gives "\dir", and "\name" (last
    // backslash at 0) gives "\". The root cannot be a folder that was never made, so a
    // path-not-found there is reported as an unmounted file system. The path must have passed
    // IsFilePath, so it holds a backslash.
    const std::string folder = path.substr(0, std::max<size_t>(path.rfind('\\'), 1));
    std::string words;
    switch (status) {
        case STATUS_OBJECT_PATH_NOT_FOUND:
            words = folder == "\\" ? "the volume's file system is not mounted" : "the folder " + folder + " does not exist";
            break;
        case STATUS_OBJECT_NAME_NOT_FOUND:
            words = "there is no such file";
            break;
        case STATUS_OBJECT_NAME_INVALID:
            words = "the name is not a valid file name";
            break;
        case STATUS_NOT_A_DIRECTORY:
            words = "a folder of the path is a file";
            break;
        case STATUS_FILE_IS_A_DIRECTORY:
            words = "it is a folder";
            break;
        case STATUS_SHARING_VIOLATION:
            words = "the file is open elsewhere without sharing (as the driver's bitmap file is)";
            break;
        case STATUS_ACCESS_DENIED:
        case STATUS_CANNOT_DELETE:
            words = "the file is protected (as the driver's bitmap file is)";
            break;
        case STATUS_DISK_FULL:
            words = "the volume is full";
            break;
        case STATUS_DIRECTORY_NOT_EMPTY:
            words = "the folder is not empty";
            break;
        default:
            words = "the file system refused it";
            break;
    }
    return words + " (status " + Hex(status) + ")";
}

// Process-wide rather than a member, since the verifier's handler is a plain function with no
// service to reach. Atomic, so counting a violation needs no mutex_ and may happen while an
// operation holds it.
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
        // The backslash goes in before the character itself, so \Device\X comes out as
        // \\Device\\X.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string FileSystemName(const VolumeConfig& config) {
    if (config.FileSystem != VolumeFileSystem::Ntfs) return "none";
    // The cluster size is part of the name: an NTFS volume with 4096-byte clusters reads
    // "ntfs/4096".
    return "ntfs/" + std::to_string(config.ClusterSize);
}

// For failures only: callers test NT_SUCCESS first, because a success status would come out as EIO
// too. Just the invalid-parameter status keeps a meaning of its own for the block client.
int ErrnoOf(NTSTATUS status) {
    if (status == STATUS_INVALID_PARAMETER) return EINVAL;
    return EIO;
}

// The mount manager's unique id of a volume in lower-case hex, as the agent records it.
std::string HexBytes(const std::vector<UCHAR>& bytes) {
    std::string text;
    for (UCHAR byte : bytes) {
        char hex[3];
        // Two digits per byte keep the leading zero: 10 gives "0a". The third char of the buffer
        // holds the terminating null.
        snprintf(hex, sizeof(hex), "%02x", byte);
        text += hex;
    }
    return text;
}

}  // namespace

// ServeMachine calls this before Start, so violations raised while the machine boots are counted
// as well.
void CountVerifierViolations() { VerifierSetHandler(ReportViolation); }

// Start boots the machine with this one image, and Status calls it again for the name it prints
// beside each driver.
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
    // _exit runs no destructors, so Stop is skipped: no orderly Shutdown, and the socket files and
    // the pid file are left as they are. That is what sets a crash apart from down, which goes
    // through SIGTERM and the destructor.
    crashHandler_ = [this] {
        machine_->Crash();
        _exit(0);
    };
}

// Goes through settings, administrators' group, machine, sockets and boot in that order, and
// serves only after all of them succeeded. A null return means nothing is being served and *error
// tells why.
std::unique_ptr<MachineService> MachineService::Start(const std::string& stateDir, std::string* error) {
    ServiceSettings settings;
    if (!LoadServiceSettings(stateDir, &settings, error)) return nullptr;
    std::optional<gid_t> administrators;
    if (!settings.AdministratorsGroup.empty()) {
        administrators = LookUpGroup(settings.AdministratorsGroup);
        // A configured group that the host does not know ends the start. Going on would leave
        // administrators_ empty, as if no group had been configured at all.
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
    // From here on an early return destroys the service and so runs Stop, which copes with servers
    // that were never made and a machine that is not running, and unlinks the socket files.
    std::unique_ptr<MachineService> service(
        new MachineService(stateDir, std::move(machine), std::move(settings), administrators));
    // The sockets are made before the machine's threads start (see ListenUnix); they are served
    // once the machine has booted.
    int controlFd = -1;
    int opsFd = -1;
    int blocksFd = -1;
    if (!service->Listen(&controlFd, &opsFd, &blocksFd, error)) return nullptr;
    NTSTATUS status = service->machine_->Boot({ServedDriverImage()});
    if (!NT_SUCCESS(status)) {
        char text[64];
        snprintf(text, sizeof(text), "the machine did not boot: 0x%08X", (unsigned)status);
        *error = text;
        // No SocketServer has been made yet, so the three descriptors still have to be closed
        // here.
        for (int fd : {controlFd, opsFd, blocksFd}) close(fd);
        return nullptr;
    }
    service->Serve(controlFd, opsFd, blocksFd);
    return service;
}

// All or nothing: when a later socket fails, the ones already made are closed, so on false the
// caller has no descriptor to close. The operations socket gets mode 0660 when there is an
// administrators' group and 0600 otherwise.
bool MachineService::Listen(int* controlFd, int* opsFd, int* blocksFd, std::string* error) {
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
    // The NBD server processes this process starts, which run as its user.
    *blocksFd = wire::ListenUnix(StatePath(stateDir_, kBlockSocketName), 0600, (gid_t)-1, error);
    if (*blocksFd < 0) {
        close(*controlFd);
        close(*opsFd);
        return false;
    }
    return true;
}

// The handlers capture this and use machine_ and mutex_, so the servers have to be stopped before
// the members go; the destructor does that through Stop. The control and operations handlers work
// out the caller's identity from the uid and gid given here, while the block handler looks at the
// uid alone.
void MachineService::Serve(int controlFd, int opsFd, int blocksFd) {
    controlServer_ = std::make_unique<SocketServer>(controlFd, kMaxControlConnections, [this](int fd, uid_t uid, gid_t gid) {
        ServeControlConnection(fd, machine_->UserMode(), IdentityOfPeer(uid, gid, administrators_));
    });
    opsServer_ = std::make_unique<SocketServer>(opsFd, kMaxOpsConnections,
                                                [this](int fd, uid_t uid, gid_t gid) { ServeOps(fd, uid, gid); });
    blockServer_ = std::make_unique<SocketServer>(blocksFd, kMaxBlockConnections,
                                                  [this](int fd, uid_t uid, gid_t) { ServeBlocks(fd, uid); });
}

// Separate from Start and called after it, when the block socket that the NBD processes connect
// back to is already served. A service on which it was never called has no nbdServers_, and Stop
// skips them.
void MachineService::ServeNbd(std::vector<int> listeners, const std::string& plugin) {
    nbdServers_ = std::make_unique<NbdServerProcesses>(std::move(listeners), plugin, stateDir_);
}

MachineService::~MachineService() { Stop(); }

// The NBD processes are stopped before the block server whose clients they are, and all servers
// before the machine, whose stacks the handlers use. mutex_ is taken only after that: handlers
// lock it as well, so waiting for one while holding it would deadlock.
void MachineService::Stop() {
    if (nbdServers_) nbdServers_->Stop();
    if (blockServer_) blockServer_->Stop();
    if (controlServer_) controlServer_->Stop();
    if (opsServer_) opsServer_->Stop();
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return;
    // Set under mutex_, it turns a second Stop into a no-op, such as the destructor's after an
    // explicit call, and makes Open refuse new clients.
    stopped_ = true;
    // Asked first because Start's failure paths also end up here, with a machine that may never
    // have booted.
    if (machine_->Running()) machine_->Shutdown();
    unlink(StatePath(stateDir_, kControlSocketName).c_str());
    unlink(StatePath(stateDir_, kOpsSocketName).c_str());
    unlink(StatePath(stateDir_, kNbdSocketName).c_str());
    unlink(StatePath(stateDir_, kBlockSocketName).c_str());
}

size_t MachineService::VerifierViolations() const { return g_violations.load(); }

// --- Block exports ------------------------------------------------------------------------------

std::optional<size_t> MachineService::FindVolume(const std::string& name) {
    // Call it with mutex_ held, as its callers do. A volume answers to its GUID path or its device
    // name, compared exactly, case included. The index found is the one that VolumeAt, StackAt and
    // the machine's CreateShadowCopy take.
    for (size_t i = 0; i < machine_->VolumeCount(); ++i) {
        const VolumeConfig& config = machine_->VolumeAt(i).Config();
        if (name == VolumeGuidPath(config) || name == Narrow(config.DeviceName())) return i;
    }
    return std::nullopt;
}

// Locks mutex_ itself, so code that already holds it must not call this. Volumes are listed once,
// under the GUID path, although Open accepts the device name too.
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

// Finds a volume or shadow copy by name and returns null for an unknown name or a stopped service.
// opened_ owns the result, which stays valid until it is passed to Close; each successful Open
// needs exactly one Close.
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
        // Tested before Opens goes up. A count raised for an open that then failed would never
        // come down and would keep the copy from being deleted.
        if (!device->Stack) return nullptr;
        device->ReadOnly = true;
        ++shadow->Opens;
    }
    device->Size = device->Stack->GetVolume().Config().SizeBytes;
    // Taken before the move below empties device. The raw pointer is both the key in opened_ and
    // the handle the caller gets.
    OpenExport* opened = device.get();
    opened_[opened] = std::move(device);
    return opened;
}

// Takes back the count that Open added, frees the export and wakes a DeleteShadowCopy waiting for
// the copy. ReadOnly is set for shadow copies only, so closing a volume changes no count. The name
// is compared before erase, which destroys the device.
void MachineService::Close(OpenExport* device) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (ShadowCopy& shadow : shadowCopies_) {
        if (device->ReadOnly && shadow.DeviceName == device->Name) --shadow.Opens;
    }
    opened_.erase(device);
    closed_.notify_all();
}

// Read, Write, Flush, Trim and the extent query run without mutex_, so one client's slow transfer
// does not hold up the others. The device stays valid because the connection that opened it also
// closes it, and a shadow copy with Opens above 0 is not deleted.
int MachineService::Read(OpenExport* device, void* buffer, uint32_t length, uint64_t offset) {
    // Subtracting avoids the overflow that offset + length could have. With size 100, offset 90
    // and length 20, 20 > 10 gives EINVAL; the first test keeps the subtraction from going below
    // zero.
    if (offset > device->Size || length > device->Size - offset) return EINVAL;
    ULONG_PTR transferred = 0;
    NTSTATUS status = device->Stack->Read(offset, buffer, length, &transferred);
    if (!NT_SUCCESS(status)) return ErrnoOf(status);
    // A short transfer counts as a failure, since a good reply to the client always promises the
    // full requested length.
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

// Trimming writes zeros through the stack like any other write, so the range reads back as zeros.
// 2.5 MiB goes out as 1, 1 and 0.5 MiB. The first error ends the loop, and chunks written before
// it stay zeroed.
int MachineService::Trim(OpenExport* device, uint32_t length, uint64_t offset) {
    // Static and const, so it is filled once and shared by all connections without a lock.
    static const std::vector<uint8_t> zeros(kTrimChunkBytes, 0);
    while (length > 0) {
        uint32_t chunk = std::min(length, kTrimChunkBytes);
        if (int error = Write(device, zeros.data(), chunk, offset)) return error;
        offset += chunk;
        length -= chunk;
    }
    return 0;
}

int MachineService::Status(OpenExport* device, uint32_t length, uint64_t offset, bool one,
                           std::vector<wire::BlockExtent>* extents) {
    if (offset > device->Size || length > device->Size - offset || length == 0) return EINVAL;
    // Allocation below asks the volume directly instead of sending a request through the stack, so
    // a stack that is not started has to be turned away here.
    if (device->Stack->State() != StackState::Started) return EIO;
    AllocationRuns runs(one ? 1 : wire::kBlockMaxExtents);
    if (!device->Stack->GetVolume().Allocation(offset, length, &runs)) return EIO;
    extents->clear();
    for (const AllocationRun& run : runs.Runs()) {
        extents->push_back({(uint32_t)run.Length, run.Data ? 0 : wire::kBlockExtentHole});
    }
    return 0;
}

// Serves one block connection. The first request is either List, which is answered and ends the
// connection, or Open with an export name, after which requests are answered one at a time until
// the peer leaves or breaks the protocol.
void MachineService::ServeBlocks(int fd, uid_t uid) {
    // Only the NBD server processes this process starts, which run as its user.
    if (uid != geteuid()) return;
    uint8_t header[wire::kBlockHeaderBytes];
    wire::BlockRequest request;
    if (!wire::ReadExact(fd, header, sizeof(header)) || !wire::DecodeBlockRequest(header, &request)) return;
    wire::BlockReply reply;
    if (request.Op == wire::BlockOp::List) {
        std::string list;
        for (const ExportInfo& info : Exports()) list += info.Name + "\t" + info.Description + "\n";
        // The same length goes into the header and limits the bytes sent, so a list cut at the
        // maximum still agrees with its header.
        reply.Length = (uint32_t)std::min<size_t>(list.size(), wire::kBlockMaxListBytes);
        wire::EncodeBlockReply(reply, header);
        wire::WriteAllGathered(fd, header, sizeof(header), list.data(), reply.Length);
        return;
    }
    std::string name(request.Length, '\0');
    // The export's name follows the header as request.Length bytes. A first request other than
    // List or Open is dropped without a reply.
    if (request.Op != wire::BlockOp::Open || !wire::ReadExact(fd, name.data(), name.size())) return;
    OpenExport* device = Open(name);
    reply.Error = device ? 0 : ENOENT;
    reply.Value = device ? device->Size : 0;
    reply.Flags = device && device->ReadOnly ? wire::kBlockReadOnly : 0;
    wire::EncodeBlockReply(reply, header);
    // A failed open is still answered, with ENOENT, and then serving is false because device is
    // null. If the open worked but the reply could not be sent, the loop is skipped and the device
    // is closed at the end.
    bool serving = wire::WriteAll(fd, header, sizeof(header)) && device;
    std::vector<uint8_t> data;
    std::vector<wire::BlockExtent> extents;
    while (serving && wire::ReadExact(fd, header, sizeof(header)) && wire::DecodeBlockRequest(header, &request)) {
        // Clears what the last reply left behind. Without it a Flush after a 4096-byte Read would
        // still carry Length 4096 and send that many old bytes from data.
        reply = {};
        switch (request.Op) {
            case wire::BlockOp::Read:
                data.resize(request.Length);
                reply.Error = (uint32_t)Read(device, data.data(), request.Length, request.Offset);
                // Length stays 0 on an error, so only the header goes out and the buffer's
                // contents are not sent.
                if (!reply.Error) reply.Length = request.Length;
                break;
            case wire::BlockOp::Write:
                data.resize(request.Length);
                // The payload is taken off the socket before Write checks anything. A write
                // refused for its range or a read-only export thus leaves the stream at the next
                // header.
                if (!wire::ReadExact(fd, data.data(), request.Length)) {
                    serving = false;
                    // Goes back to the loop condition, which ends the loop on serving; the request
                    // gets no reply.
                    continue;
                }
                reply.Error = (uint32_t)Write(device, data.data(), request.Length, request.Offset);
                // A write with the FUA flag is confirmed only once a flush of the device has also
                // succeeded. A failed write is not flushed and keeps its own error.
                if (!reply.Error && (request.Flags & wire::kBlockFua)) reply.Error = (uint32_t)Flush(device);
                break;
            case wire::BlockOp::Flush:
                reply.Error = (uint32_t)Flush(device);
                break;
            case wire::BlockOp::Trim:
                reply.Error = (uint32_t)Trim(device, request.Length, request.Offset);
                break;
            case wire::BlockOp::Status:
                reply.Error = (uint32_t)Status(device, request.Length, request.Offset,
                                               (request.Flags & wire::kBlockStatusOne) != 0, &extents);
                if (!reply.Error) {
                    data = wire::EncodeBlockExtents(extents);
                    reply.Length = (uint32_t)data.size();
                }
                break;
            // An export is chosen once per connection, so a second Open or a List ends it without
            // a reply.
            case wire::BlockOp::Open:
            case wire::BlockOp::List:
                serving = false;
                continue;
        }
        wire::EncodeBlockReply(reply, header);
        // data is reused between requests and may hold an earlier payload. reply.Length decides
        // what follows the header: 0 for writes, flushes and trims.
        serving = wire::WriteAllGathered(fd, header, sizeof(header), data.data(), reply.Length);
    }
    // The loop has no return, so each way out of it passes here and the open is given back once.
    if (device) Close(device);
}

// --- Machine operations ---------------------------------------------------------------------------

std::string MachineService::Status(bool json) {
    // Held for the whole report, so no shadow copy comes or goes between its parts. The JSON and
    // the text form are built side by side in the same order; "running" is a constant, as only a
    // serving process can answer.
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
            // The comma goes before each entry but the first, which leaves an empty list as valid
            // JSON.
            out << (i ? "," : "") << "{\"device\":" << Quoted(Narrow(config.DeviceName()))
                << ",\"path\":" << Quoted(VolumeGuidPath(config)) << ",\"size\":" << config.SizeBytes
                << ",\"sector\":" << config.SectorSize << ",\"file_system\":\"" << FileSystemName(config)
                << "\",\"unique_id\":\"" << HexBytes(config.UniqueId) << "\",\"stack\":\"" << state << "\"}";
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
                << ",\"volume\":" << Quoted(shadowCopies_[i].VolumePath) << ",\"owner\":" << Quoted(shadowCopies_[i].Owner)
                << "}";
        } else {
            out << "shadow " << shadowCopies_[i].DeviceName << " of " << shadowCopies_[i].VolumePath
                << (shadowCopies_[i].Owner.empty() ? "" : " made by " + shadowCopies_[i].Owner) << "\n";
        }
    }
    if (json) out << "],\"drivers\":[";
    const DriverImage driver = ServedDriverImage();
    for (size_t i = 0; i < machine_->DriverCount(); ++i) {
        char entry[16];
        snprintf(entry, sizeof(entry), "0x%08X", (unsigned)machine_->DriverEntryStatus(i));
        const bool loaded = machine_->DriverObject(i) != nullptr;
        // The boot-failure guard: a loaded driver that filters nothing with its count at the
        // limit was disabled by it.
        const DriverBootGuard guard = ReadDriverBootGuard(*machine_->Hive().Store(), machine_->DriverRegistryPath(i));
        const bool disabledByGuard = loaded && !machine_->DriverFilters(i) && guard.AtLimit;
        if (json) {
            out << (i ? "," : "") << "{\"name\":" << Quoted(Narrow(driver.Name)) << ",\"loaded\":"
                << (loaded ? "true" : "false") << ",\"entry_status\":\"" << entry << "\",\"boot_guard_count\":";
            // A driver with no recorded count gives null in JSON and no mention in the text, which
            // keeps it apart from a count of 0.
            if (guard.HasCount) {
                out << guard.Count;
            } else {
                out << "null";
            }
            out << ",\"inactive_by_boot_guard\":" << (disabledByGuard ? "true" : "false") << "}";
        } else {
            out << "driver " << Narrow(driver.Name) << (loaded ? " loaded" : " not loaded") << " (entry " << entry
                << ")";
            if (guard.HasCount) out << ", boot guard count " << guard.Count;
            if (disabledByGuard) {
                out << ", inactive: it disabled itself after " << kDriverBootGuardLimit
                    << " unclean shutdowns (re-enable it with: druvel-machine driver rearm " << stateDir_
                    << " while the machine is down)";
            }
            out << "\n";
        }
    }
    if (json) {
        out << "],\"verifier_violations\":" << violations << "}\n";
    } else {
        out << "verifier violations " << violations << "\n";
    }
    return out.str();
}

bool MachineService::CreateShadowCopy(const std::string& volume, std::string* deviceNameOrError,
                                      const std::string& owner) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Checked before the copy is made, so a bad owner leaves no copy behind. An empty owner passes
    // and means none was given.
    if (owner.size() > wire::kOpsMaxOwnerBytes || !std::all_of(owner.begin(), owner.end(), wire::IsOwnerCharacter)) {
        *deviceNameOrError = "bad owner name: " + owner;
        return false;
    }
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
    // Recorded only after the machine has made the copy. From here Open, Exports and the delete
    // know it, starting with 0 opens; mutex_ has been held throughout, so none of them could see
    // it half made.
    shadowCopies_.push_back({Narrow(deviceName), VolumeGuidPath(machine_->VolumeAt(*index).Config()), 0, owner});
    *deviceNameOrError = Narrow(deviceName);
    return true;
}

bool MachineService::DeleteShadowCopy(const std::string& deviceName, std::string* error) {
    // A unique_lock, because waiting on closed_ must release mutex_: Close needs it to lower the
    // count this wait is for.
    std::unique_lock<std::mutex> guard(mutex_);
    auto find = [&] {
        return std::find_if(shadowCopies_.begin(), shadowCopies_.end(),
                            [&](const ShadowCopy& s) { return s.DeviceName == deviceName; });
    };
    // A block client that has just disconnected is closed by the server a moment later.
    closed_.wait_for(guard, std::chrono::seconds(kCloseGraceSeconds),
                     [&] { return find() == shadowCopies_.end() || find()->Opens == 0; });
    // Looked up again, since mutex_ was free during the wait and another operation may have added
    // or removed copies, which makes older iterators invalid.
    auto shadow = find();
    if (shadow == shadowCopies_.end()) {
        *error = "no shadow copy " + deviceName;
        return false;
    }
    // Still open when the grace time ran out. mutex_ stays held from this test to the erase, so no
    // client can open the copy in between.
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
    // Dropped from the list only after the machine deleted it; after a failure the copy stays
    // listed and the delete can be tried again.
    shadowCopies_.erase(shadow);
    return true;
}

std::optional<std::u16string> MachineService::FileObjectName(const std::string& volume, const std::string& path,
                                                            std::string* error) {
    std::optional<size_t> index = FindVolume(volume);
    if (!index) {
        *error = "no volume " + volume;
        return std::nullopt;
    }
    // Checked before the path is joined to the device name, so "." and ".." parts never reach the
    // object name.
    if (!IsFilePath(path)) {
        *error = "not a file path inside the volume (\\dir\\name): " + path;
        return std::nullopt;
    }
    const VolumeConfig& config = machine_->VolumeAt(*index).Config();
    if (config.FileSystem != VolumeFileSystem::Ntfs) {
        *error = volume + " is a raw volume without a file system (made with --file-system none): it holds no files";
        return std::nullopt;
    }
    // The path starts with a backslash and can simply be appended: \Device\HarddiskVolume1 and
    // \dir\a.txt give \Device\HarddiskVolume1\dir\a.txt.
    return config.DeviceName() + HostWiden(path);
}

bool MachineService::WriteFile(const std::string& volume, const std::string& path, uint64_t offset, uint32_t length,
                               uint64_t seed, std::string* error) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::optional<std::u16string> name = FileObjectName(volume, path, error);
    if (!name) return false;
    if (length == 0 || length > kMaxPatternBytes) {
        *error = "write between 1 byte and " + std::to_string(kMaxPatternBytes) + " bytes";
        return false;
    }
    UserFileOpen how;
    how.Access = GENERIC_READ | GENERIC_WRITE;
    // Creates the file if there is none and otherwise opens it as it is, so the bytes outside the
    // written range survive.
    how.Disposition = FILE_OPEN_IF;
    UserFileHandle handle = 0;
    NTSTATUS status = machine_->Files().Open(*name, how, &handle);
    // status carries the first failure to the message below: a failed open skips the write, and a
    // failed write still closes the handle.
    if (NT_SUCCESS(status)) {
        const std::vector<uint8_t> bytes = Pattern(seed, length);
        status = machine_->Files().Write(handle, offset, bytes.data(), length);
        machine_->Files().Close(handle);
    }
    if (!NT_SUCCESS(status)) *error = "writing " + path + " on " + volume + " failed: " + FileFailure(status, path);
    return NT_SUCCESS(status);
}

bool MachineService::DeleteFile(const std::string& volume, const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::optional<std::u16string> name = FileObjectName(volume, path, error);
    if (!name) return false;
    NTSTATUS status = machine_->Files().Delete(*name);
    if (!NT_SUCCESS(status)) *error = "deleting " + path + " on " + volume + " failed: " + FileFailure(status, path);
    return NT_SUCCESS(status);
}

bool MachineService::WriteShadowCopy(const std::string& deviceName, uint64_t offset, uint32_t length, uint64_t seed,
                                     std::string* error) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only names in shadowCopies_ are accepted, so this operation cannot be pointed at an ordinary
    // volume's stack. It writes to the stack directly and not through an OpenExport, so the
    // read-only rule for block clients does not apply here.
    const bool known = std::any_of(shadowCopies_.begin(), shadowCopies_.end(),
                                   [&](const ShadowCopy& s) { return s.DeviceName == deviceName; });
    DeviceStack* stack = known ? machine_->StackOf(HostWiden(deviceName)) : nullptr;
    if (!stack) {
        *error = "no shadow copy " + deviceName;
        return false;
    }
    const uint64_t size = stack->GetVolume().Config().SizeBytes;
    if (length == 0 || length > kMaxPatternBytes || offset > size || length > size - offset) {
        *error = "the write does not fit the shadow copy";
        return false;
    }
    const std::vector<uint8_t> bytes = Pattern(seed, length);
    ULONG_PTR transferred = 0;
    NTSTATUS status = stack->Write(offset, bytes.data(), length, &transferred);
    if (!NT_SUCCESS(status)) *error = "the write on " + deviceName + " failed: " + Hex(status);
    return NT_SUCCESS(status);
}

std::string MachineService::ListShadowCopies() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string text;
    for (const ShadowCopy& shadow : shadowCopies_) {
        // One line per copy with two words, or three when it has an owner. The owner comes last so
        // that leaving it out does not shift the others.
        text += shadow.DeviceName + " " + shadow.VolumePath + (shadow.Owner.empty() ? "" : " " + shadow.Owner) + "\n";
    }
    return text;
}

// Parses and runs file-write, file-delete or shadow-write. ServeOps passes on just these three
// verbs, and the last branches take whatever is not a file verb as shadow-write. On success the
// answer stays empty.
wire::OpsResult MachineService::WorkloadOperation(const std::string& command, std::string* answer) {
    std::istringstream words(command);
    std::string verb, target, path, extra;
    uint64_t offset = 0, seed = 0;
    uint32_t length = 0;
    words >> verb >> target;
    bool parsed = false;
    if (verb == "file-write") {
        parsed = (bool)(words >> path >> offset >> length >> seed);
    } else if (verb == "file-delete") {
        parsed = (bool)(words >> path);
    } else {
        parsed = (bool)(words >> offset >> length >> seed);
    }
    // A missing word, a number that does not parse or fit its type, or a word too many all give
    // the usage text. Words end at white space, so "file-delete V \my file" fails on the extra
    // "file".
    if (!parsed || (words >> extra)) {
        *answer = "usage: file-write VOLUME PATH OFFSET LENGTH SEED | file-delete VOLUME PATH | "
                  "shadow-write DEVICE OFFSET LENGTH SEED";
        return wire::OpsResult::BadCommand;
    }
    bool done = false;
    if (verb == "file-write") {
        done = WriteFile(target, path, offset, length, seed, answer);
    } else if (verb == "file-delete") {
        done = DeleteFile(target, path, answer);
    } else {
        done = WriteShadowCopy(target, offset, length, seed, answer);
    }
    return done ? wire::OpsResult::Ok : wire::OpsResult::Failed;
}

void MachineService::ServeOps(int fd, uid_t uid, gid_t gid) {
    // Decided once for the connection, from the peer's credentials; the commands that follow are
    // not checked again.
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
        std::string answer;
        // The default for the branches below that only set an answer, such as too many arguments
        // or an unknown command. It also replaces the value just received with the request.
        result = wire::OpsResult::BadCommand;
        // Handled first because these verbs take more words than the checks below allow;
        // WorkloadOperation parses the whole command again for itself.
        if (verb == "file-write" || verb == "file-delete" || verb == "shadow-write") {
            result = WorkloadOperation(command, &answer);
            if (!wire::SendOpsMessage(fd, result, answer)) return;
            continue;
        }
        if (verb == "shadow-create" && hasArgument) {
            std::string owner;
            // The owner is optional. When it is not given, this extraction fails, owner stays
            // empty, and the stream's failed state makes the next extraction fail too, so no extra
            // word is reported.
            words >> owner;
            if (words >> extra) {
                answer = "too many arguments: " + command;
            } else {
                result = CreateShadowCopy(argument, &answer, owner) ? wire::OpsResult::Ok : wire::OpsResult::Failed;
            }
            if (!wire::SendOpsMessage(fd, result, answer)) return;
            continue;
        }
        // Here a command has at most a verb and one argument. "status x y" is reported as too many
        // arguments, while "status x" passes this test and ends as an unknown command through
        // !hasArgument.
        const bool tooMany = (bool)(words >> extra);
        if (tooMany) {
            answer = "too many arguments: " + command;
        } else if ((verb == "status" || verb == "status-json") && !hasArgument) {
            answer = Status(verb == "status-json");
            result = wire::OpsResult::Ok;
        } else if (verb == "shadow-list" && !hasArgument) {
            answer = ListShadowCopies();
            result = wire::OpsResult::Ok;
        } else if (verb == "shadow-delete" && hasArgument) {
            result = DeleteShadowCopy(argument, &answer) ? wire::OpsResult::Ok : wire::OpsResult::Failed;
        } else if ((verb == "down" || verb == "crash") && !hasArgument) {
            // Answered before the handler runs, because the handler ends the process: crash exits
            // at once, and down sends the SIGTERM that ServeMachine waits for.
            wire::SendOpsMessage(fd, wire::OpsResult::Ok, verb == "down" ? "shutting down" : "crashing");
            std::function<void()>& handler = verb == "down" ? downHandler_ : crashHandler_;
            // Without a down handler set, the command is just answered. The handler runs on this
            // connection's own thread, so it should only ask for the shutdown, as ServeMachine's
            // does, and not call Stop, which stops the server this handler belongs to.
            if (handler) handler();
            return;
        } else {
            answer = "unknown command: " + command;
        }
        if (!wire::SendOpsMessage(fd, result, answer)) return;
    }
}

}  // namespace service
