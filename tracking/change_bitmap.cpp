// The change bitmap: creation with every chunk allocated, bit and range setting with chunk growth
// on demand, full-resolution copy-out, coarsened serialization and the merge of serialized
// streams. Bits are set with interlocked ORs under the bitmap lock held shared; only growth takes
// it exclusive. Runs at IRQL up to DISPATCH_LEVEL.
#include "tracking/change_bitmap.h"

#include "base/pool.h"
#include "base/portable.h"
#include "base/trace.h"
#include "platform/intrin.h"

namespace {

constexpr ULONG64 kMaxOffset = ~(ULONG64)0;
constexpr ULONG kChunkBitMask = CHANGE_BITMAP_CHUNK_BITS - 1;

// Chunk bytes are read by serialization while writers OR bits into them. A byte read is its value
// before or after some OR, and either is right (bits set during a serialization may or may not be
// in it), so the reads are deliberately plain and the race detector is told to leave them alone.
#define CHANGE_BITMAP_CONCURRENT_READER DRUVEL_NO_SANITIZE_THREAD

// Position of the highest set bit: the number of right shifts that leave a non-zero value.
ULONG FloorLog2(ULONG Value) {
    ULONG shift = 0;
    while ((Value >>= 1) != 0) {
        ++shift;
    }
    return shift;
}

// Chunks needed for VolumeSizeBytes at 2^BlockShift bytes per block. FALSE when the block count,
// (size - 1 + block size) / block size, or the chunk count overflows its arithmetic, or the count
// does not fit the 32-bit ChunkCount: such a bitmap cannot be built, and one with fewer chunks
// would be wrong.
BOOLEAN CountChunks(ULONG BlockSize, ULONG BlockShift, ULONG64 VolumeSizeBytes, PULONG ChunkCount) {
    if (VolumeSizeBytes == 0) {
        *ChunkCount = 0;
        return TRUE;
    }
    if (VolumeSizeBytes - 1 > kMaxOffset - BlockSize) {
        return FALSE;
    }
    ULONG64 blocks = (VolumeSizeBytes - 1 + BlockSize) >> BlockShift;
    if (blocks > kMaxOffset - kChunkBitMask) {
        return FALSE;
    }
    ULONG64 chunks = (blocks + kChunkBitMask) >> CHANGE_BITMAP_CHUNK_SHIFT;
    if (chunks > CHANGE_BITMAP_MAX_CHUNKS) {
        return FALSE;
    }
    *ChunkCount = (ULONG)chunks;
    return TRUE;
}

// Room in the pointer array for a bitmap that must hold WantedChunkCount chunks and has room for
// Capacity: at least double, so that growing chunk by chunk copies the pointers a logarithmic
// number of times, and never more than ChunkCount can count.
ULONG GrownCapacity(ULONG Capacity, ULONG WantedChunkCount) {
    ULONG64 doubled = (ULONG64)Capacity * 2;
    ULONG64 capacity = doubled > WantedChunkCount ? doubled : WantedChunkCount;
    return capacity > CHANGE_BITMAP_MAX_CHUNKS ? (ULONG)CHANGE_BITMAP_MAX_CHUNKS : (ULONG)capacity;
}

volatile LONG** AllocateChunkArray(ULONG Capacity) {
    volatile LONG** chunks =
        (volatile LONG**)DruvelAllocatePool(NonPagedPool, (SIZE_T)Capacity * sizeof(*chunks), DRUVEL_POOL_TAG);
    if (chunks == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "cannot grow the chunk array to %u: %08x", Capacity,
                    (ULONG)TRACK_STATUS_NO_MEMORY);
    }
    return chunks;
}

volatile LONG* AllocateChunk(ULONG Index) {
    volatile LONG* chunk = (volatile LONG*)DruvelAllocatePool(NonPagedPool, CHANGE_BITMAP_CHUNK_BYTES, DRUVEL_POOL_TAG);
    if (chunk == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "cannot add chunk %u: %08x", Index, (ULONG)TRACK_STATUS_NO_MEMORY);
    }
    return chunk;
}

// Chunks allocated for a bitmap without holding its lock, to be published under it.
typedef struct _PREPARED_CHUNKS {
    ULONG First;             // chunk index of Staged[0]: the chunk count when preparing began
    ULONG Count;             // chunks allocated, Staged[0] to Staged[Count - 1]
    volatile LONG** Array;   // a larger pointer array (Staged points into it), or NULL
    ULONG ArrayCapacity;
    volatile LONG** Staged;  // where the prepared pointers are: in Array, in One or in Staging
    volatile LONG* One;
    volatile LONG** Staging;  // a pool block of pointers when more than one chunk fits the old array
    ULONG Copied;              // pointers of the bitmap's array already copied into Array
    volatile LONG** OldArray;  // the array Array replaced, freed once the lock is released
    BOOLEAN Published;
} PREPARED_CHUNKS, *PPREPARED_CHUNKS;

// Allocates, without the bitmap lock, the chunks from ChunkCount (as seen under the lock) up to
// WantedChunkCount, and a larger pointer array when Capacity has no room for them; the bitmap's
// pointers are copied into that array under the lock held shared, which holds back no writer, so
// that the exclusive hold has (almost) nothing left to copy. Stops at the first failed
// allocation: what was allocated before it is kept, to be counted.
VOID PrepareChunks(PCHANGE_BITMAP Bitmap, ULONG ChunkCount, ULONG Capacity, ULONG WantedChunkCount,
                   PPREPARED_CHUNKS Prepared) {
    RtlZeroMemory(Prepared, sizeof(*Prepared));
    Prepared->First = ChunkCount;
    ULONG needed = WantedChunkCount - ChunkCount;
    if (Capacity < WantedChunkCount) {
        Prepared->ArrayCapacity = GrownCapacity(Capacity, WantedChunkCount);
        Prepared->Array = AllocateChunkArray(Prepared->ArrayCapacity);
        if (Prepared->Array == NULL) {
            return;
        }
        Prepared->Staged = Prepared->Array + ChunkCount;
    } else if (needed == 1) {
        Prepared->Staged = &Prepared->One;
    } else {
        Prepared->Staging = AllocateChunkArray(needed);
        if (Prepared->Staging == NULL) {
            return;
        }
        Prepared->Staged = Prepared->Staging;
    }
    while (Prepared->Count < needed) {
        volatile LONG* chunk = AllocateChunk(ChunkCount + Prepared->Count);
        if (chunk == NULL) {
            break;
        }
        Prepared->Staged[Prepared->Count++] = chunk;
    }
    if (Prepared->Array != NULL && Prepared->Count != 0 && ChunkCount != 0) {
        // Counted slots never change, and the count only grows: the first ChunkCount pointers
        // are final whatever other writers do.
        KIRQL oldIrql = ExAcquireSpinLockShared(&Bitmap->Lock);
        RtlCopyMemory((PVOID)Prepared->Array, (PVOID)Bitmap->Chunks, (SIZE_T)ChunkCount * sizeof(*Bitmap->Chunks));
        ExReleaseSpinLockShared(&Bitmap->Lock, oldIrql);
        Prepared->Copied = ChunkCount;
    }
}

// Publishes the prepared chunks that are still missing: a store of pointers and of the count, and
// a copy of the old pointers when the array is replaced. Chunks another writer added since the
// preparation make ours for the same slots unneeded; those are freed (when some are still
// published, here, before their slots are overwritten). Caller holds the lock exclusive.
VOID PublishChunks(PCHANGE_BITMAP Bitmap, PPREPARED_CHUNKS Prepared) {
    ULONG count = Bitmap->ChunkCount;
    ULONG end = Prepared->First + Prepared->Count;
    if (end <= count) {
        return;  // nothing of ours is needed: FreeUnpublishedChunks frees it all
    }
    ULONG unneeded = count - Prepared->First;
    for (ULONG i = 0; i < unneeded; ++i) {
        DruvelFreePool((PVOID)Prepared->Staged[i], DRUVEL_POOL_TAG);
    }
    if (Bitmap->ChunkCapacity < end) {
        // The array has no room, so this writer prepared a larger one that already holds its
        // chunks and the pointers counted when it prepared them: only those added since are copied.
        ULONG copied = Prepared->Copied;
        if (count > copied) {
            RtlCopyMemory((PVOID)(Prepared->Array + copied), (PVOID)(Bitmap->Chunks + copied),
                          (SIZE_T)(count - copied) * sizeof(*Bitmap->Chunks));
        }
        Prepared->OldArray = Bitmap->Chunks;
        Bitmap->Chunks = Prepared->Array;
        Bitmap->ChunkCapacity = Prepared->ArrayCapacity;
        Prepared->Array = NULL;
    } else {
        RtlCopyMemory((PVOID)(Bitmap->Chunks + count), (PVOID)(Prepared->Staged + unneeded),
                      (SIZE_T)(end - count) * sizeof(*Bitmap->Chunks));
    }
    Bitmap->ChunkCount = end;
    Prepared->Published = TRUE;
}

// Frees, once the lock is released, what the preparation made and the bitmap did not take.
VOID FreeUnpublishedChunks(PPREPARED_CHUNKS Prepared) {
    if (!Prepared->Published) {
        for (ULONG i = 0; i < Prepared->Count; ++i) {
            DruvelFreePool((PVOID)Prepared->Staged[i], DRUVEL_POOL_TAG);
        }
    }
    if (Prepared->Array != NULL) {
        DruvelFreePool((PVOID)Prepared->Array, DRUVEL_POOL_TAG);
    }
    if (Prepared->Staging != NULL) {
        DruvelFreePool((PVOID)Prepared->Staging, DRUVEL_POOL_TAG);
    }
    if (Prepared->OldArray != NULL) {
        DruvelFreePool((PVOID)Prepared->OldArray, DRUVEL_POOL_TAG);
    }
}

}  // namespace

_Use_decl_annotations_
BOOLEAN ChangeBitmapGrowAndSetBits(PCHANGE_BITMAP Bitmap, ULONG64 ChunkIndex, ULONG FirstBit, ULONG LastBit,
                                   ULONG ChunkCount, ULONG Capacity) {
    // The count after growing must fit ChunkCount too, so the last countable chunk is one less.
    if (ChunkIndex >= CHANGE_BITMAP_MAX_CHUNKS) {
        TraceEvents(TRACE_LEVEL_ERROR, "chunk %llu is beyond the largest bitmap", ChunkIndex);
        return FALSE;
    }
    // The chunks are allocated and zero-filled with no lock held, so writers of other chunks go on
    // meanwhile; the exclusive hold only publishes them. The lock cannot be upgraded, and another
    // writer may grow the bitmap in between: PublishChunks looks at the count again.
    PREPARED_CHUNKS prepared;
    PrepareChunks(Bitmap, ChunkCount, Capacity, (ULONG)ChunkIndex + 1, &prepared);
    KIRQL oldIrql = ExAcquireSpinLockExclusive(&Bitmap->Lock);
    PublishChunks(Bitmap, &prepared);
    BOOLEAN present = ChunkIndex < Bitmap->ChunkCount;
    if (present) {
        ChangeBitmapOrBitsIntoChunk(Bitmap->Chunks[ChunkIndex], FirstBit, LastBit);
    }
    ExReleaseSpinLockExclusive(&Bitmap->Lock, oldIrql);
    FreeUnpublishedChunks(&prepared);
    return present;
}

namespace {

// The coarsened bits of 64 chunk bytes, bit m set when byte m is non-zero. SSE2 does 16 bytes at a
// time, loaded straight from the chunk at any alignment: a saturating add of 0x7F sets the top bit
// of exactly the non-zero bytes, and pmovmskb gathers the top bits.
CHANGE_BITMAP_CONCURRENT_READER
ULONG64 CoarsenLine(const UCHAR* Bytes) {
    const __m128i nonZeroToTopBit = _mm_set1_epi8(0x7F);
    ULONG64 bits = 0;
    for (ULONG part = 0; part < 4; ++part) {
        __m128i vector = _mm_loadu_si128((const __m128i*)(Bytes + 16 * part));
        ULONG nonZero = (ULONG)_mm_movemask_epi8(_mm_adds_epu8(vector, nonZeroToTopBit));
        bits |= (ULONG64)nonZero << (16 * part);
    }
    return bits;
}

// Coarsens one chunk into CHANGE_BITMAP_CHUNK_BYTES / 8 output bytes: bit m of output byte k is set
// when chunk byte 8k + m is non-zero. Two 64-byte lines give one 16-byte store.
VOID CoarsenChunk(const volatile LONG* Chunk, PUCHAR Output) {
    const UCHAR* bytes = (const UCHAR*)Chunk;
    for (ULONG offset = 0; offset < CHANGE_BITMAP_CHUNK_BYTES; offset += 128) {
        ULONG64 bits[2] = {CoarsenLine(bytes + offset), CoarsenLine(bytes + offset + 64)};
        RtlCopyMemory(Output + offset / 8, bits, sizeof(bits));
    }
}

// For each byte value, the 8-byte word whose byte k is 0xFF where bit k of the value is set
// (target bytes in memory order on a little-endian machine).
struct BYTE_SPREAD_TABLE {
    ULONG64 Masks[256];
};
constexpr BYTE_SPREAD_TABLE MakeSpreadBitsToBytes() {
    BYTE_SPREAD_TABLE table{};
    for (ULONG value = 0; value < 256; ++value) {
        for (ULONG bit = 0; bit < 8; ++bit) {
            if ((value & (1u << bit)) != 0) table.Masks[value] |= 0xFFull << (8 * bit);
        }
    }
    return table;
}
constexpr BYTE_SPREAD_TABLE kSpreadBitsToBytes = MakeSpreadBitsToBytes();

}  // namespace

_Use_decl_annotations_
NTSTATUS ChangeBitmapCreate(PCHANGE_BITMAP* Bitmap, ULONG BlockSize, ULONG64 VolumeSizeBytes) {
    NTSTATUS status = STATUS_SUCCESS;
    PCHANGE_BITMAP bitmap = NULL;
    ULONG chunkCount = 0;

    if (BlockSize == 0 || (BlockSize & (BlockSize - 1)) != 0) {
        status = TRACK_STATUS_BAD_BLOCK_SIZE;
        TraceEvents(TRACE_LEVEL_ERROR, "block size %u is not a power of two: %08x", BlockSize, (ULONG)status);
        return status;
    }
    ULONG blockShift = FloorLog2(BlockSize);
    if (!CountChunks(BlockSize, blockShift, VolumeSizeBytes, &chunkCount)) {
        status = TRACK_STATUS_NO_MEMORY;
        TraceEvents(TRACE_LEVEL_ERROR, "volume size %llu at block size %u needs too many chunks: %08x",
                    VolumeSizeBytes, BlockSize, (ULONG)status);
        return status;
    }

    bitmap = (PCHANGE_BITMAP)DruvelAllocatePool(NonPagedPool, sizeof(CHANGE_BITMAP), DRUVEL_POOL_TAG);
    if (bitmap == NULL) {
        status = TRACK_STATUS_NO_MEMORY;
        goto Exit;
    }
    bitmap->Lock = 0;
    bitmap->BlockSize = BlockSize;
    bitmap->ChunkCount = chunkCount;
    bitmap->ChunkCapacity = chunkCount;
    bitmap->BlockShift = blockShift;
    bitmap->Chunks = (volatile LONG**)DruvelAllocatePool(NonPagedPool, (SIZE_T)chunkCount * sizeof(*bitmap->Chunks),
                                                         DRUVEL_POOL_TAG);
    if (bitmap->Chunks == NULL) {
        status = TRACK_STATUS_NO_MEMORY;
        goto Exit;
    }
    for (ULONG chunk = 0; chunk < chunkCount; ++chunk) {
        bitmap->Chunks[chunk] = (volatile LONG*)DruvelAllocatePool(NonPagedPool, CHANGE_BITMAP_CHUNK_BYTES, DRUVEL_POOL_TAG);
        if (bitmap->Chunks[chunk] == NULL) {
            status = TRACK_STATUS_NO_MEMORY;
            goto Exit;
        }
    }
    // Published only when complete.
    *Bitmap = bitmap;
    bitmap = NULL;

Exit:
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, "cannot allocate a bitmap of %u chunks: %08x", chunkCount, (ULONG)status);
        ChangeBitmapFree(&bitmap);
    }
    return status;
}

_Use_decl_annotations_
BOOLEAN ChangeBitmapFree(PCHANGE_BITMAP* Bitmap) {
    PCHANGE_BITMAP bitmap = *Bitmap;
    if (bitmap == NULL) {
        return TRUE;
    }
    // A bitmap whose creation failed may have no array or empty slots below ChunkCount.
    if (bitmap->Chunks != NULL) {
        for (ULONG chunk = 0; chunk < bitmap->ChunkCount; ++chunk) {
            if (bitmap->Chunks[chunk] != NULL) {
                DruvelFreePool((PVOID)bitmap->Chunks[chunk], DRUVEL_POOL_TAG);
            }
        }
        DruvelFreePool((PVOID)bitmap->Chunks, DRUVEL_POOL_TAG);
    }
    DruvelFreePool(bitmap, DRUVEL_POOL_TAG);
    *Bitmap = NULL;
    return TRUE;
}

_Use_decl_annotations_
BOOLEAN ChangeBitmapGrow(PCHANGE_BITMAP Bitmap, ULONG WantedChunkCount) {
    ASSERT_SPIN_LOCK_HELD_EXCLUSIVE(&Bitmap->Lock);
    if (Bitmap->ChunkCount >= WantedChunkCount) {
        return TRUE;
    }
    if (Bitmap->ChunkCapacity < WantedChunkCount) {
        ULONG capacity = GrownCapacity(Bitmap->ChunkCapacity, WantedChunkCount);
        volatile LONG** chunks = AllocateChunkArray(capacity);
        if (chunks == NULL) {
            return FALSE;
        }
        if (Bitmap->Chunks != NULL) {
            RtlCopyMemory((PVOID)chunks, (PVOID)Bitmap->Chunks, (SIZE_T)Bitmap->ChunkCount * sizeof(*chunks));
            DruvelFreePool((PVOID)Bitmap->Chunks, DRUVEL_POOL_TAG);
        }
        Bitmap->Chunks = chunks;
        Bitmap->ChunkCapacity = capacity;
    }
    // Every counted slot holds a chunk, also when an allocation below fails.
    while (Bitmap->ChunkCount < WantedChunkCount) {
        volatile LONG* chunk = AllocateChunk(Bitmap->ChunkCount);
        if (chunk == NULL) {
            return FALSE;
        }
        Bitmap->Chunks[Bitmap->ChunkCount] = chunk;
        ++Bitmap->ChunkCount;
    }
    return TRUE;
}

_Use_decl_annotations_
BOOLEAN ChangeBitmapSetBit(PCHANGE_BITMAP Bitmap, ULONG64 BitIndex) {
    ULONG bitInChunk = (ULONG)(BitIndex & kChunkBitMask);
    return ChangeBitmapSetBitsInChunk(Bitmap, BitIndex >> CHANGE_BITMAP_CHUNK_SHIFT, bitInChunk, bitInChunk);
}

_Use_decl_annotations_
BOOLEAN ChangeBitmapSetRangeOutOfLine(PCHANGE_BITMAP Bitmap, ULONG64 Offset, ULONG64 Length) {
    if (Bitmap == NULL) {
        return FALSE;
    }
    if (Length == 0) {
        return TRUE;
    }
    if (Length - 1 > kMaxOffset - Offset) {
        TraceEvents(TRACE_LEVEL_ERROR, "range at %llu of %llu bytes ends beyond 2^64", Offset, Length);
        return FALSE;
    }
    ULONG64 firstBit = Offset >> Bitmap->BlockShift;
    ULONG64 lastBit = (Offset + Length - 1) >> Bitmap->BlockShift;
    ULONG64 firstChunk = firstBit >> CHANGE_BITMAP_CHUNK_SHIFT;
    ULONG64 lastChunk = lastBit >> CHANGE_BITMAP_CHUNK_SHIFT;
    // Chunk by chunk in ascending order: the same bits, growth and failure point as setting each
    // bit on its own.
    for (ULONG64 chunk = firstChunk; chunk <= lastChunk; ++chunk) {
        ULONG first = chunk == firstChunk ? (ULONG)(firstBit & kChunkBitMask) : 0;
        ULONG last = chunk == lastChunk ? (ULONG)(lastBit & kChunkBitMask) : kChunkBitMask;
        if (!ChangeBitmapSetBitsInChunk(Bitmap, chunk, first, last)) {
            return FALSE;
        }
    }
    return TRUE;
}

_Use_decl_annotations_
ULONG ChangeBitmapGetBlockShift(PCHANGE_BITMAP Bitmap) { return Bitmap->BlockShift; }

_Use_decl_annotations_
NTSTATUS ChangeBitmapSerialize(PCHANGE_BITMAP Bitmap, ULONG PrefixBytes, ULONG AlignmentBytes, PUCHAR* Buffer,
                               PULONG BufferBytes) {
    NTSTATUS status = STATUS_SUCCESS;
    if (AlignmentBytes == 0) {
        status = TRACK_STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_ERROR, "alignment 0: %08x", (ULONG)status);
        return status;
    }

    KIRQL oldIrql = ExAcquireSpinLockShared(&Bitmap->Lock);
    ULONG64 coarseBitCount = (((ULONG64)Bitmap->ChunkCount << CHANGE_BITMAP_CHUNK_SHIFT) + 7) >> 3;
    ULONG64 streamBytes = SERIALIZED_BITMAP_HEADER_BYTES + (coarseBitCount + 7) / 8;
    // Rounded up to the alignment; a size that does not fit 32 bits cannot be described.
    ULONG64 bufferBytes = ((PrefixBytes + streamBytes + AlignmentBytes - 1) / AlignmentBytes) * AlignmentBytes;
    PUCHAR buffer = NULL;
    if (bufferBytes > MAXULONG) {
        status = TRACK_STATUS_NO_MEMORY;
        TraceEvents(TRACE_LEVEL_ERROR, "serialized size %llu does not fit 32 bits: %08x", bufferBytes, (ULONG)status);
        goto Exit;
    }
    buffer = (PUCHAR)DruvelAllocatePool(NonPagedPool, (SIZE_T)bufferBytes, DRUVEL_POOL_TAG);
    if (buffer == NULL) {
        status = TRACK_STATUS_NO_MEMORY;
        TraceEvents(TRACE_LEVEL_ERROR, "cannot allocate %llu bytes: %08x", bufferBytes, (ULONG)status);
        goto Exit;
    }
    {
        SERIALIZED_BITMAP header;
        header.BlockSize = Bitmap->BlockSize * 8;
        header.BitCount = coarseBitCount;
        RtlCopyMemory(buffer + PrefixBytes, &header, sizeof(header));
        PUCHAR bits = buffer + PrefixBytes + SERIALIZED_BITMAP_HEADER_BYTES;
        for (ULONG chunk = 0; chunk < Bitmap->ChunkCount; ++chunk) {
            CoarsenChunk(Bitmap->Chunks[chunk], bits + (SIZE_T)chunk * (CHANGE_BITMAP_CHUNK_BYTES / 8));
        }
    }
    *Buffer = buffer;
    *BufferBytes = (ULONG)bufferBytes;

Exit:
    ExReleaseSpinLockShared(&Bitmap->Lock, oldIrql);
    return status;
}

_Use_decl_annotations_
NTSTATUS ChangeBitmapCopyOut(PCHANGE_BITMAP Bitmap, LONG64* SizeBytes, PVOID Destination) {
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL oldIrql = ExAcquireSpinLockShared(&Bitmap->Lock);
    LONG64 needed = (LONG64)Bitmap->ChunkCount * CHANGE_BITMAP_CHUNK_BYTES + SERIALIZED_BITMAP_HEADER_BYTES;
    LONG64 given = *SizeBytes;
    *SizeBytes = needed;
    if (given >= needed) {
        SERIALIZED_BITMAP header;
        header.BlockSize = Bitmap->BlockSize;
        header.BitCount = (ULONG64)Bitmap->ChunkCount * CHANGE_BITMAP_CHUNK_BITS;
        PUCHAR target = (PUCHAR)Destination;
        RtlCopyMemory(target, &header, sizeof(header));
        target += SERIALIZED_BITMAP_HEADER_BYTES;
        // Writers keep setting bits while the chunks are copied.
        for (ULONG chunk = 0; chunk < Bitmap->ChunkCount; ++chunk) {
            RtlCopyVolatileMemory(target, Bitmap->Chunks[chunk], CHANGE_BITMAP_CHUNK_BYTES);
            target += CHANGE_BITMAP_CHUNK_BYTES;
        }
    } else {
        status = TRACK_STATUS_NO_MEMORY;
    }
    ExReleaseSpinLockShared(&Bitmap->Lock, oldIrql);
    return status;
}

_Use_decl_annotations_
namespace {

// TRUE when a byte of Bits from First up to (not including) End is non-zero.
BOOLEAN AnyBitSetIn(const UCHAR* Bits, ULONG64 First, ULONG64 End) {
    for (ULONG64 byte = First; byte < End; ++byte) {
        if (Bits[byte] != 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// A source whose set bits reach past what the target covers cannot be merged without losing them:
// the volume's history is then longer than the bitmap it is merged into.
NTSTATUS RefuseBitsBeyondTarget(const UCHAR* SourceBits, ULONG64 MergedBytes, ULONG64 SourceBytes) {
    if (!AnyBitSetIn(SourceBits, MergedBytes, SourceBytes)) {
        return STATUS_SUCCESS;
    }
    TraceEvents(TRACE_LEVEL_ERROR, "source bits beyond byte %llu of the target's coverage: %08x", MergedBytes,
                (ULONG)TRACK_STATUS_BITMAP_INVALID);
    return TRACK_STATUS_BITMAP_INVALID;
}

}  // namespace

NTSTATUS SerializedBitmapMerge(PCSERIALIZED_BITMAP Source, PSERIALIZED_BITMAP Target) {
    const UCHAR* sourceBits = (const UCHAR*)Source + SERIALIZED_BITMAP_HEADER_BYTES;
    PUCHAR targetBits = (PUCHAR)Target + SERIALIZED_BITMAP_HEADER_BYTES;
    ULONG64 sourceBitCount = Source->BitCount;
    ULONG64 targetBitCount = Target->BitCount;

    if (Source->BlockSize == Target->BlockSize) {
        // Whole 32-bit words of the shorter stream; bits past its last whole word are not merged.
        ULONG64 words = (sourceBitCount < targetBitCount ? sourceBitCount : targetBitCount) / 32;
        NTSTATUS status = RefuseBitsBeyondTarget(sourceBits, words * 4, sourceBitCount / 8);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        for (ULONG64 word = 0; word < words; ++word) {
            ULONG sourceWord;
            ULONG targetWord;
            RtlCopyMemory(&sourceWord, sourceBits + word * 4, sizeof(sourceWord));
            RtlCopyMemory(&targetWord, targetBits + word * 4, sizeof(targetWord));
            targetWord |= sourceWord;
            RtlCopyMemory(targetBits + word * 4, &targetWord, sizeof(targetWord));
        }
        return STATUS_SUCCESS;
    }
    if (Source->BlockSize == (ULONG)(Target->BlockSize * 8u)) {
        // One source bit stands for 8 target blocks: it marks the whole target byte, so a source
        // byte ORs one 8-byte word of the target (bit k of the source byte is target byte k).
        ULONG64 targetBytes = targetBitCount / 8;
        ULONG64 sourceBytes = (targetBytes < sourceBitCount ? targetBytes : sourceBitCount) / 8;
        NTSTATUS status = RefuseBitsBeyondTarget(sourceBits, sourceBytes, sourceBitCount / 8);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        for (ULONG64 byte = 0; byte < sourceBytes; ++byte) {
            UCHAR sourceByte = sourceBits[byte];
            if (sourceByte != 0) {
                ULONG64 targetWord;
                RtlCopyMemory(&targetWord, targetBits + byte * 8, sizeof(targetWord));
                targetWord |= kSpreadBitsToBytes.Masks[sourceByte];
                RtlCopyMemory(targetBits + byte * 8, &targetWord, sizeof(targetWord));
            }
        }
        return STATUS_SUCCESS;
    }
    TraceEvents(TRACE_LEVEL_ERROR, "block size %u cannot be merged into %u: %08x", Source->BlockSize,
                Target->BlockSize, (ULONG)TRACK_STATUS_BLOCK_SIZE_MISMATCH);
    return TRACK_STATUS_BLOCK_SIZE_MISMATCH;
}

_Use_decl_annotations_
VOID ChangeBitmapSwap(PCHANGE_BITMAP* First, PCHANGE_BITMAP* Second) {
    PCHANGE_BITMAP first = *First;
    *First = *Second;
    *Second = first;
}
