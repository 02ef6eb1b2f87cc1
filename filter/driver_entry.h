// Loading the driver: tracing, the driver context, settings and the boot-failure guard, the
// framework driver object, the volume collection and the control device. A driver that cannot or
// must not become active stays loaded but inactive.
#pragma once

#include "platform/framework.h"
#include "platform/kernel.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

// Cleanup of the framework driver object: stops tracing and releases the driver context.
EVT_WDF_OBJECT_CONTEXT_CLEANUP DruvelDriverEvtContextCleanup;
