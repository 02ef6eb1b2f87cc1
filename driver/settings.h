// Driver-wide settings in the service key: the load counter, the two persistence switches, and
// the boot-failure guard that leaves the filter inactive after three loads without an orderly
// shutdown.
#pragma once

#include "base/portable.h"
#include "platform/framework.h"
#include "platform/kernel.h"

// Service key value names, as stored.
#define DRIVER_INCARNATION_ID_VALUE WIDE("driver_incarnation_id")
#define DISABLE_ACROSS_REBOOT_VALUE WIDE("disable_incremental_backup_across_reboot")
#define DISABLE_ACROSS_MULTIPLE_REBOOTS_VALUE WIDE("disable_incremental_backup_across_multiple_reboots")
#define BOOT_FAILURE_COUNTER_VALUE WIDE("BSODTolerenceCounter")

// Loads that activate the filter without an orderly shutdown in between before it stays off.
#define BOOT_FAILURE_LIMIT 3

// Counts this load in driver_incarnation_id, saves the service key at once (ZwFlushKey) and
// returns the new number (0 when the old one could not be read for a reason other than its
// absence). A failing write or save is the result, with the new number returned all the same.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UpdateDriverIncarnationId(_Out_ PULONG64 IncarnationId);
// The same for the service key at ServiceKeyPath, for a load that has no driver context.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS IncrementLoadCounter(_In_ PUNICODE_STRING ServiceKeyPath, _Out_ PULONG64 IncarnationId);

// Reads the two persistence switches; missing or unreadable switches mean persistence on.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID ReadPersistenceSettings(_Out_ PBOOLEAN AcrossReboot,
                                                                _Out_ PBOOLEAN AcrossMultipleReboots);

// The boot-failure guard: TRUE when the filter must stay inactive for this boot. Counts the load
// otherwise.
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN IsBootFailureLimitReached();

// Writes "0" into BSODTolerenceCounter of the key at Path; returns the status of closing the key
// (or of opening it, when that fails).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ResetBootFailureCounter(_In_ PUNICODE_STRING Path);

// Shutdown notification of the control device: an orderly shutdown resets the guard.
EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION DruvelDriverEvtDeviceShutdownNotification;
