// What every platform header of the driver resolves to in the Windows build: the kit's own headers
// (mingw-w64's kernel headers, the framework's published headers), then kit_additions.h for what
// mingw-w64 lacks or spells differently from the kit.
#pragma once

#include <intrin.h>

// mingw-w64's wdm.h defines InterlockedBitTestAndSet/Reset again after its intrin.h has: its copies
// are renamed out of the way and the intrinsics kept.
#define InterlockedBitTestAndSet MingwWdmInterlockedBitTestAndSet
#define InterlockedBitTestAndReset MingwWdmInterlockedBitTestAndReset
#include <ntifs.h>
#undef InterlockedBitTestAndSet
#undef InterlockedBitTestAndReset

#include <ntddk.h>
#include <ntdddisk.h>
#include <ntddvol.h>
#include <mountdev.h>
#include <ntstrsafe.h>
// The trace levels are in evntrace.h, which mingw-w64 opens only to user-mode code.
#define WINNT 1
#include <evntrace.h>
#undef WINNT

#include <wdf.h>

#include "kit_additions.h"
