// Processor intrinsics for driver code, under the names the kernel's compiler offers (SSE2 on
// x64), and the one annotation the driver needs for the race detector. Driver code uses these
// instead of compiler builtins.
#pragma once

#include <emmintrin.h>

// Marks a routine whose plain reads deliberately race with interlocked writers (each value read is
// one before or after some write, and either is right): the race detector leaves its reads alone.
#if defined(__GNUC__)
#define DECLSPEC_CONCURRENT_READER __attribute__((no_sanitize_thread))
#else
#define DECLSPEC_CONCURRENT_READER
#endif
