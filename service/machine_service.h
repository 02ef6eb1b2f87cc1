// A machine served to other processes: the machine of a state directory booted with the driver,
// its control device on the control socket, machine operations (status, shadow copies, down,
// crash) on the operations socket for Administrators, and its volumes and shadow copies as block
// exports whose I/O enters the top of each device's stack: on the block socket for the NBD server
// processes it starts, one per connection on its NBD sockets.
//
// Start creates threads (the machine's, the sockets'): a serving process that forks calls it in
// the child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "service/nbd_server_processes.h"
#include "service/service_settings.h"
#include "service/socket_server.h"
#include "wire/block_frame.h"
#include "wire/ops_frame.h"

namespace service {

// Makes the platform's verifier count violations and log them to standard error instead of
// aborting: a serving process keeps serving, and status reports the count.
void CountVerifierViolations();

// The driver the service boots its machine with.
DriverImage ServedDriverImage();
// "\\?\Volume{GUID}" of a volume, the name the agent and the block exports use.
std::string VolumeGuidPath(const VolumeConfig& config);

struct ExportInfo {
    std::string Name;         // a volume's GUID path, or a shadow copy's device name
    std::string Description;  // the other names of the device
};

// An open block export: the device's stack stays while it is open.
struct OpenExport {
    std::string Name;
    DeviceStack* Stack = nullptr;
    uint64_t Size = 0;
    bool ReadOnly = false;
};

class MachineService {
public:
    // Opens and boots the machine in stateDir and starts serving its sockets; NULL with *error
    // when the directory holds no machine, its settings are bad, a socket cannot be made or the
    // boot fails.
    static std::unique_ptr<MachineService> Start(const std::string& stateDir, std::string* error);
    // Stops serving and shuts the machine down cleanly.
    ~MachineService();
    MachineService(const MachineService&) = delete;
    MachineService& operator=(const MachineService&) = delete;

    // What "down" does after answering: ends the serving process, which then destroys the service.
    void SetDownHandler(std::function<void()> handler) { downHandler_ = std::move(handler); }
    // What "crash" does after answering: by default the machine crashes and the process exits at
    // once (no destructor runs); tests replace it.
    void SetCrashHandler(std::function<void()> handler) { crashHandler_ = std::move(handler); }

    // Accepts NBD connections on Listeners (taken), each served by a process of its own running
    // nbdkit with Plugin, which forwards its requests to the block socket.
    void ServeNbd(std::vector<int> listeners, const std::string& plugin);

    // Ends the NBD server processes, stops the sockets (connections end, the control handle is
    // closed), then shuts the machine down. Idempotent.
    void Stop();

    Machine& GetMachine() { return *machine_; }
    const std::string& StateDirectory() const { return stateDir_; }

    std::vector<ExportInfo> Exports();
    // NULL when no volume or shadow copy has the name (a volume answers to its GUID path and its
    // device name).
    OpenExport* Open(const std::string& name);
    void Close(OpenExport* device);
    // I/O at the top of the export's stack: 0, or the errno of the failure (EIO for a failed
    // request or stack, EROFS for a write to a read-only export, EINVAL out of range).
    int Read(OpenExport* device, void* buffer, uint32_t length, uint64_t offset);
    int Write(OpenExport* device, const void* buffer, uint32_t length, uint64_t offset);
    int Flush(OpenExport* device);
    // Trim: the range is written with zeros, so the change is tracked like any write.
    int Trim(OpenExport* device, uint32_t length, uint64_t offset);
    // Block status: which stretches of the range may read non-zero, from the device's storage
    // below its stack (a volume's image, a shadow copy's layers), as extents that cover a prefix
    // of the range (one when `one`). 0, or EINVAL out of range, EIO when the host fails.
    int Status(OpenExport* device, uint32_t length, uint64_t offset, bool one, std::vector<wire::BlockExtent>* extents);

    // The machine operation of one command line of the operations socket (see wire/ops_frame.h).
    // Down and crash are answered by the socket, then done.
    std::string Status(bool json);
    // OWNER names who made the shadow copy (see wire/ops_frame.h), so that it can find its own later.
    bool CreateShadowCopy(const std::string& volume, std::string* deviceNameOrError, const std::string& owner = "");
    bool DeleteShadowCopy(const std::string& deviceName, std::string* error);
    std::string ListShadowCopies();
    // What programs on the machine and snapshot providers do, for workloads driven from outside:
    // writes Length bytes of a pattern made from Seed at Offset of a file on a volume's file
    // system (created when missing, grown when written past its end); deletes a file; writes the
    // pattern on a shadow copy through its stack, as a provider's recovery writes do. A path is
    // the file's full path inside the volume ("\dir\name").
    bool WriteFile(const std::string& volume, const std::string& path, uint64_t offset, uint32_t length,
                   uint64_t seed, std::string* error);
    bool DeleteFile(const std::string& volume, const std::string& path, std::string* error);
    bool WriteShadowCopy(const std::string& deviceName, uint64_t offset, uint32_t length, uint64_t seed,
                         std::string* error);
    // A command line of the three above (see wire/ops_frame.h): BadCommand when it does not parse.
    wire::OpsResult WorkloadOperation(const std::string& command, std::string* answer);

    // Violations counted since CountVerifierViolations.
    size_t VerifierViolations() const;

private:
    struct ShadowCopy {
        std::string DeviceName;
        std::string VolumePath;
        size_t Opens = 0;
        std::string Owner;  // empty: not named
    };

    MachineService(std::string stateDir, std::unique_ptr<Machine> machine, ServiceSettings settings,
                   std::optional<gid_t> administrators);
    // Makes the control, operations and block sockets.
    bool Listen(int* controlFd, int* opsFd, int* blocksFd, std::string* error);
    // Serves them (takes the descriptors).
    void Serve(int controlFd, int opsFd, int blocksFd);
    void ServeOps(int fd, uid_t uid, gid_t gid);
    // A block connection: Open then I/O on the export until it closes, or List.
    void ServeBlocks(int fd, uid_t uid);
    // The index of the volume with this GUID path or device name.
    std::optional<size_t> FindVolume(const std::string& name);

    const std::string stateDir_;
    std::unique_ptr<Machine> machine_;
    const ServiceSettings settings_;
    const std::optional<gid_t> administrators_;
    std::function<void()> downHandler_;
    std::function<void()> crashHandler_;
    std::unique_ptr<SocketServer> controlServer_;
    std::unique_ptr<SocketServer> opsServer_;
    std::unique_ptr<SocketServer> blockServer_;
    std::unique_ptr<NbdServerProcesses> nbdServers_;

    // The full object name of a file on the volume, or nullopt with *error.
    std::optional<std::u16string> FileObjectName(const std::string& volume, const std::string& path, std::string* error);

    std::mutex mutex_;  // machine operations and export opens, one at a time
    std::condition_variable closed_;  // an export was closed
    std::vector<ShadowCopy> shadowCopies_;             // guarded by mutex_
    std::map<OpenExport*, std::unique_ptr<OpenExport>> opened_;  // guarded by mutex_
    bool stopped_ = false;                              // guarded by mutex_
};

}  // namespace service
