// Processor intrinsics the driver may use, as the compiler's intrinsics headers offer them on x64
// (SSE2 is part of every x64 processor).
#pragma once

#include <emmintrin.h>
