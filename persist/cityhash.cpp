// CityHash64, version 1.1. Inputs up to 64 bytes take one of four short paths; longer inputs run
// a 64-byte loop over a 56-byte state seeded from the input's last 64 bytes, so every byte counts
// whatever the length. Loads are unaligned little-endian reads (the processor's own order) done
// through a memory copy.
#include "persist/cityhash.h"

#include "platform/rtl_string.h"

namespace {

constexpr ULONG64 kPrime0 = 0xc3a5c85c97cb3127ULL;
constexpr ULONG64 kPrime1 = 0xb492b66fbe98f273ULL;
constexpr ULONG64 kPrime2 = 0x9ae16a3b2f90404fULL;
constexpr ULONG64 kMix = 0x9ddfea08eb382d69ULL;

struct HASH_PAIR {
    ULONG64 First;
    ULONG64 Second;
};

inline ULONG64 Fetch64(const UCHAR* p) {
    ULONG64 value;
    RtlCopyMemory(&value, p, sizeof(value));
    return value;
}

inline ULONG Fetch32(const UCHAR* p) {
    ULONG value;
    RtlCopyMemory(&value, p, sizeof(value));
    return value;
}

// Rotates right; a shift of 0 leaves the value as it is.
inline ULONG64 Rotate(ULONG64 value, int shift) {
    return shift == 0 ? value : ((value >> shift) | (value << (64 - shift)));
}

inline ULONG64 ShiftMix(ULONG64 value) { return value ^ (value >> 47); }

inline ULONG64 HashLen16(ULONG64 u, ULONG64 v, ULONG64 mul) {
    ULONG64 a = (u ^ v) * mul;
    a ^= (a >> 47);
    ULONG64 b = (v ^ a) * mul;
    b ^= (b >> 47);
    return b * mul;
}

inline ULONG64 HashLen16(ULONG64 u, ULONG64 v) { return HashLen16(u, v, kMix); }

ULONG64 HashLen0to16(const UCHAR* s, SIZE_T len) {
    if (len >= 8) {
        ULONG64 mul = kPrime2 + len * 2;
        ULONG64 a = Fetch64(s) + kPrime2;
        ULONG64 b = Fetch64(s + len - 8);
        ULONG64 c = Rotate(b, 37) * mul + a;
        ULONG64 d = (Rotate(a, 25) + b) * mul;
        return HashLen16(c, d, mul);
    }
    if (len >= 4) {
        ULONG64 mul = kPrime2 + len * 2;
        ULONG64 a = Fetch32(s);
        return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        ULONG y = (ULONG)s[0] + ((ULONG)s[len >> 1] << 8);
        ULONG z = (ULONG)len + ((ULONG)s[len - 1] << 2);
        return ShiftMix(y * kPrime2 ^ z * kPrime0) * kPrime2;
    }
    return kPrime2;
}

ULONG64 HashLen17to32(const UCHAR* s, SIZE_T len) {
    ULONG64 mul = kPrime2 + len * 2;
    ULONG64 a = Fetch64(s) * kPrime1;
    ULONG64 b = Fetch64(s + 8);
    ULONG64 c = Fetch64(s + len - 8) * mul;
    ULONG64 d = Fetch64(s + len - 16) * kPrime2;
    return HashLen16(Rotate(a + b, 43) + Rotate(c, 30) + d, a + Rotate(b + kPrime2, 18) + c, mul);
}

ULONG64 HashLen33to64(const UCHAR* s, SIZE_T len) {
    ULONG64 mul = kPrime2 + len * 2;
    ULONG64 a = Fetch64(s) * kPrime2;
    ULONG64 b = Fetch64(s + 8);
    ULONG64 c = Fetch64(s + len - 24);
    ULONG64 d = Fetch64(s + len - 32);
    ULONG64 e = Fetch64(s + 16) * kPrime2;
    ULONG64 f = Fetch64(s + 24) * 9;
    ULONG64 g = Fetch64(s + len - 8);
    ULONG64 h = Fetch64(s + len - 16) * mul;
    ULONG64 u = Rotate(a + g, 43) + (Rotate(b, 30) + c) * 9;
    ULONG64 v = ((a + g) ^ d) + f + 1;
    ULONG64 w = RtlUlonglongByteSwap((u + v) * mul) + h;
    ULONG64 x = Rotate(e + f, 42) + c;
    ULONG64 y = (RtlUlonglongByteSwap((v + w) * mul) + g) * mul;
    ULONG64 z = e + f + c;
    a = RtlUlonglongByteSwap((x + z) * mul + y) + b;
    b = ShiftMix((z + a) * mul + d + h) * mul;
    return b + x;
}

// Mixes 32 bytes (four words) into the seeds a and b.
inline HASH_PAIR WeakHashLen32WithSeeds(const UCHAR* s, ULONG64 a, ULONG64 b) {
    ULONG64 w = Fetch64(s);
    ULONG64 x = Fetch64(s + 8);
    ULONG64 y = Fetch64(s + 16);
    ULONG64 z = Fetch64(s + 24);
    a += w;
    b = Rotate(b + a + z, 21);
    ULONG64 c = a;
    a += x;
    a += y;
    b += Rotate(a, 44);
    return HASH_PAIR{a + z, b + c};
}

}  // namespace

ULONG64 CityHash64(const void* Data, SIZE_T Length) {
    const UCHAR* s = static_cast<const UCHAR*>(Data);
    if (Length <= 16) {
        return HashLen0to16(s, Length);
    }
    if (Length <= 32) {
        return HashLen17to32(s, Length);
    }
    if (Length <= 64) {
        return HashLen33to64(s, Length);
    }

    // The state starts from the last 64 bytes; the loop then covers the input in 64-byte steps
    // from the front, the final step overlapping the tail when Length is not a multiple of 64.
    ULONG64 x = Fetch64(s + Length - 40);
    ULONG64 y = Fetch64(s + Length - 16) + Fetch64(s + Length - 56);
    ULONG64 z = HashLen16(Fetch64(s + Length - 48) + Length, Fetch64(s + Length - 24));
    HASH_PAIR v = WeakHashLen32WithSeeds(s + Length - 64, Length, z);
    HASH_PAIR w = WeakHashLen32WithSeeds(s + Length - 32, y + kPrime1, x);
    x = x * kPrime1 + Fetch64(s);

    const UCHAR* end = s + ((Length - 1) & ~(SIZE_T)63);
    do {
        x = Rotate(x + y + v.First + Fetch64(s + 8), 37) * kPrime1;
        y = Rotate(y + v.Second + Fetch64(s + 48), 42) * kPrime1;
        x ^= w.Second;
        y += v.First + Fetch64(s + 40);
        z = Rotate(z + w.First, 33) * kPrime1;
        v = WeakHashLen32WithSeeds(s, v.Second * kPrime1, x + w.First);
        w = WeakHashLen32WithSeeds(s + 32, z + w.Second, y + Fetch64(s + 16));
        ULONG64 swap = z;
        z = x;
        x = swap;
        s += 64;
    } while (s != end);
    return HashLen16(HashLen16(v.First, w.First) + ShiftMix(y) * kPrime1 + z, HashLen16(v.Second, w.Second) + x);
}
