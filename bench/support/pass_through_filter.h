// A filter driver that does what any volume filter must do with a write and nothing else: the
// write is formatted for the device below, sent with a completion routine, and completed with the
// lower driver's status when it comes back. What a write costs through it, against the same write
// sent straight to the volume, is the framework's own cost of a filter layer.
#pragma once

#include "platform/framework.h"

NTSTATUS PassThroughFilterDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
