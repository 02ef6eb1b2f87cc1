// CityHash64 (version 1.1: 64-bit, no seed, little-endian reads), the checksum of the persisted
// bitmap image and of the bitmap_file_info registry blob. Pure computation: any IRQL.
#pragma once

#include "platform/nt_types.h"

// Returns the CityHash64 of Length bytes at Data (Data may be unaligned; NULL only when Length
// is 0).
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG64 CityHash64(_In_reads_bytes_(Length) const void* Data, _In_ SIZE_T Length);
