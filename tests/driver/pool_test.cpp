// The driver's pool helpers: zero-filled blocks tagged TVRX, NULL when the pool refuses.
#include "base/pool.h"

#include "tests/support/druvel_test.h"

namespace {

class DruvelPoolTest : public DruvelTest {};

TEST_F(DruvelPoolTest, DruvelAllocatePool_ReusedMemory_ZeroFilled) {
    constexpr SIZE_T kSize = 4096;
    // Dirty a block and give it back, so the next one is likely to reuse that memory.
    auto* dirty = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kSize, DRUVEL_POOL_TAG));
    ASSERT_NE(dirty, nullptr);
    memset(dirty, 0xCC, kSize);
    ExFreePoolWithTag(dirty, DRUVEL_POOL_TAG);

    auto* block = static_cast<UCHAR*>(DruvelAllocatePool(NonPagedPool, kSize, DRUVEL_POOL_TAG));
    ASSERT_NE(block, nullptr);
    for (SIZE_T i = 0; i < kSize; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
    DruvelFreePool(block, DRUVEL_POOL_TAG);
}

TEST_F(DruvelPoolTest, DruvelAllocatePool_InjectedFailure_NullAndNothingAllocated) {
    FaultPoolFailTag(DRUVEL_POOL_TAG);
    EXPECT_EQ(DruvelAllocatePool(NonPagedPool, 64, DRUVEL_POOL_TAG), nullptr);
    FaultInjectReset();
    FaultPoolFailNth(1);
    EXPECT_EQ(DruvelAllocatePool(NonPagedPool, 64, DRUVEL_POOL_TAG), nullptr);
    EXPECT_EQ(VerifierOutstandingPoolBlocks(), 0u);
}

TEST_F(DruvelPoolTest, DruvelPoolTag_InMemoryOrder_Tvrx) {
    const ULONG tag = DRUVEL_POOL_TAG;
    EXPECT_EQ(memcmp(&tag, "TVRX", 4), 0);

    PVOID block = DruvelAllocatePool(NonPagedPool, 8, DRUVEL_POOL_TAG);
    VerifierCapture capture;
    VerifierCheckpointLeaks("unload");
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_NE(capture.Violations()[0].Message.find("tag TVRX: 1 block(s), 8 bytes"), std::string::npos);
    (void)block;  // reclaimed by the checkpoint
}

}  // namespace
