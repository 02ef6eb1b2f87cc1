// A volume of the simulated machine: the physical device object at the bottom of a volume stack,
// backed by a sparse image file in the machine's state directory. It serves reads, writes and the
// storage and mount-manager device controls a volume answers; those complete asynchronously on
// the volume's worker threads (at DISPATCH_LEVEL, as from a DPC), or, for a volume configured
// without workers, on the sending thread before the dispatch returns. Faults can be injected per
// request kind: a request fails with a status, or transfers fewer bytes than asked.
//
// A volume can carry copy-on-write snapshots (machine/volume_snapshots.h), and a shadow copy's
// device is a volume of its own whose storage is such a snapshot's view instead of an image.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/volume_snapshots.h"
#include "platform/host.h"
#include "platform/wdm.h"

// The file system a volume is formatted with when it is created.
enum class VolumeFileSystem { None, Ntfs };

struct VolumeConfig {
    ULONG Number = 1;                   // \Device\HarddiskVolumeN
    ULONGLONG SizeBytes = 64ull << 20;  // a multiple of the sector size
    ULONG SectorSize = 512;             // 512 or 4096
    DEVICE_TYPE DeviceType = FILE_DEVICE_DISK;
    ULONGLONG GptAttributes = 0;
    bool GptQueryFails = false;      // as on an MBR disk: IOCTL_VOLUME_GET_GPT_ATTRIBUTES fails
    std::vector<UCHAR> UniqueId;     // the mount manager's unique id, any length
    GUID VolumeGuid{};               // of the volume's \??\Volume{GUID} name
    ULONG WorkerThreads = 2;         // 0: requests are served on the thread that sends them
    std::u16string Name;             // the device name; empty: \Device\HarddiskVolumeN
    VolumeFileSystem FileSystem = VolumeFileSystem::None;  // None: a raw volume
    ULONG ClusterSize = 4096;        // NTFS cluster size: a power of two, 512 B to 64 KiB, at least a sector
    // false: writes from above are not recorded, for benchmarks of the stack alone (not saved with
    // the machine's configuration: a machine opened again keeps the oracle).
    bool KeepChangeOracle = true;

    std::u16string DeviceName() const;
};

// A volume numbered N with a unique id and GUID derived from N.
VolumeConfig DefaultVolumeConfig(ULONG number, ULONGLONG sizeBytes = 64ull << 20);
// The same, formatted with NTFS of this cluster size.
VolumeConfig NtfsVolumeConfig(ULONG number, ULONGLONG sizeBytes = 64ull << 20, ULONG clusterSize = 4096);
// Gives a new volume an identity no other machine's volume shares: a random (version 4) volume
// GUID and a unique id of random bytes behind a fixed prefix.
void DrawVolumeIdentity(VolumeConfig* config);
// A volume GUID in text, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" with or without braces; false
// when the text is not one.
bool ParseVolumeGuid(const std::string& text, GUID* guid);

enum class VolumeRequestKind { Read, Write, DeviceControl };

class Volume {
public:
    Volume(VolumeConfig config, std::string imagePath);
    // A shadow copy's device: reads and writes go to the view (which the volume owns); its
    // changed-block oracle lives in memory only, as the device lives for one boot at most.
    Volume(VolumeConfig config, std::unique_ptr<ShadowView> view);
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    // Sets the dispatch routines of the driver object that owns the volumes' device objects; done
    // once, before any volume of it starts (other volumes' requests read the table meanwhile).
    static void InitializeDriver(PDRIVER_OBJECT volumeDriver);
    // Opens (or creates, sparse, of the configured size) the image, creates the device object for
    // volumeDriver (set up by InitializeDriver) and starts the workers.
    NTSTATUS Start(PDRIVER_OBJECT volumeDriver);
    // Serves what is queued, stops the workers, flushes the image and deletes the device object.
    void Stop();
    // A crash: queued requests are dropped (never completed), the workers stop after the request
    // they are serving; the device object is left to the discarded kernel.
    void Halt();

    PDEVICE_OBJECT Device() const { return device_; }
    const VolumeConfig& Config() const { return config_; }
    const std::string& ImagePath() const { return imagePath_; }

    // Waits until no request is queued or being served.
    void WaitIdle();

    // A point-in-time view of the started volume for a shadow copy, in constant time whatever
    // the volume's size: requests being served finish first and none starts until the snapshot
    // is in place. Its diff area and overlay are new files at the two paths. NULL when they
    // cannot be made.
    std::unique_ptr<ShadowView> Freeze(const std::string& diffPath, const std::string& overlayPath);
    const VolumeSnapshots& Snapshots() const { return snapshots_; }

    // The image as the host sees it (what a completed write left there); for a shadow copy's
    // device, its view (a write goes to its overlay). Below every device: no snapshot copies.
    bool ReadImage(ULONGLONG offset, void* buffer, size_t length) const;
    bool WriteImage(ULONGLONG offset, const void* buffer, size_t length) const;
    // Appends which stretches of [offset, offset + length) may read non-zero and which are holes
    // that read as zeros: for a volume, the image's holes; for a shadow copy's device, through
    // its view's layers. Below every device, as ReadImage. False for a range past the end or a
    // host error.
    bool Allocation(ULONGLONG offset, ULONGLONG length, AllocationRuns* runs) const;

    // Fault injection, counted per kind from this call (1 = the next request of that kind).
    void FailNth(VolumeRequestKind kind, uint64_t n, NTSTATUS status);
    void FailFromNth(VolumeRequestKind kind, uint64_t n, NTSTATUS status);
    // The n-th request succeeds but transfers only `bytes` bytes (reports that many).
    void ShortenNth(VolumeRequestKind kind, uint64_t n, ULONG bytes);
    void ClearFaults();
    uint64_t RequestCount(VolumeRequestKind kind) const;

    // Changed-block oracle: the 512-byte units that writes from above the filters completed since
    // the last MarkChanges() touched. Writes sent to the volume itself (below every filter, as a
    // driver's raw writes) are not part of it. Kept beside the image, so it spans boots and
    // processes; its memory is bounded by the volume's size, however many writes it sees.
    void RecordUpperWrite(ULONGLONG offset, ULONGLONG length);
    void MarkChanges();
    // The blocks of blockSize bytes that the recorded ranges touch.
    std::set<ULONGLONG> ChangedBlocks(ULONG blockSize) const;

    // Link names the mount manager announced (IOCTL_MOUNTDEV_LINK_CREATED), oldest first.
    std::vector<std::u16string> LinkNames() const;

private:
    struct Fault {
        NTSTATUS Status = STATUS_SUCCESS;  // a failure, or success with Bytes transferred
        bool Shorten = false;
        ULONG Bytes = 0;
    };
    struct KindFaults {
        uint64_t Count = 0;
        uint64_t FailFrom = UINT64_MAX;
        NTSTATUS FailFromStatus = STATUS_SUCCESS;
        std::map<uint64_t, Fault> Planned;
    };

    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS DispatchIrp(PIRP irp);
    void WorkerLoop();
    void Serve(PIRP irp);
    // Serves a request counted in serving_ and uncounts it.
    void ServeAndCount(PIRP irp);
    // The fault planned for the next request of KIND (counts it).
    Fault NextFault(VolumeRequestKind kind);
    NTSTATUS Transfer(PIRP irp, bool write, const Fault& fault);
    NTSTATUS DeviceControl(PIRP irp, const Fault& fault);
    NTSTATUS CopyData(const DISK_COPY_DATA_PARAMETERS& parameters);
    bool InRange(LONGLONG offset, ULONGLONG length) const;
    // The volume's storage: the image (its snapshots' copies made first), or a shadow copy's view.
    bool ReadStore(uint64_t offset, void* buffer, size_t length) const;
    bool WriteStore(uint64_t offset, const void* buffer, size_t length);

    const VolumeConfig config_;
    const std::string imagePath_;  // empty for a shadow copy's device
    HostFile image_;
    VolumeSnapshots snapshots_{image_, config_.SizeBytes};
    const std::unique_ptr<ShadowView> view_;  // a shadow copy's device: its storage
    PDEVICE_OBJECT device_ = nullptr;

    std::mutex queueMutex_;
    std::condition_variable work_;     // a request was queued, the workers must stop, or a pause ended
    std::condition_variable idle_;     // a request was served
    std::condition_variable resumed_;  // a pause ended (requests served on the sending thread)
    std::deque<PIRP> queue_;  // guarded by queueMutex_
    size_t serving_ = 0;      // guarded by queueMutex_
    bool paused_ = false;     // guarded by queueMutex_: Freeze holds requests back
    bool stopping_ = false;   // guarded by queueMutex_
    bool halted_ = false;     // guarded by queueMutex_
    std::vector<std::thread> workers_;

    mutable std::mutex faultMutex_;
    KindFaults faults_[3];                   // guarded by faultMutex_
    std::vector<std::u16string> linkNames_;  // guarded by faultMutex_

    // Every write from above is noted, so the oracle's lock is a flag spun on (held only to mark
    // or copy the units) rather than a mutex: the note costs one exchange and a few ORs.
    class ChangesLock {
    public:
        void lock();
        void unlock() { held_.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> held_{false};
    };

    // One bit per 512-byte unit, in regions of 4096 units (2 MiB of the volume) allocated when
    // first written.
    static constexpr ULONGLONG kChangeUnit = 512;
    static constexpr ULONGLONG kRegionUnits = 4096;
    using ChangeRegion = std::array<uint64_t, kRegionUnits / 64>;

    void LoadChanges();
    void SaveChanges();
    void MarkRange(ULONGLONG offset, ULONGLONG length);  // caller holds changesLock_
    // The marked units as byte ranges {offset, length}, adjacent units joined, in volume order.
    std::vector<std::pair<ULONGLONG, ULONGLONG>> CopyChanges() const;
    mutable ChangesLock changesLock_;
    std::vector<std::unique_ptr<ChangeRegion>> changeRegions_;  // guarded by changesLock_
    bool changesDirty_ = false;                                 // guarded by changesLock_
};
