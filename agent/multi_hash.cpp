// Interleaved SHA-256 with the x86 SHA extensions (sha256rnds2, sha256msg1/2). The state of each
// message is kept as the instructions want it: ABEF and CDGH.
#include "agent/multi_hash.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace agent {

namespace {

#if defined(__x86_64__)

// Hashes several messages of equal length at once by taking N SHA-256 states through the same
// rounds side by side, so that the processor can overlap their instructions. HashBlocks sets a
// short last block apart and passes the rest to HashMany, which takes groups of eight, then four,
// and leaves the remainder, or everything when the CPU lacks the instructions, to HashOf.
// HashTogether sets up the states, feeds whole blocks and then the padding to Compress, and stores
// the digests.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
// Both tables are aligned to 16 bytes because _mm_load_si128 faults on an unaligned address.
alignas(16) constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Compress and HashTogether are built for these instruction sets whatever the CPU, so each must be
// confirmed before they are called; an unsupported instruction would end the process.
bool HasShaInstructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & (1u << 29)) == 0) return false;  // SHA
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    return (c & (1u << 19)) != 0 && (c & (1u << 9)) != 0;  // SSE4.1, SSSE3
}

// One 64-byte block of each of N messages.
template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) void Compress(__m128i (&abef)[N], __m128i (&cdgh)[N],
                                                          const uint8_t* const (&blocks)[N]) {
    // Reverses the bytes of each 32-bit word, since SHA-256 reads its message big-endian: bytes 61
    // 62 63 80 become 0x61626380.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i words[N][4], startAbef[N], startCdgh[N];
    for (int n = 0; n < N; ++n) startAbef[n] = abef[n], startCdgh[n] = cdgh[n];
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
        // Rounds 4 group to 4 group + 3; words[n][group % 4] holds their message words.
        const __m128i round = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group));
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) {
            __m128i w;
            if (group < 4) {
                w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[n] + 16 * group)), swap);
            } else {
                // The schedule looks back sixteen words at most, so four vectors serve as a ring.
                // In group 4 the slots hold words 0-3, 4-7, 8-11 and 12-15: msg1 takes slots 0 and
                // 1, alignr picks words 9 to 12, and msg2 finishes words 16 to 19 with slot 3.
                // They then overwrite slot 0.
                const __m128i sixteen = _mm_sha256msg1_epu32(words[n][group & 3], words[n][(group + 1) & 3]);
                const __m128i seven = _mm_alignr_epi8(words[n][(group + 3) & 3], words[n][(group + 2) & 3], 4);
                w = _mm_sha256msg2_epu32(_mm_add_epi32(sixteen, seven), words[n][(group + 3) & 3]);
            }
            words[n][group & 3] = w;
            const __m128i sum = _mm_add_epi32(w, round);
            // Each sha256rnds2 does two rounds with the low two words of sum and returns the new
            // ABEF, while the old ABEF becomes the new CDGH. The variables therefore swap roles
            // here and are back in place after the second call, for which 0x0E moves the high two
            // words down.
            cdgh[n] = _mm_sha256rnds2_epu32(cdgh[n], abef[n], sum);
            abef[n] = _mm_sha256rnds2_epu32(abef[n], cdgh[n], _mm_shuffle_epi32(sum, 0x0E));
        }
    }
    // SHA-256 adds the state from before the block to the result of its rounds.
    for (int n = 0; n < N; ++n) {
        abef[n] = _mm_add_epi32(abef[n], startAbef[n]);
        cdgh[n] = _mm_add_epi32(cdgh[n], startCdgh[n]);
    }
}

template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) void HashTogether(const uint8_t* const* messages, size_t length,
                                                              ContentHash* hashes) {
    __m128i abef[N], cdgh[N];
    // The names list words from the highest lane to the lowest. The shuffles turn the loaded words
    // into C D A B and E F G H; alignr then joins A B with E F, and the blend C D with G H.
    const __m128i cdab = _mm_shuffle_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(kInitial)), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(kInitial + 4)), 0x1B);
    for (int n = 0; n < N; ++n) {
        abef[n] = _mm_alignr_epi8(cdab, efgh, 8);
        cdgh[n] = _mm_blend_epi16(efgh, cdab, 0xF0);
    }
    const size_t whole = length / 64;
    for (size_t block = 0; block < whole; ++block) {
        const uint8_t* blocks[N];
        for (int n = 0; n < N; ++n) blocks[n] = messages[n] + 64 * block;
        Compress<N>(abef, cdgh, blocks);
    }
    // The padding: what is left, 0x80, zeros and the length in bits, in one block or two.
    const size_t rest = length % 64;
    // The 9 are the 0x80 byte and the 8-byte length: 55 bytes left over fill one block exactly, 56
    // need two. A length divisible by 64 still gets one block, of padding alone.
    const size_t tailBlocks = rest + 9 <= 64 ? 1 : 2;
    alignas(16) uint8_t tail[N][128];
    const uint64_t bits = (uint64_t)length * 8;
    for (int n = 0; n < N; ++n) {
        std::memset(tail[n], 0, sizeof(tail[n]));
        std::memcpy(tail[n], messages[n] + 64 * whole, rest);
        tail[n][rest] = 0x80;
        // The length is stored big-endian at the end of the last block: 4096 bytes are 0x8000
        // bits, so the final byte is 0x00 and the one before it 0x80.
        for (int i = 0; i < 8; ++i) tail[n][64 * tailBlocks - 1 - i] = (uint8_t)(bits >> (8 * i));
    }
    for (size_t block = 0; block < tailBlocks; ++block) {
        const uint8_t* blocks[N];
        for (int n = 0; n < N; ++n) blocks[n] = tail[n] + 64 * block;
        Compress<N>(abef, cdgh, blocks);
    }
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    for (int n = 0; n < N; ++n) {
        // Undoes the packing: the blend yields A to D and alignr E to H, lowest lane first, and
        // swap makes each word big-endian as the digest requires.
        const __m128i feba = _mm_shuffle_epi32(abef[n], 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(cdgh[n], 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(hashes[n].Bytes.data()),
                         _mm_shuffle_epi8(_mm_blend_epi16(feba, dchg, 0xF0), swap));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(hashes[n].Bytes.data() + 16),
                         _mm_shuffle_epi8(_mm_alignr_epi8(dchg, feba, 8), swap));
    }
}

#endif

}  // namespace

void HashMany(const uint8_t* const* messages, size_t count, size_t length, ContentHash* hashes) {
    size_t done = 0;
#if defined(__x86_64__)
    static const bool kInterleaved = HasShaInstructions();
    if (kInterleaved) {
        // Thirteen messages go as one group of 8, one of 4 and a single one through HashOf.
        for (; done + 8 <= count; done += 8) HashTogether<8>(messages + done, length, hashes + done);
        for (; done + 4 <= count; done += 4) HashTogether<4>(messages + done, length, hashes + done);
    }
#endif
    for (; done < count; ++done) hashes[done] = HashOf(messages[done], length);
}

void HashBlocks(const uint8_t* const* blocks, size_t count, size_t blockSize, size_t lastLength, ContentHash* hashes) {
    // With no blocks, count - 1 below would wrap round.
    if (count == 0) return;
    // HashMany needs one common length, so the last block joins the others only when it is full.
    const size_t whole = lastLength == blockSize ? count : count - 1;
    HashMany(blocks, whole, blockSize, hashes);
    if (whole < count) hashes[count - 1] = HashOf(blocks[count - 1], lastLength);
}

}  // namespace agent
