// Link-name notifications and copy-data requests sent to the top of a volume stack, on a volume
// that is tracking: any buffer length, name length and contents for the notifications (a
// well-formed volume link name can be laid in, cut or not); any source, destination and length
// for copy-data requests. A copy the volume carried out must be in the bitmap; the name list must
// hold each name once. The machine reboots every few thousand inputs to drop the names learned.
#include <cstring>
#include <set>

#include "control/track_requests.h"
#include "driver/contexts.h"
#include "fuzz/fuzz_machine.h"
#include "tracking/change_bitmap.h"

namespace {

constexpr ULONG kBlockSize = 4096;
constexpr size_t kMaxLinkBuffer = 300;
constexpr size_t kOperationsPerInput = 16;
constexpr uint64_t kInputsPerBoot = 4096;
const std::u16string kGuid = u"{6b29fc40-ca47-1067-b31d-00dd010662da}";

PVOLUME_CONTEXT ContextOfVolume(size_t index) {
    return DruvelGetVolumeContext((WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, (ULONG)index));
}

bool BitSet(PCHANGE_BITMAP bitmap, ULONG64 block) {
    ULONG64 chunk = block >> CHANGE_BITMAP_CHUNK_SHIFT;
    if (chunk >= bitmap->ChunkCount) return false;
    ULONG64 bit = block & (CHANGE_BITMAP_CHUNK_BITS - 1);
    return (bitmap->Chunks[chunk][bit / 32] >> (bit % 32)) & 1;
}

void CheckNamesUnique(size_t volume) {
    std::set<std::u16string> seen;
    for (PSINGLE_LIST_ENTRY link = ContextOfVolume(volume)->VolumeNameList.Next; link != NULL; link = link->Next) {
        std::u16string name = CONTAINING_RECORD(link, VOLUME_NAME_ENTRY, Next)->Name;
        for (char16_t& c : name) {
            if (c >= u'a' && c <= u'z') c = (char16_t)(c - u'a' + u'A');
        }
        if (!seen.insert(name).second) {
            fprintf(stderr, "fuzz check failed: a volume name is held twice\n");
            abort();
        }
    }
}

void BeginTracking(fuzz::FuzzMachine& machine, size_t volume) {
    TRACK_SNAPSHOT_BEGIN_INPUT input{};
    agent::CopyName(input.VolumeName, TRACK_GUID_NAME_CHARS, machine.VolumeName(volume));
    input.VolumeSize = machine.Host().VolumeAt(volume).Config().SizeBytes;
    input.BlockSize = kBlockSize;
    agent::CopyName(input.SnapshotGuid, TRACK_GUID_NAME_CHARS, kGuid);
    TRACK_RESULT result{};
    size_t returned = 0;
    if (machine.Control().DeviceIoControl(IOCTL_TRACK_SNAPSHOT_BEGIN, &input, sizeof(input), &result, sizeof(result),
                                          &returned) != STATUS_SUCCESS ||
        result.Status != 0) {
        fprintf(stderr, "fuzz check failed: cannot begin tracking\n");
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint64_t inputs = 0;
    fuzz::FuzzMachine& machine = fuzz::FuzzMachine::Get();
    if (++inputs % kInputsPerBoot == 0) machine.Reboot();
    fuzz::InputReader reader(data, size);
    const size_t volume = reader.Byte() & 1;
    BeginTracking(machine, volume);
    DeviceStack& stack = machine.Host().StackAt(volume);
    const ULONG64 volumeSize = machine.Host().VolumeAt(volume).Config().SizeBytes;
    for (size_t n = 0; n < kOperationsPerInput && !reader.Empty(); ++n) {
        const uint8_t selector = reader.Byte();
        if (selector & 1) {
            DISK_COPY_DATA_PARAMETERS parameters{};
            parameters.SourceOffset.QuadPart = (LONGLONG)reader.U64();
            parameters.DestinationOffset.QuadPart = (LONGLONG)reader.U64();
            parameters.CopyLength.QuadPart = (LONGLONG)reader.U64();
            if (selector & 2) {
                // Inside the volume, so the copy happens and must be recorded.
                parameters.SourceOffset.QuadPart = (LONGLONG)((ULONG64)parameters.SourceOffset.QuadPart % volumeSize);
                parameters.DestinationOffset.QuadPart =
                    (LONGLONG)((ULONG64)parameters.DestinationOffset.QuadPart % volumeSize);
                ULONG64 room = volumeSize - (ULONG64)std::max(parameters.SourceOffset.QuadPart,
                                                              parameters.DestinationOffset.QuadPart);
                parameters.CopyLength.QuadPart = (LONGLONG)((ULONG64)parameters.CopyLength.QuadPart % (room + 1));
            }
            const ULONG length = (selector & 4) ? reader.Byte() % (sizeof(parameters) + 1) : sizeof(parameters);
            std::vector<uint8_t> buffer(sizeof(parameters) + 8);
            memcpy(buffer.data(), &parameters, sizeof(parameters));
            NTSTATUS status = stack.DeviceControl(IOCTL_DISK_COPY_DATA, buffer.data(), length, nullptr, 0);
            const ULONG64 destination = (ULONG64)parameters.DestinationOffset.QuadPart;
            const ULONG64 copied = (ULONG64)parameters.CopyLength.QuadPart;
            if (NT_SUCCESS(status) && length == sizeof(parameters) && copied != 0) {
                PCHANGE_BITMAP bitmap = ContextOfVolume(volume)->Tracking->CurrentBitmap;
                for (ULONG64 block = destination / kBlockSize; block <= (destination + copied - 1) / kBlockSize;
                     ++block) {
                    if (!BitSet(bitmap, block)) {
                        fprintf(stderr, "fuzz check failed: a copied block is not in the bitmap\n");
                        abort();
                    }
                }
            }
        } else {
            const size_t bufferLength = reader.U16() % (kMaxLinkBuffer + 1);
            std::vector<uint8_t> buffer = reader.Bytes(bufferLength);
            buffer.resize(bufferLength, 0);
            if ((selector & 2) && buffer.size() >= 2) {
                // The volume's own link name (in one of the two forms) after the fuzzer's length;
                // another volume's name would send the begin of the next input elsewhere.
                std::u16string name = machine.VolumeName(volume);
                if (selector & 4) name[1] = u'?';
                if (selector & 8) name += u'\\';
                for (size_t i = 0; i < name.size() && 2 + (i + 1) * 2 <= buffer.size(); ++i) {
                    memcpy(buffer.data() + 2 + i * 2, &name[i], 2);
                }
            }
            (void)stack.DeviceControl(IOCTL_MOUNTDEV_LINK_CREATED, buffer.empty() ? nullptr : buffer.data(),
                                      (ULONG)buffer.size(), nullptr, 0);
        }
    }
    CheckNamesUnique(volume);
    machine.ResetAndCheck();
    return 0;
}
