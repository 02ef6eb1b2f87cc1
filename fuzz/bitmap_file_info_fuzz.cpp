// The bitmap_file_info registry blob, as the boot restore loads it in multiple-reboot mode, and the
// transfers through the extents it describes.
// Input: one flags byte, then the blob's bytes (stored as the value's data).
//   bit 0: store the blob's correct checksum behind its extents block, so inputs get past it;
//   bit 1: set FileExtentsSize to what the blob really holds;
//   bits 4-7: the length of the transfers, in steps of 96 KiB (15: the whole file).
// Checks: the loader's result is the one the blob's fields call for (too short, size beyond the
// data, wrong checksum, an ExtentCount the block cannot hold or NextVcn not increasing: refused,
// extents outside the geometry the blob declares or beyond the real volume's end: refused, no
// extents kept); a kept extents block is the blob's; a read, a write or the marking of the file's
// clusters through kept extents never succeeds when the extents reach beyond the real volume;
// nothing is leaked.
#include <cstring>

#include "base/pool.h"
#include "base/registry.h"
#include "fuzz/persist_fixture.h"
#include "persist/bitmap_file.h"
#include "persist/cityhash.h"
#include "persist/persisted_metadata.h"
#include "platform/registry.h"

namespace {

const std::u16string kVolumeKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Druvel\\bitmaps\\00FF00FF";
// The fuzz machine's volume whose clusters the blob's extents name (no file system on it).
constexpr size_t kVolume = 0;
constexpr size_t kPartialInformationBytes = 12;

// The result the loader must give for this data on a volume of volumeBytes, by the blob's rules.
NTSTATUS ExpectedLoadStatus(const std::vector<uint8_t>& data, uint64_t volumeBytes) {
    // The loader reads the value into a buffer of the reported size: the data and 12 zero bytes.
    std::vector<uint8_t> buffer(data);
    buffer.resize(data.size() + kPartialInformationBytes, 0);
    if (buffer.size() < BITMAP_FILE_INFO_OVERHEAD + 8) return STATUS_INVALID_BUFFER_SIZE;
    uint64_t extentsBytes;
    memcpy(&extentsBytes, buffer.data() + 32, 8);
    if (extentsBytes > buffer.size() - BITMAP_FILE_INFO_OVERHEAD) return STATUS_INVALID_BUFFER_SIZE;
    uint64_t hash;
    memcpy(&hash, buffer.data() + BITMAP_FILE_INFO_EXTENTS_OFFSET + extentsBytes, 8);
    if (hash != CityHash64(buffer.data(), BITMAP_FILE_INFO_EXTENTS_OFFSET + extentsBytes)) {
        return STATUS_PERSIST_INFO_CHECKSUM;
    }
    const uint8_t* block = buffer.data() + BITMAP_FILE_INFO_EXTENTS_OFFSET;
    if (extentsBytes < 16) return STATUS_INVALID_BUFFER_SIZE;
    uint32_t count;
    memcpy(&count, block, 4);
    if (count > (extentsBytes - 16) / 16) return STATUS_INVALID_BUFFER_SIZE;
    // The geometry: clusters of a non-zero 32-bit size, a file area and cluster count whose bytes
    // are representable; each extent follows the one before and lies within the declared clusters
    // and within the real volume.
    FILE_FS_SIZE_INFORMATION size;
    memcpy(&size, buffer.data() + 8, sizeof(size));
    uint64_t areaOffset;
    memcpy(&areaOffset, buffer.data(), 8);
    const __int128 cluster = (__int128)size.SectorsPerAllocationUnit * size.BytesPerSector;
    const __int128 clusters = size.TotalAllocationUnits.QuadPart;
    const __int128 areaStart = (__int128)areaOffset * size.BytesPerSector;
    bool valid = cluster != 0 && cluster <= UINT32_MAX && clusters >= 0 && areaStart + clusters * cluster <= INT64_MAX;
    int64_t previous;
    memcpy(&previous, block + 8, 8);
    for (uint32_t i = 0; i < count; ++i) {
        int64_t next;
        int64_t lcn;
        memcpy(&next, block + 16 + 16 * (size_t)i, 8);
        memcpy(&lcn, block + 24 + 16 * (size_t)i, 8);
        if (next <= previous) return STATUS_INVALID_BUFFER_SIZE;
        const __int128 end = (__int128)lcn + ((__int128)next - previous);
        valid = valid && lcn >= 0 && end <= clusters && end * cluster + areaStart <= (__int128)volumeBytes;
        previous = next;
    }
    return valid ? STATUS_SUCCESS : STATUS_INVALID_BUFFER_SIZE;
}

// TRUE when the first `length` bytes of the file, as Info's extents lay them out, all lie within
// a volume of volumeBytes (computed without overflow).
bool TransferStaysInVolume(const BITMAP_FILE_INFO& info, uint64_t length, uint64_t volumeBytes) {
    const __int128 cluster = (__int128)info.SizeInfo.SectorsPerAllocationUnit * info.SizeInfo.BytesPerSector;
    const __int128 areaStart = (__int128)info.FileAreaOffset * info.SizeInfo.BytesPerSector;
    __int128 previous = info.FileExtents->StartingVcn.QuadPart;
    __int128 done = 0;
    for (ULONG i = 0; i < info.FileExtents->ExtentCount && done < (__int128)length; ++i) {
        const __int128 next = info.FileExtents->Extents[i].NextVcn.QuadPart;
        const __int128 start = (__int128)info.FileExtents->Extents[i].Lcn.QuadPart * cluster + areaStart;
        __int128 bytes = (next - previous) * cluster;
        if (bytes > (__int128)length - done) bytes = (__int128)length - done;
        if (bytes > 0 && (start < 0 || start + bytes > (__int128)volumeBytes)) return false;
        done += bytes;
        previous = next;
    }
    return true;
}

// Runs the transfers and the marking through the loaded extents.
void UseLoadedExtents(PVOLUME_CONTEXT volume, ULONG length) {
    static std::vector<uint8_t> buffer(BITMAP_FILE_SIZE);
    const uint64_t volumeBytes = fuzz::FuzzMachine::Get().Host().VolumeAt(kVolume).Config().SizeBytes;
    const bool inVolume = TransferStaysInVolume(volume->PersistedFileInfo, length, volumeBytes);
    NTSTATUS read = DruvelReadPersistedFileExtents(volume, &volume->PersistedFileInfo, buffer.data(), length);
    if (read == STATUS_SUCCESS && !inVolume) fuzz::Fail("a read through extents beyond the volume succeeded");
    // With no live group in multiple-reboot mode the write goes through the persisted extents.
    NTSTATUS written = DruvelWriteBitmapFileExtents(volume, buffer.data(), length);
    if (written == STATUS_SUCCESS && !inVolume) fuzz::Fail("a write through extents beyond the volume succeeded");

    PCHANGE_BITMAP bitmap = NULL;
    if (ChangeBitmapCreate(&bitmap, 4096, volumeBytes) != STATUS_SUCCESS) fuzz::Fail("no bitmap");
    NTSTATUS marked = MarkBitmapFileClusters(&volume->PersistedFileInfo, bitmap);
    if (marked != STATUS_SUCCESS && marked != STATUS_INVALID_PARAMETER && marked != TRACK_STATUS_NO_MEMORY) {
        fuzz::Fail("marking the file's clusters gave an unexpected status");
    }
    (void)ChangeBitmapFree(&bitmap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzMachine& machine = fuzz::FuzzMachine::Get();
    // The hive is saved on Flush only, not on every change: the file is not what is fuzzed.
    machine.Host().Hive().SetFlushPolicy(RegistryFlushPolicy::Lazy);
    PVOLUME_CONTEXT volume = fuzz::VolumeContextOf(kVolume);
    if (!g_DriverContext->PersistAcrossMultipleReboots || volume->FileExtents != NULL) {
        fuzz::Fail("the volume is not set up for the persisted extents");
    }
    fuzz::InputReader reader(data, size);
    const uint8_t flags = reader.Byte();
    std::vector<uint8_t> blob = reader.Bytes(size);
    if ((flags & 2) && blob.size() >= BITMAP_FILE_INFO_OVERHEAD) {
        const uint64_t extentsBytes = blob.size() - BITMAP_FILE_INFO_OVERHEAD;
        memcpy(blob.data() + 32, &extentsBytes, 8);
    }
    if ((flags & 1) && blob.size() >= BITMAP_FILE_INFO_EXTENTS_OFFSET) {
        uint64_t extentsBytes;
        memcpy(&extentsBytes, blob.data() + 32, 8);
        if (extentsBytes <= blob.size() - BITMAP_FILE_INFO_EXTENTS_OFFSET &&
            blob.size() - BITMAP_FILE_INFO_EXTENTS_OFFSET - extentsBytes >= 8) {
            const uint64_t hash = CityHash64(blob.data(), BITMAP_FILE_INFO_EXTENTS_OFFSET + extentsBytes);
            memcpy(blob.data() + BITMAP_FILE_INFO_EXTENTS_OFFSET + extentsBytes, &hash, 8);
        }
    }
    const ULONG length = (flags >> 4) == 15 ? BITMAP_FILE_SIZE : (flags >> 4) * 0x18000u;

    RegistryStore& store = *machine.Host().Hive().Store();
    RegistryKeyRef storedKey;
    if (store.CreateKeyPath(kVolumeKey, &storedKey) != STATUS_SUCCESS ||
        store.SetValue(storedKey, BITMAP_FILE_INFO_VALUE, REG_BINARY, blob.data(), blob.size()) != STATUS_SUCCESS) {
        fuzz::Fail("cannot store the blob");
    }
    const fuzz::ResourceCheck resources;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, kVolumeKey.c_str());
    HANDLE key = NULL;
    if (OpenRegistryKey(&path, &key) != STATUS_SUCCESS) fuzz::Fail("cannot open the volume key");

    const NTSTATUS status = DruvelLoadBitmapFileInfo(volume, key);
    const uint64_t volumeBytes = machine.Host().VolumeAt(kVolume).Config().SizeBytes;
    if (status != ExpectedLoadStatus(blob, volumeBytes)) fuzz::Fail("the loader's result is not the blob's");
    PBITMAP_FILE_INFO info = &volume->PersistedFileInfo;
    if ((status == STATUS_SUCCESS) != (info->FileExtents != NULL)) fuzz::Fail("extents kept with a refused blob");
    if (status == STATUS_SUCCESS) {
        uint64_t storedSize;
        memcpy(&storedSize, blob.data() + 32, 8);
        if (info->FileExtentsSize != storedSize ||
            memcmp(info->FileExtents, blob.data() + BITMAP_FILE_INFO_EXTENTS_OFFSET, storedSize) != 0) {
            fuzz::Fail("the kept extents block is not the blob's");
        }
        UseLoadedExtents(volume, length);
        DruvelFreePool(info->FileExtents, DRUVEL_POOL_TAG);
    }
    RtlZeroMemory(info, sizeof(*info));
    ZwClose(key);
    resources.Verify();
    return 0;
}
