// Volumes: the image file, the dispatch of IRPs (transfers and device controls queued to the
// workers, the rest completed at once), the workers, and fault injection.
#include "machine/volume.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <random>
#include <sstream>

#include "platform/host.h"
#include "platform/spin_lock.h"

namespace {

// Bounds the memory CopyData takes: a copy of any length goes through one buffer of at most 1 MiB.
constexpr ULONG kCopyChunk = 1u << 20;

// The request belongs to its sender again once IoCompleteRequest runs, so status and byte count
// are stored first and callers must not touch the IRP afterwards.
void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The GUID whose text form shows these 16 bytes in order.
GUID GuidFromText(const UCHAR bytes[16]) {
    GUID guid;
    // Text shows the first three fields most significant digit first, while a little-endian
    // machine stores them the other way round. Bytes 12 34 56 78 must therefore become Data1 =
    // 0x12345678, which a plain copy of all 16 bytes would not give; only Data4 is kept as bytes.
    guid.Data1 = (ULONG)bytes[0] << 24 | (ULONG)bytes[1] << 16 | (ULONG)bytes[2] << 8 | bytes[3];
    guid.Data2 = (USHORT)(bytes[4] << 8 | bytes[5]);
    guid.Data3 = (USHORT)(bytes[6] << 8 | bytes[7]);
    memcpy(guid.Data4, bytes + 8, 8);
    return guid;
}

}  // namespace

std::u16string VolumeConfig::DeviceName() const {
    if (!Name.empty()) return Name;
    std::string number = std::to_string(Number);
    // Widening char by char is enough, as to_string yields only ASCII digits.
    return u"\\Device\\HarddiskVolume" + std::u16string(number.begin(), number.end());
}

VolumeConfig DefaultVolumeConfig(ULONG number, ULONGLONG sizeBytes) {
    VolumeConfig config;
    config.Number = number;
    config.SizeBytes = sizeBytes;
    const char* prefix = "DRUVELVOL";
    config.UniqueId.assign(prefix, prefix + strlen(prefix));
    // The number goes in most significant byte first, so 258 adds 00 00 01 02. All 32 bits take
    // part, and different numbers give different ids.
    for (int shift = 24; shift >= 0; shift -= 8) config.UniqueId.push_back((UCHAR)(number >> shift));
    // Data1 carries the whole number and the last byte only its low 8 bits, so it is Data1 that
    // keeps volumes 1 and 257 apart.
    config.VolumeGuid = {0x5A17E000u + number, 0x1D2B, 0x4C3D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, (UCHAR)number}};
    return config;
}

// Draws 32 random bytes: the first 16 become the GUID, the last 16 the tail of the unique id, so
// neither can be derived from the other. Number, size and the other settings stay as they are.
void DrawVolumeIdentity(VolumeConfig* config) {
    std::random_device entropy;
    UCHAR bytes[32];
    for (size_t i = 0; i < sizeof(bytes); i += 4) {
        const uint32_t word = entropy();
        memcpy(bytes + i, &word, 4);
    }
    // Byte 6 of the text form ends up as the high byte of Data3, where the version digit stands.
    // The bits must be set before GuidFromText reorders the fields.
    bytes[6] = (UCHAR)((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = (UCHAR)((bytes[8] & 0x3F) | 0x80);  // variant 1
    config->VolumeGuid = GuidFromText(bytes);
    const char* prefix = "DRUVELID";
    config->UniqueId.assign(prefix, prefix + strlen(prefix));
    config->UniqueId.insert(config->UniqueId.end(), bytes + 16, bytes + 32);
}

bool ParseVolumeGuid(const std::string& text, GUID* guid) {
    std::string digits = text;
    // 38 characters are the 36 of the bare form plus two braces. A single brace leaves the length
    // wrong and is refused by the next check.
    if (digits.size() == 38 && digits.front() == '{' && digits.back() == '}') digits = digits.substr(1, 36);
    if (digits.size() != 36) return false;
    UCHAR bytes[16];
    size_t byte = 0;
    for (size_t i = 0; i < digits.size();) {
        // The dashes stand at fixed places and the groups between them have 8, 4, 4, 4 and 12
        // digits, all even. A pair of digits therefore never straddles a dash, i + 1 stays inside
        // the text, and exactly 16 bytes are filled.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (digits[i++] != '-') return false;
            continue;
        }
        // Checked before stoul, which would accept a blank or a sign in front of a digit and throw
        // on text with no digits. The cast matters because isxdigit is undefined for negative char
        // values.
        if (!isxdigit((unsigned char)digits[i]) || !isxdigit((unsigned char)digits[i + 1])) return false;
        bytes[byte++] = (UCHAR)std::stoul(digits.substr(i, 2), nullptr, 16);
        i += 2;
    }
    *guid = GuidFromText(bytes);
    // The caller's GUID is written only here, so a refused text leaves it unchanged.
    return true;
}

VolumeConfig NtfsVolumeConfig(ULONG number, ULONGLONG sizeBytes, ULONG clusterSize) {
    VolumeConfig config = DefaultVolumeConfig(number, sizeBytes);
    config.FileSystem = VolumeFileSystem::Ntfs;
    config.ClusterSize = clusterSize;
    return config;
}

// Only the change record is read here; the image itself is neither opened nor created until Start.
Volume::Volume(VolumeConfig config, std::string imagePath) : config_(std::move(config)), imagePath_(std::move(imagePath)) {
    LoadChanges();
}

// With no image path the change record is neither loaded nor saved, and Start opens no image.
Volume::Volume(VolumeConfig config, std::unique_ptr<ShadowView> view) : config_(std::move(config)), view_(std::move(view)) {}

Volume::~Volume() {
    // Stop and Halt both clear device_, so a volume already stopped, crashed or never started is
    // not stopped again here.
    if (device_) Stop();
}

void Volume::InitializeDriver(PDRIVER_OBJECT volumeDriver) {
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL,
                        IRP_MJ_FLUSH_BUFFERS, IRP_MJ_SHUTDOWN, IRP_MJ_PNP, IRP_MJ_POWER}) {
        volumeDriver->MajorFunction[major] = Dispatch;
    }
}

static std::string ChangesPath(const std::string& imagePath) { return imagePath + ".changes"; }

void Volume::ChangesLock::lock() {
    // The exchange takes the flag when it was clear, and its acquire order pairs with the release
    // in unlock, so the new holder sees the last one's marks. While it is taken, waiters only read
    // it, which spares the holder's cache line, and yield the processor. The lock is not
    // recursive: taking it twice on one thread spins forever.
    while (held_.exchange(true, std::memory_order_acquire)) {
        while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
}

void Volume::LoadChanges() {
    std::string text;
    if (imagePath_.empty()) return;
    if (!HostReadFile(ChangesPath(imagePath_), &text)) return;
    std::istringstream lines(text);
    ULONGLONG offset = 0, length = 0;
    std::lock_guard<ChangesLock> guard(changesLock_);
    while (lines >> offset >> length) MarkRange(offset, length);
}

void Volume::MarkRange(ULONGLONG offset, ULONGLONG length) {
    // Completed writes lie within the volume; a range read back from a damaged file may not.
    if (length == 0 || offset >= config_.SizeBytes) return;
    // Cut by subtraction, because offset + length could overflow for a range read from the file.
    length = std::min(length, config_.SizeBytes - offset);
    // One past the last unit touched, so a partly covered unit counts as changed. Offset 32256
    // with length 1024 gives units 63 and 64, and end = 65.
    const ULONGLONG end = (offset + length - 1) / kChangeUnit + 1;
    // A word of bits at a time: a 4 KiB write sets 8 bits of one word.
    for (ULONGLONG unit = offset / kChangeUnit; unit < end;) {
        const size_t region = (size_t)(unit / kRegionUnits);
        // The table grows only as far as the highest region written; regions skipped over stay
        // null and cost one pointer each.
        if (region >= changeRegions_.size()) changeRegions_.resize(region + 1);
        if (!changeRegions_[region]) changeRegions_[region] = std::make_unique<ChangeRegion>();
        const ULONGLONG bit = unit % kRegionUnits;
        // Stops at the end of the 64-bit word or of the range, whichever is nearer. For units 63
        // and 64 the first pass sets bit 63 of word 0 and the second bit 0 of word 1. As a region
        // is a whole number of words, no pass crosses regions either.
        const ULONGLONG count = std::min(64 - bit % 64, end - unit);
        // A full word is a case of its own because shifting a 64-bit value by 64 is undefined.
        const uint64_t bits = count == 64 ? ~0ull : ((1ull << count) - 1);
        (*changeRegions_[region])[bit / 64] |= bits << (bit % 64);
        unit += count;
    }
}

std::vector<std::pair<ULONGLONG, ULONGLONG>> Volume::CopyChanges() const {
    std::vector<std::pair<ULONGLONG, ULONGLONG>> runs;
    std::lock_guard<ChangesLock> guard(changesLock_);
    for (size_t region = 0; region < changeRegions_.size(); ++region) {
        if (!changeRegions_[region]) continue;
        const ChangeRegion& bits = *changeRegions_[region];
        for (size_t word = 0; word < bits.size(); ++word) {
            // Each pass takes the lowest set bit and then clears it, so the work follows the
            // number of marked units and the units come out in ascending order. The joining below
            // relies on that order.
            for (uint64_t rest = bits[word]; rest != 0; rest &= rest - 1) {
                const ULONGLONG unit = region * kRegionUnits + word * 64 + (ULONGLONG)std::countr_zero(rest);
                const ULONGLONG offset = unit * kChangeUnit;
                // Compares with the end of the last run, so runs join across word and region
                // borders too. Units 63 and 64 become one run {32256, 1024}.
                if (!runs.empty() && runs.back().first + runs.back().second == offset) {
                    runs.back().second += kChangeUnit;
                } else {
                    runs.push_back({offset, kChangeUnit});
                }
            }
        }
    }
    return runs;
}

void Volume::SaveChanges() {
    if (imagePath_.empty()) return;
    {
        std::lock_guard<ChangesLock> guard(changesLock_);
        if (!changesDirty_) return;
        // Cleared before the copy is taken. Cleared afterwards, it would wipe out the mark of a
        // write that came in after the copy, and that write would never be saved.
        changesDirty_ = false;
    }
    // A write from here on is in the copy or marks the oracle dirty again.
    std::string text;
    // CopyChanges takes the lock itself, so it must be called with the lock released.
    for (auto [offset, length] : CopyChanges()) text += std::to_string(offset) + " " + std::to_string(length) + "\n";
    if (HostWriteFileAtomically(ChangesPath(imagePath_), text)) return;
    std::lock_guard<ChangesLock> guard(changesLock_);
    // The save failed, so the record counts as unsaved and the next SaveChanges tries again.
    changesDirty_ = true;
}

void Volume::RecordUpperWrite(ULONGLONG offset, ULONGLONG length) {
    if (length == 0) return;
    std::lock_guard<ChangesLock> guard(changesLock_);
    MarkRange(offset, length);
    changesDirty_ = true;
}

void Volume::MarkChanges() {
    std::lock_guard<ChangesLock> guard(changesLock_);
    // Starts a new, empty record. It is marked dirty so that the next save replaces the old ranges
    // on disk, which would otherwise come back when the volume is next constructed.
    changeRegions_.clear();
    changesDirty_ = true;
}

std::set<ULONGLONG> Volume::ChangedBlocks(ULONG blockSize) const {
    std::set<ULONGLONG> blocks;
    for (auto [offset, length] : CopyChanges()) {
        // Both ends are rounded down to a block and the last byte is inclusive. The run {3584,
        // 1024} with 4096-byte blocks ends at byte 4607 and gives blocks 0 and 1. The set absorbs
        // a block that two runs share. blockSize must not be zero.
        for (ULONGLONG block = offset / blockSize; block <= (offset + length - 1) / blockSize; ++block) blocks.insert(block);
    }
    return blocks;
}

NTSTATUS Volume::Start(PDRIVER_OBJECT volumeDriver) {
    if (!view_) {
        bool existed = HostFileExists(imagePath_);
        if (!image_.Open(imagePath_, true)) return STATUS_IO_DEVICE_ERROR;
        // Only a new image gets its size here; an existing one keeps its length and contents.
        if (!existed && !image_.Resize(config_.SizeBytes)) return STATUS_DISK_FULL;
    }
    std::u16string name = config_.DeviceName();
    // The lengths are in bytes, and the string points into name, which has to outlive the
    // IoCreateDevice call.
    UNICODE_STRING deviceName = {(USHORT)(name.size() * sizeof(WCHAR)), (USHORT)(name.size() * sizeof(WCHAR)), name.data()};
    // The device extension holds nothing but a pointer back to this object, through which Dispatch
    // finds the volume. It is filled in before DO_DEVICE_INITIALIZING is cleared and the device
    // can be opened.
    NTSTATUS status = IoCreateDevice(volumeDriver, sizeof(Volume*), &deviceName, config_.DeviceType, 0, FALSE, &device_);
    if (!NT_SUCCESS(status)) return status;
    *static_cast<Volume**>(device_->DeviceExtension) = this;
    device_->SectorSize = (USHORT)config_.SectorSize;
    device_->Flags |= DO_DIRECT_IO;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        // Reset before the workers start: with stopping_ left over from an earlier Stop they would
        // find the queue empty and exit at once.
        stopping_ = false;
        halted_ = false;
        paused_ = false;
    }
    for (ULONG i = 0; i < config_.WorkerThreads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
    return STATUS_SUCCESS;
}

// Workers leave only when they find the queue empty, so joining them also finishes the queued
// requests. The image is flushed and closed only after that, as they still use it.
void Volume::Stop() {
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    image_.Flush();
    image_.Close();
    SaveChanges();
    if (device_) IoDeleteDevice(device_);
    device_ = nullptr;
}

void Volume::Halt() {
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        stopping_ = true;
        halted_ = true;
        // Emptied under the same lock that sets halted_, so DispatchIrp can queue nothing more and
        // the workers find no work left.
        queue_.clear();
    }
    work_.notify_all();
    idle_.notify_all();
    // Wakes senders held back by a pause as well; they see halted_ and return without serving.
    resumed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    image_.Close();
    // The image keeps the writes that reached it before the crash, so the record of them is saved
    // too. Unlike Stop, nothing is flushed.
    SaveChanges();
    device_ = nullptr;
}

void Volume::WaitIdle() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    // A request leaves serving_ only after its completion routines have returned, so those must
    // not call this: they would wait for themselves.
    idle_.wait(lock, [this] { return queue_.empty() && serving_ == 0; });
}

std::unique_ptr<ShadowView> Volume::Freeze(const std::string& diffPath, const std::string& overlayPath) {
    if (view_ || !image_.IsOpen()) return nullptr;
    // The files are made before the pause, so requests are held back only while those being served
    // finish and the snapshot is added.
    std::unique_ptr<VolumeSnapshots::Snapshot> prepared = VolumeSnapshots::Prepare(diffPath);
    if (!prepared) return nullptr;
    VolumeSnapshots::Snapshot* snapshot;
    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        // No request starts while paused; the ones being served finish.
        paused_ = true;
        // The wait releases queueMutex_, which the requests being served need in order to finish.
        // Queued requests stay queued and run after the snapshot, so their writes are not part of
        // it.
        idle_.wait(lock, [this] { return serving_ == 0; });
        snapshot = snapshots_.Add(std::move(prepared));
        paused_ = false;
    }
    work_.notify_all();
    // Two kinds of waiter hang on the pause: workers on work_, and senders of a volume without
    // workers on resumed_. Both have to be woken.
    resumed_.notify_all();
    auto view = std::make_unique<ShadowView>(snapshots_, snapshot, overlayPath);
    return view->Ok() ? std::move(view) : nullptr;
}

bool Volume::ReadStore(uint64_t offset, void* buffer, size_t length) const {
    return view_ ? view_->Read(offset, buffer, length) : image_.ReadAt(offset, buffer, length);
}

bool Volume::WriteStore(uint64_t offset, const void* buffer, size_t length) {
    if (view_) return view_->Write(offset, buffer, length);
    // The old contents must be kept before the image is overwritten; the other way round, a
    // snapshot would be given the new data.
    if (snapshots_.Any()) snapshots_.PreserveBeforeWrite(offset, length);
    return image_.WriteAt(offset, buffer, length);
}

bool Volume::ReadImage(ULONGLONG offset, void* buffer, size_t length) const {
    if (view_) return view_->Read(offset, buffer, length);
    // Opens the image by path for this one call, so it works on a volume that is not started as
    // well.
    HostFile file;
    return file.Open(imagePath_, false) && file.ReadAt(offset, buffer, length);
}

bool Volume::Allocation(ULONGLONG offset, ULONGLONG length, AllocationRuns* runs) const {
    // Written as a subtraction so that a huge length cannot wrap around and pass.
    if (offset > config_.SizeBytes || length > config_.SizeBytes - offset) return false;
    if (view_) return view_->Allocation(offset, length, runs);
    HostFile file;
    return file.Open(imagePath_, false) && AddFileAllocation(file, offset, length, runs);
}

bool Volume::WriteImage(ULONGLONG offset, const void* buffer, size_t length) const {
    if (view_) return view_->Write(offset, buffer, length);
    HostFile file;
    return file.Open(imagePath_, false) && file.WriteAt(offset, buffer, length);
}

// --- Fault injection ---------------------------------------------------------------------------------

void Volume::FailNth(VolumeRequestKind kind, uint64_t n, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(faultMutex_);
    KindFaults& faults = faults_[(int)kind];
    // Planned under an absolute request number: after 5 requests, n = 1 stands for request 6. n =
    // 0 names a request already counted and never fires. A second plan for the same number
    // replaces the first.
    faults.Planned[faults.Count + n] = Fault{status, false, 0};
}

void Volume::FailFromNth(VolumeRequestKind kind, uint64_t n, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(faultMutex_);
    KindFaults& faults = faults_[(int)kind];
    faults.FailFrom = faults.Count + n;
    faults.FailFromStatus = status;
}

void Volume::ShortenNth(VolumeRequestKind kind, uint64_t n, ULONG bytes) {
    std::lock_guard<std::mutex> guard(faultMutex_);
    KindFaults& faults = faults_[(int)kind];
    faults.Planned[faults.Count + n] = Fault{STATUS_SUCCESS, true, bytes};
}

void Volume::ClearFaults() {
    std::lock_guard<std::mutex> guard(faultMutex_);
    for (KindFaults& faults : faults_) {
        // No request number reaches this in practice, so it means no lasting failure. Count is
        // kept, as RequestCount reports it.
        faults.FailFrom = UINT64_MAX;
        faults.Planned.clear();
    }
}

uint64_t Volume::RequestCount(VolumeRequestKind kind) const {
    std::lock_guard<std::mutex> guard(faultMutex_);
    return faults_[(int)kind].Count;
}

std::vector<std::u16string> Volume::LinkNames() const {
    std::lock_guard<std::mutex> guard(faultMutex_);
    return linkNames_;
}

Volume::Fault Volume::NextFault(VolumeRequestKind kind) {
    std::lock_guard<std::mutex> guard(faultMutex_);
    KindFaults& faults = faults_[(int)kind];
    // Counted before the request is looked at, so requests later refused for bad parameters count
    // too.
    uint64_t ordinal = ++faults.Count;
    auto planned = faults.Planned.find(ordinal);
    // A single planned fault goes before the lasting failure and is used up. With FailFromNth(1)
    // and ShortenNth(3), requests 1 and 2 fail, 3 is shortened, and 4 onwards fail again.
    if (planned != faults.Planned.end()) {
        Fault fault = planned->second;
        faults.Planned.erase(planned);
        return fault;
    }
    if (ordinal >= faults.FailFrom) return Fault{faults.FailFromStatus, false, 0};
    return Fault{};
}

// --- Dispatch ------------------------------------------------------------------------------------------

NTSTATUS Volume::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    return (*static_cast<Volume**>(device->DeviceExtension))->DispatchIrp(irp);
}

NTSTATUS Volume::DispatchIrp(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
        case IRP_MJ_DEVICE_CONTROL: {
            // Marked before the request is queued, since a worker may complete it before this call
            // returns. STATUS_PENDING is then the only right answer, even when the request has
            // been served on this thread.
            IoMarkIrpPending(irp);
            std::unique_lock<std::mutex> lock(queueMutex_);
            // A halted volume drops what reaches it: nothing completes after a crash.
            if (halted_) return STATUS_PENDING;
            if (config_.WorkerThreads) {
                queue_.push_back(irp);
                lock.unlock();
                work_.notify_one();
                return STATUS_PENDING;
            }
            resumed_.wait(lock, [this] { return !paused_ || halted_; });
            if (halted_) return STATUS_PENDING;
            // Counted under the same lock that saw no pause, so Freeze either waits for this
            // request or holds it back.
            ++serving_;
            lock.unlock();
            ServeAndCount(irp);
            return STATUS_PENDING;
        }
        case IRP_MJ_FLUSH_BUFFERS:
        case IRP_MJ_SHUTDOWN:
            // A shadow copy's storage lives for the boot: there is nothing to make durable.
            Complete(irp, view_ || image_.Flush() ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR, 0);
            return STATUS_SUCCESS;
        case IRP_MJ_PNP: {
            // The volume starts, answers state queries and stays through removal of its stack.
            UCHAR minor = stack->MinorFunction;
            bool handled = minor == IRP_MN_START_DEVICE || minor == IRP_MN_REMOVE_DEVICE ||
                           minor == IRP_MN_QUERY_PNP_DEVICE_STATE || minor == IRP_MN_SURPRISE_REMOVAL;
            // A request not handled here keeps the status it came with, as a driver must leave it
            // when it does not know the minor code.
            NTSTATUS status = handled ? STATUS_SUCCESS : irp->IoStatus.Status;
            Complete(irp, status, irp->IoStatus.Information);
            return status;
        }
        default:
            Complete(irp, STATUS_SUCCESS, 0);
            return STATUS_SUCCESS;
    }
}

void Volume::WorkerLoop() {
    for (;;) {
        PIRP irp;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            // A pause holds the workers even when requests are queued, but stopping_ overrides it
            // so that they can be joined.
            work_.wait(lock, [this] { return (!queue_.empty() && !paused_) || stopping_; });
            if (queue_.empty()) return;
            irp = queue_.front();
            queue_.pop_front();
            ++serving_;
        }
        ServeAndCount(irp);
    }
}

void Volume::ServeAndCount(PIRP irp) {
    // serving_ was raised by whoever took the request. The IRP may be gone once Serve returns, so
    // only the count is touched afterwards.
    Serve(irp);
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        --serving_;
    }
    idle_.notify_all();
}

void Volume::Serve(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    VolumeRequestKind kind = stack->MajorFunction == IRP_MJ_READ    ? VolumeRequestKind::Read
                             : stack->MajorFunction == IRP_MJ_WRITE ? VolumeRequestKind::Write
                                                                    : VolumeRequestKind::DeviceControl;
    Fault fault = NextFault(kind);
    irp->IoStatus.Information = 0;
    // An injected failure is chosen first, so such a request never touches the storage. A
    // shortened one carries a success status and goes on to the normal path, which applies the
    // cut.
    NTSTATUS status = !NT_SUCCESS(fault.Status)                ? fault.Status
                      : kind == VolumeRequestKind::DeviceControl ? DeviceControl(irp, fault)
                                                                 : Transfer(irp, kind == VolumeRequestKind::Write, fault);
    {
        // Checked after the work, so a write caught by the crash may be in the image although its
        // sender never hears of it. The lock is released before completion, whose routines may
        // send new requests to this volume.
        std::lock_guard<std::mutex> guard(queueMutex_);
        if (halted_) return;  // crashed while serving: the request never completes
    }
    // Completion runs at DISPATCH_LEVEL, as a storage driver's DPC would.
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    Complete(irp, status, irp->IoStatus.Information);
    KeLowerIrql(oldIrql);
}

bool Volume::InRange(LONGLONG offset, ULONGLONG length) const {
    return offset >= 0 && (ULONGLONG)offset % config_.SectorSize == 0 && length % config_.SectorSize == 0 &&
           (ULONGLONG)offset <= config_.SizeBytes && length <= config_.SizeBytes - (ULONGLONG)offset;
}

NTSTATUS Volume::Transfer(PIRP irp, bool write, const Fault& fault) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    LONGLONG offset = write ? stack->Parameters.Write.ByteOffset.QuadPart : stack->Parameters.Read.ByteOffset.QuadPart;
    ULONG length = write ? stack->Parameters.Write.Length : stack->Parameters.Read.Length;
    if (!InRange(offset, length) || (length && !irp->UserBuffer)) return STATUS_INVALID_PARAMETER;
    // Cut after the checks, so the request is judged by the length asked for, and the shortened
    // length need not be a multiple of the sector size.
    if (fault.Shorten) length = std::min(length, fault.Bytes);
    bool done = write ? WriteStore((uint64_t)offset, irp->UserBuffer, length)
                      : ReadStore((uint64_t)offset, irp->UserBuffer, length);
    if (!done) return STATUS_IO_DEVICE_ERROR;
    irp->IoStatus.Information = length;
    return STATUS_SUCCESS;
}

NTSTATUS Volume::CopyData(const DISK_COPY_DATA_PARAMETERS& parameters) {
    LONGLONG source = parameters.SourceOffset.QuadPart;
    LONGLONG destination = parameters.DestinationOffset.QuadPart;
    LONGLONG length = parameters.CopyLength.QuadPart;
    if (length < 0 || !InRange(source, (ULONGLONG)length) || !InRange(destination, (ULONGLONG)length)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Chunk by chunk, backwards when the destination overlaps the source from above.
    std::vector<UCHAR> chunk(std::min<ULONGLONG>((ULONGLONG)length, kCopyChunk));
    // With source 0, destination 512 KiB and length 2.5 MiB, a forward copy would overwrite source
    // data from 1 MiB on before reading it. Backwards the chunks start at 1.5 MiB, 0.5 MiB and 0.
    // Overlap within a chunk does no harm, as it is read whole before it is written.
    bool backwards = destination > source && destination < source + length;
    for (LONGLONG done = 0; done < length;) {
        LONGLONG size = std::min<LONGLONG>(length - done, kCopyChunk);
        LONGLONG at = backwards ? length - done - size : done;
        if (!ReadStore((uint64_t)(source + at), chunk.data(), (size_t)size) ||
            !WriteStore((uint64_t)(destination + at), chunk.data(), (size_t)size)) {
            // Chunks copied before the error stay in the destination.
            return STATUS_IO_DEVICE_ERROR;
        }
        done += size;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Volume::DeviceControl(PIRP irp, const Fault& fault) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // Input and output share this one buffer, so any input has to be read before output is stored
    // over it.
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG_PTR information = 0;
    NTSTATUS status;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_DISK_GET_LENGTH_INFO:
            if (outputLength < sizeof(GET_LENGTH_INFORMATION)) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            reinterpret_cast<PGET_LENGTH_INFORMATION>(buffer)->Length.QuadPart = (LONGLONG)config_.SizeBytes;
            information = sizeof(GET_LENGTH_INFORMATION);
            status = STATUS_SUCCESS;
            break;
        case IOCTL_VOLUME_GET_GPT_ATTRIBUTES:
            if (config_.GptQueryFails) {
                status = STATUS_INVALID_DEVICE_REQUEST;
            } else if (outputLength < sizeof(VOLUME_GET_GPT_ATTRIBUTES_INFORMATION)) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                reinterpret_cast<PVOLUME_GET_GPT_ATTRIBUTES_INFORMATION>(buffer)->GptAttributes = config_.GptAttributes;
                information = sizeof(VOLUME_GET_GPT_ATTRIBUTES_INFORMATION);
                status = STATUS_SUCCESS;
            }
            break;
        case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID: {
            // Too short for the id: its length in the first two bytes and STATUS_BUFFER_OVERFLOW.
            ULONG needed = (ULONG)(FIELD_OFFSET(MOUNTDEV_UNIQUE_ID, UniqueId) + config_.UniqueId.size());
            if (outputLength < sizeof(MOUNTDEV_UNIQUE_ID)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            auto* id = reinterpret_cast<PMOUNTDEV_UNIQUE_ID>(buffer);
            id->UniqueIdLength = (USHORT)config_.UniqueId.size();
            if (outputLength < needed) {
                information = sizeof(MOUNTDEV_UNIQUE_ID);
                status = STATUS_BUFFER_OVERFLOW;
                break;
            }
            memcpy(id->UniqueId, config_.UniqueId.data(), config_.UniqueId.size());
            information = needed;
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME: {
            std::u16string name = config_.DeviceName();
            ULONG nameBytes = (ULONG)(name.size() * sizeof(WCHAR));
            // The length counts bytes, not characters, and no terminator is added:
            // "\Device\HarddiskVolume1" has 23 characters, so 46 bytes, and 48 are needed.
            ULONG needed = (ULONG)FIELD_OFFSET(MOUNTDEV_NAME, Name) + nameBytes;
            if (outputLength < sizeof(MOUNTDEV_NAME)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            auto* mountName = reinterpret_cast<PMOUNTDEV_NAME>(buffer);
            mountName->NameLength = (USHORT)nameBytes;
            if (outputLength < needed) {
                information = sizeof(MOUNTDEV_NAME);
                status = STATUS_BUFFER_OVERFLOW;
                break;
            }
            memcpy(mountName->Name, name.data(), nameBytes);
            information = needed;
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_MOUNTDEV_LINK_CREATED:
        case IOCTL_MOUNTDEV_LINK_DELETED: {
            auto* link = reinterpret_cast<PMOUNTDEV_NAME>(buffer);
            // The first test must come first, as the second reads NameLength out of the input. A
            // 46-byte name needs 48 bytes of input.
            if (inputLength < sizeof(USHORT) || FIELD_OFFSET(MOUNTDEV_NAME, Name) + (ULONG)link->NameLength > inputLength) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            // Only a created link is noted; a deleted one is checked and accepted, and LinkNames
            // keeps the name.
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_MOUNTDEV_LINK_CREATED) {
                std::lock_guard<std::mutex> guard(faultMutex_);
                linkNames_.emplace_back(link->Name, link->NameLength / sizeof(WCHAR));
            }
            status = STATUS_SUCCESS;
            break;
        }
        case IOCTL_DISK_COPY_DATA:
            if (inputLength < sizeof(DISK_COPY_DATA_PARAMETERS)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            status = CopyData(*reinterpret_cast<PDISK_COPY_DATA_PARAMETERS>(buffer));
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    // The buffer is already filled; a shortened device control only reports fewer bytes, and its
    // status stays the same.
    if (fault.Shorten) information = std::min<ULONG_PTR>(information, fault.Bytes);
    irp->IoStatus.Information = information;
    return status;
}
