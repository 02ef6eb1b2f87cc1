// The persisted bitmap image as the driver reads it back: by the retrieval-time merge of a
// get-bitmap request after a restoring boot, and by the shutdown flush, which merges the previous
// boot's image into the one it writes (through the live extents, or through those recorded at an
// earlier boot).
// Input: one flags byte, then the image's bytes from the start of the bitmap file (the rest of
// the file is zeros).
//   bit 0: IncarnationId set to the previous boot's, bit 1: Hash set to the bitmap part's checksum
//   (when TotalLength is within the file), so that inputs get past both;
//   bits 2-3: 0 or 1 the get-bitmap merge, 2 the flush through the live extents, 3 the flush through
//   the extents recorded at an earlier boot.
// Checks, against the image's own fields: an image that is not valid (version, magic, incarnation,
// TotalLength, block size, a bitmap that does not fit TotalLength, checksum) is refused with
// TRACK_STATUS_BITMAP_INVALID and, by the flush, nothing is written; a valid image of a block size
// that cannot be merged is refused with TRACK_STATUS_BLOCK_SIZE_MISMATCH; otherwise every block
// the image names is in the agent's bitmap or in the image the flush wrote, and that image is
// valid for the next boot. Nothing is leaked.
#include <algorithm>
#include <cstring>

#include "agent/track_client.h"
#include "base/pool.h"
#include "fuzz/persist_fixture.h"
#include "persist/bitmap_file.h"
#include "persist/cityhash.h"
#include "persist/persisted_image.h"
#include "tracking/tracking_context.h"

namespace {

constexpr ULONG kBlockSize = 4096;  // the fixture's tracking block size
constexpr size_t kBitsOffset = PERSISTED_IMAGE_HEADER_BYTES + SERIALIZED_BITMAP_HEADER_BYTES;
// What the flush writes for the fixture's volume: the image of its one-chunk bitmap.
constexpr size_t kFlushedBytes = 9216;

// The serialized bitmap of a valid image.
struct ImageBits {
    ULONG BlockSize = 0;
    ULONG64 BitCount = 0;
    const uint8_t* Bits = nullptr;
    bool IsSet(ULONG64 bit) const { return (Bits[bit / 8] >> (bit % 8)) & 1; }
};

// Validates the image at the start of `file` (at least the header, and TotalLength bytes when that
// lies within the bitmap file) as written by the boot with this incarnation.
bool ValidImage(const std::vector<uint8_t>& file, ULONG64 incarnation, ImageBits* bits) {
    PERSISTED_IMAGE_HEADER header;
    memcpy(&header, file.data(), sizeof(header));
    if (header.Version != PERSISTED_IMAGE_VERSION || header.Magic != PERSISTED_IMAGE_MAGIC ||
        header.IncarnationId != incarnation || header.TotalLength < kBitsOffset || header.TotalLength > BITMAP_FILE_SIZE ||
        header.TotalLength > file.size()) {
        return false;
    }
    memcpy(&bits->BlockSize, file.data() + PERSISTED_IMAGE_HEADER_BYTES, 4);
    memcpy(&bits->BitCount, file.data() + PERSISTED_IMAGE_HEADER_BYTES + 4, 8);
    bits->Bits = file.data() + kBitsOffset;
    return bits->BlockSize != 0 && (bits->BlockSize & (bits->BlockSize - 1)) == 0 &&
           bits->BitCount / 8 <= header.TotalLength - kBitsOffset &&
           header.Hash == CityHash64(file.data() + PERSISTED_IMAGE_HEADER_BYTES,
                                     header.TotalLength - PERSISTED_IMAGE_HEADER_BYTES);
}

// Every set bit of Source that the merge rule carries over (whole 32-bit words of the shorter
// stream at equal block sizes; whole source bytes within the target at a source block size eight
// times the target's) is covered in the target, whose bit `i` isSet tells.
template <typename IsSet>
bool Covers(const ImageBits& source, ULONG targetBlockSize, ULONG64 targetBitCount, IsSet isSet) {
    const bool expand = source.BlockSize != targetBlockSize;
    const ULONG64 shorter = expand ? std::min(targetBitCount / 8, source.BitCount) : std::min(targetBitCount, source.BitCount);
    const ULONG64 carried = expand ? shorter / 8 * 8 : shorter / 32 * 32;
    for (ULONG64 byte = 0; byte < carried / 8; ++byte) {
        if (source.Bits[byte] == 0) continue;
        for (ULONG64 bit = byte * 8; bit < byte * 8 + 8; ++bit) {
            if (!source.IsSet(bit)) continue;
            const ULONG64 first = expand ? bit * 8 : bit;
            for (ULONG64 target = first; target < first + (expand ? 8 : 1); ++target) {
                if (!isSet(target)) return false;
            }
        }
    }
    return true;
}

// True when the two block sizes can be merged (equal, or the source's eight times the target's).
bool Mergeable(ULONG sourceBlockSize, ULONG targetBlockSize) {
    return sourceBlockSize == targetBlockSize || sourceBlockSize == 8ull * targetBlockSize;
}

void CheckMerge(fuzz::PersistedFileFixture& fixture, bool valid, const ImageBits& image) {
    agent::TrackClient agent(fuzz::FuzzMachine::Get().Control());
    agent::GetBitmapOptions options;
    options.MergePersisted = true;
    agent::ChangeBitmap bitmap;
    const agent::Outcome outcome = agent.GetBitmap(fixture.VolumeName(), fixture.SnapshotGuid(), options, bitmap);
    if (!valid) {
        if (outcome.Status != (ULONG)TRACK_STATUS_BITMAP_INVALID) fuzz::Fail("an invalid image was not refused");
        return;
    }
    if (!Mergeable(image.BlockSize, kBlockSize)) {
        if (outcome.Status != (ULONG)TRACK_STATUS_BLOCK_SIZE_MISMATCH) fuzz::Fail("a block size mismatch was not refused");
        return;
    }
    if (!outcome.Ok() || !bitmap.PersistedBitmapMerged) fuzz::Fail("a valid image was not merged");
    if (!Covers(image, bitmap.BlockSize, bitmap.BitCount, [&](ULONG64 bit) { return bitmap.IsSet(bit); })) {
        fuzz::Fail("a block of the persisted image is missing from the agent's bitmap");
    }
}

// Moves the live group aside and records its copy as the extents of an earlier boot, as after a
// restoring boot whose bitmap file has not been opened yet; Restore puts it back.
class LiveGroupAside {
public:
    explicit LiveGroupAside(PVOLUME_CONTEXT volume) : volume_(volume), live_(*VolumeLiveFileInfo(volume)) {
        PRETRIEVAL_POINTERS_BUFFER extents =
            (PRETRIEVAL_POINTERS_BUFFER)DruvelAllocatePool(NonPagedPool, (SIZE_T)live_.FileExtentsSize, DRUVEL_POOL_TAG);
        if (extents == NULL) fuzz::Fail("no pool for the recorded extents");
        RtlCopyMemory(extents, live_.FileExtents, (SIZE_T)live_.FileExtentsSize);
        KIRQL irql = ExAcquireSpinLockExclusive(&volume->Lock);
        volume->BitmapFileHandle = NULL;
        volume->FileExtents = NULL;
        volume->PersistedFileInfo = live_;
        volume->PersistedFileInfo.FileHandle = NULL;
        volume->PersistedFileInfo.FileExtents = extents;
        ExReleaseSpinLockExclusive(&volume->Lock, irql);
    }
    ~LiveGroupAside() {
        KIRQL irql = ExAcquireSpinLockExclusive(&volume_->Lock);
        PRETRIEVAL_POINTERS_BUFFER recorded = volume_->PersistedFileInfo.FileExtents;
        RtlZeroMemory(&volume_->PersistedFileInfo, sizeof(volume_->PersistedFileInfo));
        volume_->BitmapFileHandle = live_.FileHandle;
        volume_->FileExtents = live_.FileExtents;
        ExReleaseSpinLockExclusive(&volume_->Lock, irql);
        DruvelFreePool(recorded, DRUVEL_POOL_TAG);
    }

private:
    PVOLUME_CONTEXT volume_;
    BITMAP_FILE_INFO live_;
};

// The image at the start of the bitmap file: its header and, when TotalLength lies within the
// file, TotalLength bytes.
std::vector<uint8_t> ReadImage(fuzz::PersistedFileFixture& fixture) {
    std::vector<uint8_t> image = fixture.ReadFile(PERSISTED_IMAGE_HEADER_BYTES);
    const ULONG totalLength = ((PPERSISTED_IMAGE_HEADER)image.data())->TotalLength;
    return totalLength > PERSISTED_IMAGE_HEADER_BYTES && totalLength <= BITMAP_FILE_SIZE ? fixture.ReadFile(totalLength)
                                                                                        : image;
}

// `compared` bytes at the start of `file` hold whatever the input placed in the bitmap file, and
// cover what a flush would write there.
void CheckFlush(fuzz::PersistedFileFixture& fixture, const std::vector<uint8_t>& file, size_t compared, bool valid,
                const ImageBits& previous, bool throughRecordedExtents) {
    PVOLUME_CONTEXT volume = fixture.Volume();
    NTSTATUS status;
    if (throughRecordedExtents) {
        LiveGroupAside aside(volume);
        status = DruvelPersistBitmapOnShutdown(volume);
    } else {
        status = DruvelPersistBitmapOnShutdown(volume);
    }
    const ULONG imageBlockSize = kBlockSize * 8;
    if (!valid || !Mergeable(previous.BlockSize, imageBlockSize)) {
        if (status != (valid ? TRACK_STATUS_BLOCK_SIZE_MISMATCH : TRACK_STATUS_BITMAP_INVALID)) {
            fuzz::Fail("a previous image that cannot be merged was not refused");
        }
        if (memcmp(fixture.ReadFile(compared).data(), file.data(), compared) != 0) {
            fuzz::Fail("a refused flush wrote the file");
        }
        return;
    }
    if (status != STATUS_SUCCESS) fuzz::Fail("the flush of a valid previous image failed");
    const std::vector<uint8_t> written = ReadImage(fixture);
    ImageBits image;
    if (!ValidImage(written, g_DriverContext->DriverIncarnationId, &image)) fuzz::Fail("the flush wrote an invalid image");
    fixture.NoteDriverWrite(((PPERSISTED_IMAGE_HEADER)written.data())->TotalLength);
    if (!Covers(previous, image.BlockSize, image.BitCount, [&](ULONG64 bit) { return image.IsSet(bit); })) {
        fuzz::Fail("a block of the previous image is missing from the flushed image");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PersistedFileFixture& fixture = fuzz::PersistedFileFixture::Get();
    fuzz::InputReader reader(data, size);
    const uint8_t flags = reader.Byte();
    const std::vector<uint8_t> input = reader.Bytes(BITMAP_FILE_SIZE);
    // The whole bitmap file as the input lays it out; kept from input to input, only what the last
    // one placed is cleared.
    static std::vector<uint8_t> file(BITMAP_FILE_SIZE, 0);
    static size_t placed = 0;
    std::fill(file.begin(), file.begin() + placed, 0);
    std::copy(input.begin(), input.end(), file.begin());
    placed = std::max(input.size(), sizeof(PERSISTED_IMAGE_HEADER));
    PPERSISTED_IMAGE_HEADER header = (PPERSISTED_IMAGE_HEADER)file.data();
    const ULONG64 previousIncarnation = g_DriverContext->DriverIncarnationId - 1;
    if (flags & 1) header->IncarnationId = previousIncarnation;
    if ((flags & 2) && header->TotalLength >= PERSISTED_IMAGE_HEADER_BYTES && header->TotalLength <= BITMAP_FILE_SIZE) {
        header->Hash = CityHash64(file.data() + PERSISTED_IMAGE_HEADER_BYTES, header->TotalLength - PERSISTED_IMAGE_HEADER_BYTES);
    }
    fixture.WriteFile(std::vector<uint8_t>(file.begin(), file.begin() + placed));
    ImageBits previous;
    const bool valid = ValidImage(file, previousIncarnation, &previous);

    const fuzz::ResourceCheck resources;
    switch ((flags >> 2) & 3) {
        case 2:
            CheckFlush(fixture, file, std::max(placed, kFlushedBytes), valid, previous, false);
            break;
        case 3:
            CheckFlush(fixture, file, std::max(placed, kFlushedBytes), valid, previous, true);
            break;
        default:
            CheckMerge(fixture, valid, previous);
            break;
    }
    resources.Verify();
    return 0;
}
