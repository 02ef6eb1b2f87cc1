// The snapshot lifecycle requests: begin, complete and reset of one volume's tracking cycle.
// Each completes its request exactly once.
#pragma once

#include "platform/framework.h"

VOID HandleTrackReset(_In_ WDFREQUEST Request);
VOID HandleSnapshotBegin(_In_ WDFREQUEST Request);
VOID HandleSnapshotComplete(_In_ WDFREQUEST Request);
