// The change bitmap: one bit per block of a volume, set from the completion path of every
// successful write, held in 64 KiB chunks that are all allocated when the bitmap is created and
// added on demand when a bit beyond the end is set. Also the serialized bitmap, the flat stream
// in which a bitmap is handed to the agent (full resolution) or written to disk (coarsened by 8).
// Runs at IRQL up to DISPATCH_LEVEL; all memory is non-paged.
#pragma once

#include "control/track_status.h"
#include "platform/kernel.h"

#define CHANGE_BITMAP_CHUNK_BYTES 0x10000u                              // bytes in one chunk
#define CHANGE_BITMAP_CHUNK_SHIFT 19u                                   // log2 of the bits in one chunk
#define CHANGE_BITMAP_CHUNK_BITS (1u << CHANGE_BITMAP_CHUNK_SHIFT)      // bits (blocks) in one chunk
#define CHANGE_BITMAP_CHUNK_WORDS (CHANGE_BITMAP_CHUNK_BYTES / sizeof(LONG))
static_assert(CHANGE_BITMAP_CHUNK_BITS == CHANGE_BITMAP_CHUNK_BYTES * 8, "one bit per block");

// Largest number of chunks a bitmap can hold: ChunkCount is 32 bits.
#define CHANGE_BITMAP_MAX_CHUNKS 0xFFFFFFFFull

// Bit i lives in chunk i >> 19, as bit i & 31 of the little-endian 32-bit word (i & 0x7FFFF) >> 5
// of that chunk (the same as bit i & 7 of byte (i & 0x7FFFF) >> 3).
//
// The chunk-pointer array has room for ChunkCapacity pointers, at least ChunkCount; growth doubles
// it (or more, when a write lands far past the end), so adding chunks one at a time copies the
// pointers only a logarithmic number of times. Slots at and above ChunkCount are unused.
typedef struct _CHANGE_BITMAP {
    ULONG BlockSize;         // bytes of volume per bit; a non-zero power of two, fixed at creation
    ULONG ChunkCount;        // _Guarded_by_(Lock): chunks in Chunks, every one allocated
    volatile LONG** Chunks;  // _Guarded_by_(Lock): array of chunk pointers (ChunkCount in use)
    ULONG BlockShift;        // log2 of BlockSize, fixed at creation: a byte offset's block is offset >> BlockShift
    ULONG ChunkCapacity;     // _Guarded_by_(Lock): pointers the Chunks array has room for (>= ChunkCount)
    UCHAR LockGap[64];       // keeps Lock, changed by every recording, off the cache line of the fields above
    EX_SPIN_LOCK Lock;       // shared to set bits and to copy, exclusive to add chunks
} CHANGE_BITMAP, *PCHANGE_BITMAP;

// The serialized bitmap: this header, little-endian and packed, then BitCount / 8 bytes of bits
// (bit i is bit i & 7 of byte SERIALIZED_BITMAP_HEADER_BYTES + (i >> 3) of the stream).
#pragma pack(push, 1)
typedef struct _SERIALIZED_BITMAP {
    ULONG BlockSize;  // bytes of volume per bit of this stream
    ULONG64 BitCount;  // bits that follow the header
} SERIALIZED_BITMAP, *PSERIALIZED_BITMAP;
#pragma pack(pop)
typedef const SERIALIZED_BITMAP* PCSERIALIZED_BITMAP;
#define SERIALIZED_BITMAP_HEADER_BYTES 12u
static_assert(sizeof(SERIALIZED_BITMAP) == SERIALIZED_BITMAP_HEADER_BYTES, "serialized header is 12 bytes");
static_assert(FIELD_OFFSET(SERIALIZED_BITMAP, BitCount) == 4, "BitCount follows BlockSize unaligned");

// Creates an empty bitmap for VolumeSizeBytes with every chunk allocated and publishes it in
// *Bitmap (NULL on entry). TRACK_STATUS_BAD_BLOCK_SIZE for a block size of 0 or not a power of
// two; TRACK_STATUS_NO_MEMORY when an allocation fails or the size needs more chunks than a
// bitmap can count. On failure *Bitmap stays NULL and nothing is left allocated.
_IRQL_requires_max_(DISPATCH_LEVEL)
_Must_inspect_result_ NTSTATUS ChangeBitmapCreate(_Out_ PCHANGE_BITMAP* Bitmap, _In_ ULONG BlockSize, _In_ ULONG64 VolumeSizeBytes);

// Frees the bitmap in *Bitmap (which may be NULL) and clears the field; always TRUE. Takes no
// lock: the owner holds its tracking lock exclusive or is tearing down.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN ChangeBitmapFree(_Inout_ PCHANGE_BITMAP* Bitmap);

// Sets one bit, adding chunks up to the bit's chunk when it lies beyond the end: exactly up to that
// chunk, allocated and zero-filled before the lock is taken exclusive and only published under it
// (another writer that grew the bitmap meanwhile wins, and what it made unneeded is freed). FALSE
// when growing fails or the bit's chunk cannot be counted; bits already set stay set, and the
// chunks allocated before a failed allocation are kept and counted.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN ChangeBitmapSetBit(_In_ PCHANGE_BITMAP Bitmap, _In_ ULONG64 BitIndex);

// Adds zero-filled chunks, in ascending order, until ChunkCount reaches WantedChunkCount, first
// enlarging the pointer array (geometrically) when it has no room. FALSE when an allocation fails;
// the chunks added so far stay, and ChunkCount counts exactly them.
_Requires_lock_held_(Bitmap->Lock)  // exclusive
BOOLEAN ChangeBitmapGrow(_Inout_ PCHANGE_BITMAP Bitmap, _In_ ULONG WantedChunkCount);

// ORs bits FirstBit..LastBit (inclusive, within one chunk) into the chunk, a 32-bit word at a time.
// The caller holds the bitmap lock (either mode). A write's usual range is a single word.
FORCEINLINE VOID ChangeBitmapOrBitsIntoChunk(volatile LONG* Chunk, ULONG FirstBit, ULONG LastBit) {
    ULONG firstWord = FirstBit >> 5;
    ULONG lastWord = LastBit >> 5;
    ULONG firstMask = 0xFFFFFFFFu << (FirstBit & 31);
    ULONG lastMask = 0xFFFFFFFFu >> (31 - (LastBit & 31));
    if (firstWord == lastWord) {
        InterlockedOr(&Chunk[firstWord], (LONG)(firstMask & lastMask));
        return;
    }
    InterlockedOr(&Chunk[firstWord], (LONG)firstMask);
    // Bits are never cleared while the bitmap lives, so storing a word of ones leaves the same word
    // as OR-ing them in, whatever other writers do meanwhile, without a locked operation.
    for (ULONG word = firstWord + 1; word < lastWord; ++word) {
        WriteNoFence(&Chunk[word], (LONG)0xFFFFFFFFu);
    }
    InterlockedOr(&Chunk[lastWord], (LONG)lastMask);
}

// The growth of ChangeBitmapSetBitsInChunk, out of line: grows the bitmap up to chunk ChunkIndex,
// which lay beyond the ChunkCount chunks (with room for Capacity pointers) seen under the lock, and
// sets bits FirstBit..LastBit in it. FALSE when the chunk cannot be counted in 32 bits or growing
// fails.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN ChangeBitmapGrowAndSetBits(_In_ PCHANGE_BITMAP Bitmap, _In_ ULONG64 ChunkIndex, _In_ ULONG FirstBit,
                                   _In_ ULONG LastBit, _In_ ULONG ChunkCount, _In_ ULONG Capacity);

// Sets bits FirstBit..LastBit (inclusive) of chunk ChunkIndex under the lock held shared, growing
// the bitmap up to that chunk first when it lies beyond the end (the shared hold is released and
// the lock taken exclusive). Holding the lock once for the bits of one chunk is the same to every
// observer as holding it for each bit: shared holders run alongside the setter either way, and the
// only exclusive holder, growth, adds chunks without touching the bits of existing ones. FALSE when
// the chunk cannot be counted in 32 bits or growing fails.
_IRQL_requires_max_(DISPATCH_LEVEL)
FORCEINLINE BOOLEAN ChangeBitmapSetBitsInChunk(_In_ PCHANGE_BITMAP Bitmap, _In_ ULONG64 ChunkIndex, _In_ ULONG FirstBit,
                                               _In_ ULONG LastBit) {
    KIRQL oldIrql = ExAcquireSpinLockShared(&Bitmap->Lock);
    if (ChunkIndex < Bitmap->ChunkCount) {
        ChangeBitmapOrBitsIntoChunk(Bitmap->Chunks[ChunkIndex], FirstBit, LastBit);
        ExReleaseSpinLockShared(&Bitmap->Lock, oldIrql);
        return TRUE;
    }
    ULONG count = Bitmap->ChunkCount;
    ULONG capacity = Bitmap->ChunkCapacity;
    ExReleaseSpinLockShared(&Bitmap->Lock, oldIrql);
    return ChangeBitmapGrowAndSetBits(Bitmap, ChunkIndex, FirstBit, LastBit, count, capacity);
}

// ChangeBitmapSetRange for a NULL bitmap, an empty or unrepresentable range, and a range over
// several chunks.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN ChangeBitmapSetRangeOutOfLine(_In_opt_ PCHANGE_BITMAP Bitmap, _In_ ULONG64 Offset, _In_ ULONG64 Length);

// Sets the bits of the blocks that hold bytes [Offset, Offset + Length), in ascending order and
// chunk by chunk, growing as needed; the result is that of setting each bit with
// ChangeBitmapSetBit, stopping at the first failure. FALSE for a NULL bitmap, a range whose last
// byte lies beyond 2^64 - 1, or a bit that cannot be set. A length of 0 sets nothing (TRUE).
// Inline: nearly every write lies in one chunk, which costs a shared lock pair and one
// interlocked OR.
_IRQL_requires_max_(DISPATCH_LEVEL)
FORCEINLINE BOOLEAN ChangeBitmapSetRange(_In_opt_ PCHANGE_BITMAP Bitmap, _In_ ULONG64 Offset, _In_ ULONG64 Length) {
    if (Bitmap != NULL && Length != 0 && Length - 1 <= ~Offset) {
        ULONG64 firstBit = Offset >> Bitmap->BlockShift;
        ULONG64 lastBit = (Offset + Length - 1) >> Bitmap->BlockShift;
        ULONG64 chunkIndex = firstBit >> CHANGE_BITMAP_CHUNK_SHIFT;
        if (chunkIndex == lastBit >> CHANGE_BITMAP_CHUNK_SHIFT) {
            return ChangeBitmapSetBitsInChunk(Bitmap, chunkIndex, (ULONG)(firstBit & (CHANGE_BITMAP_CHUNK_BITS - 1)),
                                              (ULONG)(lastBit & (CHANGE_BITMAP_CHUNK_BITS - 1)));
        }
    }
    return ChangeBitmapSetRangeOutOfLine(Bitmap, Offset, Length);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG ChangeBitmapGetBlockShift(_In_ PCHANGE_BITMAP Bitmap);

// Serializes the bitmap coarsened by 8 (bit j set when byte j of the bitmap is non-zero) into a
// new zero-filled buffer of PrefixBytes + stream bytes, rounded up to a multiple of
// AlignmentBytes, with the stream at offset PrefixBytes; the caller owns the buffer (free it with
// DruvelFreePool). TRACK_STATUS_NO_MEMORY when the buffer cannot be allocated or its size does not
// fit 32 bits; TRACK_STATUS_INVALID_PARAMETER for an alignment of 0. Outputs are written only on
// success.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS ChangeBitmapSerialize(_In_ PCHANGE_BITMAP Bitmap, _In_ ULONG PrefixBytes, _In_ ULONG AlignmentBytes,
                               _Out_ PUCHAR* Buffer, _Out_ PULONG BufferBytes);

// Copies the bitmap in full resolution (header, then every chunk's bytes) to Destination when
// *SizeBytes is at least the needed size; always stores the needed size in *SizeBytes. A size of
// 0 asks for the needed size only. TRACK_STATUS_NO_MEMORY, with the destination untouched, when
// the size is smaller.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS ChangeBitmapCopyOut(_In_ PCHANGE_BITMAP Bitmap, _Inout_ LONG64* SizeBytes,
                             _Out_writes_bytes_opt_(*SizeBytes) PVOID Destination);

// ORs the bits of Source into Target, two serialized streams in private buffers that hold their
// BitCount / 8 bytes of bits. Equal block sizes merge word by word; a source 8 times coarser marks
// all 8 target blocks of each of its set bits. TRACK_STATUS_BLOCK_SIZE_MISMATCH otherwise, and
// TRACK_STATUS_BITMAP_INVALID when a set source bit lies beyond what the target covers (a longer
// history cannot be folded into a shorter bitmap without losing it), both with the target
// unchanged. Takes no lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS SerializedBitmapMerge(_In_ PCSERIALIZED_BITMAP Source, _Inout_ PSERIALIZED_BITMAP Target);

// Exchanges the two bitmap pointers; the owner holds its tracking lock exclusive.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ChangeBitmapSwap(_Inout_ PCHANGE_BITMAP* First, _Inout_ PCHANGE_BITMAP* Second);
