// Helpers shared by the tracking tests: reading a bitmap back through its full-resolution copy, and
// the sweep that fails each pool allocation of a scenario in turn.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/druvel_test.h"
#include "tracking/change_bitmap.h"

namespace tracking_test {

// The bitmap's full-resolution serialized stream (header and bits).
inline std::vector<UCHAR> CopyOut(PCHANGE_BITMAP bitmap) {
    LONG64 size = 0;
    EXPECT_EQ(ChangeBitmapCopyOut(bitmap, &size, nullptr), TRACK_STATUS_NO_MEMORY);
    std::vector<UCHAR> stream((size_t)size);
    EXPECT_EQ(ChangeBitmapCopyOut(bitmap, &size, stream.data()), STATUS_SUCCESS);
    return stream;
}

// Bit `bit` of a serialized stream (header included).
inline bool StreamBit(const std::vector<UCHAR>& stream, uint64_t bit) {
    return (stream[SERIALIZED_BITMAP_HEADER_BYTES + bit / 8] >> (bit % 8)) & 1;
}

// Indexes of the set bits of a serialized stream.
inline std::vector<uint64_t> SetBits(const std::vector<UCHAR>& stream) {
    std::vector<uint64_t> bits;
    for (size_t byte = SERIALIZED_BITMAP_HEADER_BYTES; byte < stream.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            if ((stream[byte] >> bit) & 1) bits.push_back((byte - SERIALIZED_BITMAP_HEADER_BYTES) * 8 + bit);
        }
    }
    return bits;
}

// Runs a scenario with its k-th pool allocation refused, for k = 1, 2, ... until a run meets no
// refusal. prepare() builds the starting point with every allocation allowed; act() runs the
// operation under test and returns its result; check(result, injected) checks the outcome and
// frees everything, after which no pool block may be left. Returns the number of runs.
template <typename Prepare, typename Act, typename Check>
uint64_t SweepPoolFailures(Prepare prepare, Act act, Check check) {
    constexpr uint64_t kMaxRuns = 1000;
    for (uint64_t k = 1; k <= kMaxRuns; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " refused");
        prepare();
        FaultInjectReset();
        FaultPoolFailNth(k);
        auto result = act();
        bool injected = FaultPoolFailureCount() != 0;
        FaultInjectReset();
        check(result, injected);
        EXPECT_EQ(VerifierOutstandingPoolBlocks(), 0u) << "pool blocks left";
        if (!injected) return k;
    }
    ADD_FAILURE() << "the scenario still allocates after " << kMaxRuns << " runs";
    return kMaxRuns;
}

}  // namespace tracking_test
