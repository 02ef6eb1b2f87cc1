// The change bitmap: creation sizes and refusals, bit and range setting with growth (and its
// equivalence to setting bit by bit when growth fails), full-resolution copy-out, coarsened
// serialization and the merge of serialized streams.
#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include "base/pool.h"
#include "tests/tracking/tracking_test_support.h"
#include "tracking/change_bitmap.h"

namespace {

using tracking_test::CopyOut;
using tracking_test::SetBits;
using tracking_test::StreamBit;
using tracking_test::SweepPoolFailures;

// The sizes expected further down fix this at 2^19 = 524288 bits, so one chunk holds 65536 bytes
// of bitmap.
constexpr ULONG64 kChunkBits = CHANGE_BITMAP_CHUNK_BITS;
constexpr ULONG64 kMaxU64 = ~0ull;

class ChangeBitmapTest : public DruvelTest {
protected:
    void TearDown() override {
        // Releases whatever a test left behind, including one that stopped at a failed ASSERT.
        // ChangeBitmapFree clears the pointer it is given, so a test that already freed bitmap_
        // arrives here with null, and the call has to accept that.
        ChangeBitmapFree(&bitmap_);
        DruvelTest::TearDown();
    }

    // Creates bitmap_ with `chunks` chunks.
    void CreateChunks(ULONG blockSize, ULONG64 chunks) {
        // The size is an exact multiple of a chunk's coverage, so creation rounds nothing up and
        // gives exactly the requested count. Tests that loop free bitmap_ at the end of each pass,
        // because the fixture has room for one bitmap only.
        ASSERT_EQ(ChangeBitmapCreate(&bitmap_, blockSize, chunks * kChunkBits * blockSize), STATUS_SUCCESS);
    }

    PCHANGE_BITMAP bitmap_ = nullptr;
};

// ---- Creation ---------------------------------------------------------------------------------

struct CreateCase {
    ULONG BlockSize;
    ULONG64 VolumeSize;
    ULONG Chunks;
    ULONG Shift;
};

// The chunk count is the volume size rounded up to blocks, then up to chunks. With 4096-byte
// blocks, kChunkBits * 4096 bytes fill one chunk exactly, and a single byte more makes block
// 524288, which needs a second chunk. A block size of 2^31 on a 2^40 byte volume gives 512 blocks,
// so one chunk and shift 31.
TEST_F(ChangeBitmapTest, ChangeBitmapCreate_VolumeSizes_WholeChunksZeroFilled) {
    const CreateCase cases[] = {
        {4096, 0, 0, 12},
        {4096, kChunkBits * 4096, 1, 12},
        {4096, kChunkBits * 4096 + 1, 2, 12},
        {1, 1, 1, 0},
        {1, kChunkBits + 1, 2, 0},
        {512, 513, 1, 9},
        {0x80000000u, 1ull << 40, 1, 31},
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE("block size " + std::to_string(c.BlockSize) + ", volume size " + std::to_string(c.VolumeSize));
        PCHANGE_BITMAP bitmap = nullptr;
        ASSERT_EQ(ChangeBitmapCreate(&bitmap, c.BlockSize, c.VolumeSize), STATUS_SUCCESS);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->ChunkCount, c.Chunks);
        EXPECT_EQ(bitmap->BlockSize, c.BlockSize);
        EXPECT_EQ(bitmap->BlockShift, c.Shift);
        EXPECT_EQ(ChangeBitmapGetBlockShift(bitmap), c.Shift);
        EXPECT_EQ(bitmap->Lock, 0);
        // An empty list of set bits over the full copy shows that the chunks were cleared and not
        // just counted.
        EXPECT_TRUE(SetBits(CopyOut(bitmap)).empty());
        EXPECT_TRUE(ChangeBitmapFree(&bitmap));
        EXPECT_EQ(bitmap, nullptr);
    }
}

TEST_F(ChangeBitmapTest, ChangeBitmapCreate_BlockSizeNotPowerOfTwo_RefusedWithoutAllocating) {
    // Zero is refused with the rest although it has no bit set at all, and 0x80000001 is a valid
    // top bit spoiled by the lowest one.
    for (ULONG blockSize : {0u, 3u, 96u, 4097u, 0x80000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("block size " + std::to_string(blockSize));
        // An unchanged count after the call shows that the block size is checked before anything
        // is allocated, so a refusal has nothing to undo.
        uint64_t allocations = FaultPoolAllocationCount();
        EXPECT_EQ(ChangeBitmapCreate(&bitmap_, blockSize, 1 << 20), TRACK_STATUS_BAD_BLOCK_SIZE);
        EXPECT_EQ(bitmap_, nullptr);
        EXPECT_EQ(FaultPoolAllocationCount(), allocations);
    }
}

// Sizes whose block or chunk count overflows, or needs more chunks than 32 bits count: a bitmap
// with fewer chunks would silently miss blocks.
TEST_F(ChangeBitmapTest, ChangeBitmapCreate_SizeBeyondCountableChunks_NoMemoryWithoutAllocating) {
    // Chunks and Shift are unused here. In the second row, size - 1 + 2^31 is exactly 2^64 and
    // wraps to 0, which would look like an empty volume. In the last row, 2^60 bytes / 2^9 are
    // 2^51 blocks, and / 2^19 are 2^32 chunks, which a 32-bit count would store as 0.
    const CreateCase cases[] = {
        {4096, kMaxU64, 0, 0},                            // size - 1 + block size wraps
        {0x80000000u, kMaxU64 - 0x7FFFFFFFull + 1, 0, 0},  // the smallest size that wraps
        {1, kMaxU64, 0, 0},                               // blocks + 0x7FFFF wraps
        {1, 1ull << 51, 0, 0},                            // 2^32 chunks: 0 in 32 bits
        {512, 1ull << 60, 0, 0},                          // 2^32 chunks
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE("block size " + std::to_string(c.BlockSize) + ", volume size " + std::to_string(c.VolumeSize));
        uint64_t allocations = FaultPoolAllocationCount();
        EXPECT_EQ(ChangeBitmapCreate(&bitmap_, c.BlockSize, c.VolumeSize), TRACK_STATUS_NO_MEMORY);
        EXPECT_EQ(bitmap_, nullptr);
        EXPECT_EQ(FaultPoolAllocationCount(), allocations);
    }
}

TEST_F(ChangeBitmapTest, ChangeBitmapCreate_EachAllocationFails_NoMemoryAndNothingLeft) {
    // The sweep repeats the creation with a different allocation refused in each run and tells the
    // check whether a refusal took place. The setup step is empty because creation needs no
    // earlier state.
    uint64_t runs = SweepPoolFailures([] {}, [this] { return ChangeBitmapCreate(&bitmap_, 4096, 3 * kChunkBits * 4096); },
                                      [this](NTSTATUS status, bool injected) {
                                          if (injected) {
                                              EXPECT_EQ(status, TRACK_STATUS_NO_MEMORY);
                                              // The output pointer must stay null at whichever
                                              // allocation creation stopped, so a caller can't get
                                              // hold of a bitmap with only some of its chunks.
                                              EXPECT_EQ(bitmap_, nullptr);
                                          } else {
                                              EXPECT_EQ(status, STATUS_SUCCESS);
                                              ASSERT_NE(bitmap_, nullptr);
                                              EXPECT_EQ(bitmap_->ChunkCount, 3u);
                                          }
                                          // Needed for the clean run, which leaves a real bitmap;
                                          // after a refused run the pointer is null and this does
                                          // nothing.
                                          ChangeBitmapFree(&bitmap_);
                                      });
    EXPECT_EQ(runs, 6u);  // header, chunk array, three chunks, then a clean run
}

// ---- Setting bits and ranges ---------------------------------------------------------------------

struct RangeCase {
    ULONG BlockSize;
    // Offset and Length are in bytes, while FirstBit and LastBit below are block numbers.
    ULONG64 Offset;
    ULONG64 Length;
    ULONG64 FirstBit;  // bits FirstBit..LastBit set, nothing else; none when Length is 0
    ULONG64 LastBit;
    ULONG ChunksAfter;  // the bitmap starts with one chunk
};

TEST_F(ChangeBitmapTest, ChangeBitmapSetRange_Ranges_SetExactlyTheirBlocks) {
    const RangeCase cases[] = {
        {4096, 4095, 2, 0, 1, 1},
        {4096, 4096, 4096, 1, 1, 1},
        {4096, 8191, 1, 1, 1, 1},
        {4096, 0, 0, 0, 0, 1},
        {1, 0, 1, 0, 0, 1},
        {1, 31, 2, 31, 32, 1},                                             // across a word boundary
        {1, 0, 32, 0, 31, 1},                                              // one whole word
        {1, 5, 100, 5, 104, 1},                                            // partial, whole, partial words
        {512, 512 * 30, 512 * 70, 30, 99, 1},
        {1, kChunkBits - 3, 6, kChunkBits - 3, kChunkBits + 2, 2},         // into a new chunk
        {1, 3, 3 * kChunkBits, 3, 3 * kChunkBits + 2, 4},                  // across several new chunks
        {1, kChunkBits - 32, 64, kChunkBits - 32, kChunkBits + 31, 2},     // word-aligned across chunks
        // Within one chunk far from the volume's start: the chunk is the bit's index >> 19.
        {4096, (3ull << 29) + 8192, 65536, 393218, 393233, 1},            // beyond 1.5 GiB, chunk 0
        {4096, 3ull << 30, 4096 * 40, 786432, 786471, 2},                  // 3 GiB: chunk 1
        {4096, (5ull << 30) + 4095, 2, 1310720, 1310721, 3},               // 5 GiB: chunk 2
        {512, (193ull << 20) + 512, 4096, 395265, 395272, 1},              // beyond 192 MiB, chunk 0
        {512, 600ull << 20, 512 * 100, 1228800, 1228899, 3},               // 600 MiB: chunk 2
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE("block size " + std::to_string(c.BlockSize) + ", offset " + std::to_string(c.Offset) +
                     ", length " + std::to_string(c.Length));
        CreateChunks(c.BlockSize, 1);
        EXPECT_TRUE(ChangeBitmapSetRange(bitmap_, c.Offset, c.Length));
        EXPECT_EQ(bitmap_->ChunkCount, c.ChunksAfter);
        std::vector<uint64_t> bits = SetBits(CopyOut(bitmap_));
        if (c.Length == 0) {
            EXPECT_TRUE(bits.empty());
        } else {
            ASSERT_EQ(bits.size(), c.LastBit - c.FirstBit + 1);
            EXPECT_EQ(bits.front(), c.FirstBit);
            EXPECT_EQ(bits.back(), c.LastBit);
        }
        ChangeBitmapFree(&bitmap_);
    }
}

// Random ranges over four chunks, at both usual block sizes, against a bit-by-bit reference: each
// range sets exactly the blocks that hold its bytes, in whichever chunk they lie.
TEST_F(ChangeBitmapTest, ChangeBitmapSetRange_RandomRanges_SameAsReference) {
    std::mt19937_64 random(20270104);
    for (ULONG blockSize : {512u, 4096u}) {
        SCOPED_TRACE("block size " + std::to_string(blockSize));
        const ULONG64 blocks = 4 * kChunkBits;
        CreateChunks(blockSize, 4);
        std::vector<bool> reference(blocks);
        for (int i = 0; i < 250; ++i) {
            // Mostly short writes anywhere, some long ones that cross chunks.
            const ULONG64 offset = random() % (blocks * blockSize - 1);
            const ULONG64 longest = (i % 8 == 0) ? 3 * kChunkBits * blockSize / 2 : 256 * 1024;
            const ULONG64 length = 1 + random() % std::min(longest, blocks * blockSize - offset);
            ASSERT_TRUE(ChangeBitmapSetRange(bitmap_, offset, length));
            for (ULONG64 b = offset / blockSize; b <= (offset + length - 1) / blockSize; ++b) reference[b] = true;
        }
        EXPECT_EQ(bitmap_->ChunkCount, 4u);
        const std::vector<uint64_t> bits = SetBits(CopyOut(bitmap_));
        std::vector<uint64_t> expected;
        for (ULONG64 b = 0; b < blocks; ++b) {
            if (reference[b]) expected.push_back(b);
        }
        EXPECT_EQ(bits, expected);
        ChangeBitmapFree(&bitmap_);
    }
}

// The count after growth is Bit / kChunkBits + 1. Bit 2 * kChunkBits is the first bit of chunk 2,
// so three chunks must exist afterwards.
TEST_F(ChangeBitmapTest, ChangeBitmapSetBit_BeyondEnd_GrowsExactlyToThatChunk) {
    struct {
        ULONG64 Bit;
        ULONG ChunksAfter;
    } const cases[] = {
        {2 * kChunkBits, 3},          // the first bit past the end: one chunk more
        {5 * kChunkBits + 77, 6},     // three chunks past the end: all three added, zero-filled
        {kChunkBits + 5, 2},          // inside: nothing added
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bit " + std::to_string(c.Bit));
        CreateChunks(4096, 2);
        EXPECT_TRUE(ChangeBitmapSetBit(bitmap_, c.Bit));
        EXPECT_EQ(bitmap_->ChunkCount, c.ChunksAfter);
        EXPECT_EQ(SetBits(CopyOut(bitmap_)), std::vector<uint64_t>{c.Bit});
        ChangeBitmapFree(&bitmap_);
    }
}

// Growing one chunk at a time enlarges the pointer array by doubling: 64 chunks added to one cost
// 64 chunk allocations and only 7 arrays (2, 4, ... 128 slots), and a write far past the end adds
// all its chunks with one array. Every chunk is counted, zero-filled, and nothing leaks.
TEST_F(ChangeBitmapTest, ChangeBitmapSetBit_GrowingChunkByChunk_ArrayGrowsGeometrically) {
    struct {
        ULONG64 Step;  // chunks between the bits set
        ULONG64 Last;  // chunk of the last bit
        uint64_t Allocations;
        // The new capacity is the larger of twice the old one and the count needed. Single steps
        // to 65 chunks pass through 2, 4, 8 and so on up to 128, while a jump from 1 chunk to 101
        // takes exactly 101 because doubling would give only 2.
        ULONG Capacity;
    } const cases[] = {
        {1, 64, 64 + 7, 128},
        {100, 100, 100 + 1, 101},  // one write far past the end: its 100 chunks and one array
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.Step));
        CreateChunks(4096, 1);
        // Taken after CreateChunks so that the header, array and first chunk made there are left
        // out of the expected number.
        uint64_t before = FaultPoolAllocationCount();
        // With step 1 this sets a bit in each of chunks 1 to 64; with step 100 it runs once, as
        // the next chunk, 200, is beyond Last.
        for (ULONG64 chunk = c.Step; chunk <= c.Last; chunk += c.Step) {
            ASSERT_TRUE(ChangeBitmapSetBit(bitmap_, chunk * kChunkBits + 3));
        }
        EXPECT_EQ(FaultPoolAllocationCount() - before, c.Allocations);
        EXPECT_EQ(bitmap_->ChunkCount, c.Last + 1);
        EXPECT_EQ(bitmap_->ChunkCapacity, c.Capacity);
        std::vector<uint64_t> expected;
        for (ULONG64 chunk = c.Step; chunk <= c.Last; chunk += c.Step) expected.push_back(chunk * kChunkBits + 3);
        EXPECT_EQ(SetBits(CopyOut(bitmap_)), expected);
        ChangeBitmapFree(&bitmap_);
        // Checked after the free, so it also covers the smaller pointer arrays that were replaced
        // along the way.
        EXPECT_EQ(VerifierOutstandingPoolBlocks(), 0u);
    }
}

// Ranges that cannot be recorded: the caller resets tracking rather than record a wrong bit.
TEST_F(ChangeBitmapTest, ChangeBitmapSetRange_Unrecordable_FalseAndNothingSet) {
    CreateChunks(4096, 1);
    // Compared again after all the calls: a refused range must be turned down before growth
    // starts, or it could leave new chunks behind although it returned FALSE.
    uint64_t allocations = FaultPoolAllocationCount();
    EXPECT_FALSE(ChangeBitmapSetRange(nullptr, 0, 4096));
    // The last byte would be kMaxU64 + 2 - 1, which wraps to 0 and would mark the start of the
    // volume instead.
    EXPECT_FALSE(ChangeBitmapSetRange(bitmap_, kMaxU64, 2));                  // last byte beyond 2^64 - 1
    // 2^63 / 4096 is block 2^51, and 2^51 / 2^19 is chunk 2^32. Cut to 32 bits that is chunk 0,
    // which exists, so a lost high half would set a wrong bit without any sign of failure.
    EXPECT_FALSE(ChangeBitmapSetRange(bitmap_, 1ull << 63, 4096));            // chunk 2^32
    EXPECT_FALSE(ChangeBitmapSetBit(bitmap_, CHANGE_BITMAP_MAX_CHUNKS << 19));  // its chunk count would be 2^32
    EXPECT_FALSE(ChangeBitmapSetBit(bitmap_, kMaxU64));
    // The offset alone lies in a block that could not be recorded, so an empty range has to be
    // accepted before the limits are checked.
    EXPECT_TRUE(ChangeBitmapSetRange(bitmap_, kMaxU64, 0));                   // no byte at all
    EXPECT_EQ(FaultPoolAllocationCount(), allocations);
    EXPECT_EQ(bitmap_->ChunkCount, 1u);
    EXPECT_TRUE(SetBits(CopyOut(bitmap_)).empty());
}

// When growth fails part-way, a range leaves exactly what setting its bits one by one with
// ChangeBitmapSetBit (stopping at the first failure) leaves: result, chunk count and bits.
TEST_F(ChangeBitmapTest, ChangeBitmapSetRange_GrowthFails_SameAsBitByBit) {
    // Block size is 1 in this test, so byte offsets and bit numbers are the same. The range takes
    // the last 40 bits of chunk 0, all of chunk 1 and the first 41 bits of chunk 2, which makes it
    // grow twice.
    constexpr ULONG64 kFirstBit = kChunkBits - 40;
    constexpr ULONG64 kLastBit = 2 * kChunkBits + 40;  // from the end of chunk 0 into chunk 2
    uint64_t k = 1;
    for (;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " refused");
        PCHANGE_BITMAP bitByBit = nullptr;
        CreateChunks(1, 1);
        ASSERT_EQ(ChangeBitmapCreate(&bitByBit, 1, kChunkBits), STATUS_SUCCESS);

        // The refusal is armed only once both bitmaps exist, so k counts the allocations of the
        // growth alone. It is armed afresh for the second bitmap so that both meet the refusal at
        // the same point.
        FaultInjectReset();
        FaultPoolFailNth(k);
        // With k = 3 the growth to chunk 2 fails after chunk 1 is in place. The call then returns
        // FALSE but keeps two chunks, with the 40 bits of chunk 0 and the whole of chunk 1 set.
        BOOLEAN rangeResult = ChangeBitmapSetRange(bitmap_, kFirstBit, kLastBit - kFirstBit + 1);
        bool injected = FaultPoolFailureCount() != 0;
        FaultInjectReset();
        FaultPoolFailNth(k);
        BOOLEAN bitResult = TRUE;
        for (ULONG64 bit = kFirstBit; bit <= kLastBit && bitResult; ++bit) {
            bitResult = ChangeBitmapSetBit(bitByBit, bit);
        }
        // On the clean run the refusal is still pending, so it is cleared before the copies and
        // the next pass allocate.
        FaultInjectReset();

        EXPECT_EQ(rangeResult, !injected);
        EXPECT_EQ(rangeResult, bitResult);
        EXPECT_EQ(bitmap_->ChunkCount, bitByBit->ChunkCount);
        EXPECT_TRUE(CopyOut(bitmap_) == CopyOut(bitByBit));
        ChangeBitmapFree(&bitmap_);
        ChangeBitmapFree(&bitByBit);
        EXPECT_EQ(VerifierOutstandingPoolBlocks(), 0u);
        // The limit of 100 ends the loop if no run ever comes out clean; the check on k below then
        // fails.
        if (!injected || k == 100) break;
    }
    // The count also shows that a range grows one chunk at a time, as single bits do. Going
    // straight to three chunks would take one array and two chunks, and the loop would end at 4.
    EXPECT_EQ(k, 5u);  // array and chunk for chunk 1, the same for chunk 2, then a clean run
}

// ---- Copy-out -------------------------------------------------------------------------------------

TEST_F(ChangeBitmapTest, ChangeBitmapCopyOut_CallerSizes_CopyOrReportNeeded) {
    CreateChunks(4096, 2);
    ASSERT_TRUE(ChangeBitmapSetBit(bitmap_, 0));
    ASSERT_TRUE(ChangeBitmapSetBit(bitmap_, kChunkBits + 13));
    // Each chunk copies out as 524288 / 8 = 65536 bytes, after a 12-byte header, so 131084 bytes
    // in all.
    constexpr LONG64 kNeeded = 2 * 65536 + 12;
    struct {
        // The size is signed, so negative values have to count as too small rather than turn into
        // huge unsigned sizes.
        LONG64 Given;
        NTSTATUS Status;
    } const cases[] = {
        {kNeeded, STATUS_SUCCESS},
        {kNeeded + 100, STATUS_SUCCESS},
        {kNeeded - 1, TRACK_STATUS_NO_MEMORY},
        {0, TRACK_STATUS_NO_MEMORY},
        {-1, TRACK_STATUS_NO_MEMORY},
        {LLONG_MIN, TRACK_STATUS_NO_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.Given));
        // The fill makes any stray write visible, both in a refused copy and in the 100 bytes
        // beyond the needed size.
        std::vector<UCHAR> destination(kNeeded + 100, 0xCC);
        LONG64 size = c.Given;
        EXPECT_EQ(ChangeBitmapCopyOut(bitmap_, &size, destination.data()), c.Status);
        // The needed size is reported on success as well as on refusal, so a caller can ask with
        // 0, allocate and call again, and one that passed too much learns how much was filled.
        EXPECT_EQ(size, kNeeded);
        if (c.Status != STATUS_SUCCESS) {
            EXPECT_EQ(std::count(destination.begin(), destination.end(), 0xCC), (long)destination.size());
            continue;
        }
        SERIALIZED_BITMAP header;
        memcpy(&header, destination.data(), sizeof(header));
        EXPECT_EQ((ULONG)header.BlockSize, 4096u);
        EXPECT_EQ((ULONG64)header.BitCount, 2 * kChunkBits);
        std::vector<UCHAR> stream(destination.begin(), destination.begin() + kNeeded);
        EXPECT_EQ(SetBits(stream), (std::vector<uint64_t>{0, kChunkBits + 13}));
        EXPECT_EQ(destination[kNeeded], 0xCC) << "written beyond the needed size";
    }
}

TEST_F(ChangeBitmapTest, ChangeBitmapCopyOut_EmptyVolume_HeaderOnly) {
    ASSERT_EQ(ChangeBitmapCreate(&bitmap_, 512, 0), STATUS_SUCCESS);
    // Exactly the size of the header, so a volume with no blocks must need nothing more.
    UCHAR destination[12];
    LONG64 size = sizeof(destination);
    EXPECT_EQ(ChangeBitmapCopyOut(bitmap_, &size, destination), STATUS_SUCCESS);
    EXPECT_EQ(size, 12);
    SERIALIZED_BITMAP header;
    memcpy(&header, destination, sizeof(header));
    EXPECT_EQ((ULONG)header.BlockSize, 512u);
    EXPECT_EQ((ULONG64)header.BitCount, 0u);
}

// ---- Coarsened serialization ------------------------------------------------------------------

// The reference rule: coarsened bit j is set when full-resolution byte j is non-zero.
std::vector<UCHAR> CoarsenReference(const std::vector<UCHAR>& fullStream) {
    size_t fullBytes = fullStream.size() - SERIALIZED_BITMAP_HEADER_BYTES;
    // One output bit stands for one input byte, that is for eight blocks. The division is exact
    // because whole chunks are copied out.
    std::vector<UCHAR> coarse(fullBytes / 8);
    for (size_t j = 0; j < fullBytes; ++j) {
        // Bits count from the lowest upwards: input byte 5 sets bit 5 of output byte 0, which is
        // 0x20.
        if (fullStream[SERIALIZED_BITMAP_HEADER_BYTES + j] != 0) coarse[j / 8] |= (UCHAR)(1u << (j % 8));
    }
    return coarse;
}

struct SerializeCase {
    ULONG Chunks;
    ULONG Prefix;
    // The total size is rounded up to a multiple of this, which need not be a power of two: the
    // cases use 3 and 8204.
    ULONG Alignment;
    ULONG BufferBytes;
};

TEST_F(ChangeBitmapTest, ChangeBitmapSerialize_PrefixAndAlignment_Layout) {
    // A chunk shrinks to 65536 / 8 = 8192 bytes, so one chunk with its header takes 8204. With
    // prefix 512 that is 8716, which rounds up to 12288 at alignment 4096 and to 9216 at 512.
    const SerializeCase cases[] = {
        {1, 512, 4096, 12288},  // 512 + 8204 rounded up
        {1, 512, 512, 9216},
        {1, 0, 1, 8204},
        {2, 7, 3, 16404},       // 7 + 12 + 16384 = 16403, rounded up to 3
        {0, 512, 512, 1024},    // header only
        {1, 0, 8204, 8204},
    };
    for (const SerializeCase& c : cases) {
        SCOPED_TRACE("chunks " + std::to_string(c.Chunks) + ", prefix " + std::to_string(c.Prefix) + ", alignment " +
                     std::to_string(c.Alignment));
        ASSERT_EQ(ChangeBitmapCreate(&bitmap_, 4096, (ULONG64)c.Chunks * kChunkBits * 4096), STATUS_SUCCESS);
        if (c.Chunks != 0) {
            ASSERT_TRUE(ChangeBitmapSetRange(bitmap_, 0, (ULONG64)c.Chunks * kChunkBits * 4096));
        }
        PUCHAR buffer = nullptr;
        ULONG bufferBytes = 0;
        ASSERT_EQ(ChangeBitmapSerialize(bitmap_, c.Prefix, c.Alignment, &buffer, &bufferBytes), STATUS_SUCCESS);
        EXPECT_EQ(bufferBytes, c.BufferBytes);
        SERIALIZED_BITMAP header;
        memcpy(&header, buffer + c.Prefix, sizeof(header));
        // The header describes the coarse form: each bit covers 8 * 4096 bytes, and a chunk has
        // 524288 / 8 = 65536 such bits.
        EXPECT_EQ((ULONG)header.BlockSize, 8u * 4096);
        EXPECT_EQ((ULONG64)header.BitCount, (ULONG64)c.Chunks * 65536);
        size_t dataEnd = c.Prefix + 12 + (size_t)c.Chunks * 8192;
        // Walks the whole buffer except the header. The prefix and the padding after dataEnd must
        // be zero, so no leftover pool contents reach whoever uses the buffer.
        for (size_t i = 0; i < bufferBytes; ++i) {
            UCHAR expected = i >= c.Prefix + 12 && i < dataEnd ? 0xFF : 0;  // every block written
            if (i >= c.Prefix && i < c.Prefix + 12) continue;
            ASSERT_EQ(buffer[i], expected) << "byte " << i;
        }
        // The buffer belongs to the caller and is released with the driver's pool tag.
        DruvelFreePool(buffer, DRUVEL_POOL_TAG);
        ChangeBitmapFree(&bitmap_);
    }
}

TEST_F(ChangeBitmapTest, ChangeBitmapSerialize_Patterns_OneBitPerNonZeroByte) {
    CreateChunks(4096, 2);
    ASSERT_TRUE(ChangeBitmapSetBit(bitmap_, 5 * 8));  // byte 5 = 0x01 alone
    PUCHAR buffer = nullptr;
    ULONG bufferBytes = 0;
    ASSERT_EQ(ChangeBitmapSerialize(bitmap_, 0, 1, &buffer, &bufferBytes), STATUS_SUCCESS);
    EXPECT_EQ(buffer[12], 0x20);
    EXPECT_EQ(std::count(buffer + 13, buffer + bufferBytes, 0), (long)bufferBytes - 13);
    DruvelFreePool(buffer, DRUVEL_POOL_TAG);

    // Random bits at several densities, and the last bytes of each chunk, against the rule.
    std::mt19937_64 random(7);
    // The fixed seed gives the same bits on every run, so a failure can be repeated.
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(ChangeBitmapSetBit(bitmap_, random() % (2 * kChunkBits)));
    // Marks 4096 blocks in a row from the middle of chunk 0, which makes 512 neighbouring bytes
    // 0xFF.
    ASSERT_TRUE(ChangeBitmapSetRange(bitmap_, (kChunkBits / 2) * 4096, 4096 * 4096));
    ASSERT_TRUE(ChangeBitmapSetBit(bitmap_, kChunkBits - 1));
    // The lowest bit of the very last byte of the bitmap, so an implementation that stops early or
    // tests only the high bits would miss it.
    ASSERT_TRUE(ChangeBitmapSetBit(bitmap_, 2 * kChunkBits - 8));
    // A prefix of 3 puts the bits at offset 15, so the output must not depend on an aligned
    // position.
    ASSERT_EQ(ChangeBitmapSerialize(bitmap_, 3, 1, &buffer, &bufferBytes), STATUS_SUCCESS);
    std::vector<UCHAR> expected = CoarsenReference(CopyOut(bitmap_));
    ASSERT_EQ(bufferBytes, 3 + 12 + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer + 3 + 12));
    DruvelFreePool(buffer, DRUVEL_POOL_TAG);
}

TEST_F(ChangeBitmapTest, ChangeBitmapSerialize_Refused_OutputsUntouched) {
    CreateChunks(4096, 1);
    // Recognisable dummy values: if any refusal below stored a result, the checks at the end would
    // see it.
    PUCHAR buffer = (PUCHAR)0x1;
    ULONG bufferBytes = 7;
    // No size is a multiple of 0, so this is reported as a bad argument and not as a lack of
    // memory.
    EXPECT_EQ(ChangeBitmapSerialize(bitmap_, 512, 0, &buffer, &bufferBytes), TRACK_STATUS_INVALID_PARAMETER);
    // The prefix alone fills 32 bits, so adding the header and bits must be caught as an overflow.
    // A wrapped total would give a buffer far too small for its contents.
    EXPECT_EQ(ChangeBitmapSerialize(bitmap_, 0xFFFFFFFFu, 1, &buffer, &bufferBytes), TRACK_STATUS_NO_MEMORY);
    FaultPoolFailNth(1);
    EXPECT_EQ(ChangeBitmapSerialize(bitmap_, 512, 512, &buffer, &bufferBytes), TRACK_STATUS_NO_MEMORY);
    // Shows that the last call got as far as allocating, so its status comes from the refused
    // allocation and not from an argument check.
    EXPECT_EQ(FaultPoolFailureCount(), 1u);
    EXPECT_EQ(buffer, (PUCHAR)0x1);
    EXPECT_EQ(bufferBytes, 7u);
}

// ---- Merge ----------------------------------------------------------------------------------------

// A serialized stream with `bitCount` bits whose bytes start as `bits` (zero-padded).
std::vector<UCHAR> Stream(ULONG blockSize, ULONG64 bitCount, std::vector<UCHAR> bits) {
    // The vector starts zeroed, which supplies the padding. bitCount must be a multiple of 8, and
    // `bits` no longer than bitCount / 8 bytes.
    std::vector<UCHAR> stream(12 + bitCount / 8);
    SERIALIZED_BITMAP header{blockSize, bitCount};
    memcpy(stream.data(), &header, sizeof(header));
    std::copy(bits.begin(), bits.end(), stream.begin() + 12);
    return stream;
}

struct MergeCase {
    const char* Name;
    std::vector<UCHAR> Source;
    std::vector<UCHAR> Target;
    NTSTATUS Status;
    std::vector<UCHAR> TargetAfter;
};

TEST_F(ChangeBitmapTest, SerializedBitmapMerge_BlockSizePairs_MergeOrMismatch) {
    const MergeCase cases[] = {
        {"equal sizes OR word by word over the shorter count",
         Stream(4096, 64, {0x01, 0, 0, 0x80, 0, 0, 0, 0}), Stream(4096, 40, {0x02, 0, 0, 0, 0x11}),
         STATUS_SUCCESS, Stream(4096, 40, {0x03, 0, 0, 0x80, 0x11})},  // byte 4 is past the last whole word
        {"equal sizes, set source bits past the merged words refused",
         Stream(4096, 64, {0x01, 0, 0, 0, 0x0F, 0, 0, 0}), Stream(4096, 40, {0x02, 0, 0, 0, 0}),
         TRACK_STATUS_BITMAP_INVALID, Stream(4096, 40, {0x02, 0, 0, 0, 0})},
        {"equal sizes, a set bit in the source's last word refused",
         Stream(4096, 64, {0, 0, 0, 0, 0, 0, 0, 0x80}), Stream(4096, 32, {0x02, 0, 0, 0}),
         TRACK_STATUS_BITMAP_INVALID, Stream(4096, 32, {0x02, 0, 0, 0})},
        {"equal sizes, target longer", Stream(512, 32, {0xFF, 0, 0, 1}), Stream(512, 64, {0, 0, 0, 0, 0x10}),
         STATUS_SUCCESS, Stream(512, 64, {0xFF, 0, 0, 1, 0x10})},
        {"source 8 times coarser marks 8 target blocks per bit", Stream(8 * 4096, 64, {0x81}),
         Stream(4096, 128, {}), STATUS_SUCCESS,
         Stream(4096, 128, {0xFF, 0, 0, 0, 0, 0, 0, 0xFF})},
        {"coarser source keeps the target's other bits", Stream(8 * 4096, 64, {0x05}),
         Stream(4096, 64, {0x01, 0x10, 0, 0x80, 0, 0, 0, 0}), STATUS_SUCCESS,
         Stream(4096, 64, {0xFF, 0x10, 0xFF, 0x80, 0, 0, 0, 0})},
        {"coarser source limited by the target", Stream(8 * 4096, 64, {0x01, 0}), Stream(4096, 64, {}),
         STATUS_SUCCESS, Stream(4096, 64, {0xFF})},  // target holds 8 bytes: one source byte
        {"coarser source with set bits beyond the target refused", Stream(8 * 4096, 64, {0x01, 0x01}),
         Stream(4096, 64, {}), TRACK_STATUS_BITMAP_INVALID, Stream(4096, 64, {})},
        {"finer source", Stream(4096, 64, {0xFF}), Stream(8192, 64, {}), TRACK_STATUS_BLOCK_SIZE_MISMATCH,
         Stream(8192, 64, {})},
        {"coarser by 16", Stream(65536, 64, {0xFF}), Stream(4096, 64, {0x01}), TRACK_STATUS_BLOCK_SIZE_MISMATCH,
         Stream(4096, 64, {0x01})},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<UCHAR> source = c.Source;
        std::vector<UCHAR> target = c.Target;
        EXPECT_EQ(SerializedBitmapMerge((PCSERIALIZED_BITMAP)source.data(), (PSERIALIZED_BITMAP)target.data()), c.Status);
        EXPECT_EQ(target, c.TargetAfter);
        EXPECT_EQ(source, c.Source);
    }
}

}  // namespace
