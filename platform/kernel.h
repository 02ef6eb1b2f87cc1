// The Windows x64 kernel services the driver calls: types, status codes, pool, IRQL and spin
// locks, interlocked operations, strings, object handles, the registry, debug output and tracing.
#pragma once

#include "platform/interlocked.h"
#include "platform/nt_status.h"
#include "platform/nt_types.h"
#include "platform/object_manager.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "platform/rtl_string.h"
#include "platform/spin_lock.h"
#include "platform/tracing.h"
