// Kernel-debugger output (DbgPrint) and software tracing: a driver starts a session under its
// provider's control GUID and sends trace messages. DbgPrint lines go to the debugger-log sink,
// trace records to the trace sink (both readable through platform/verifier.h).
#pragma once

#include "platform/nt_types.h"

// Longest text of one debugger-log line or trace record, in UTF-8 bytes; longer output is cut.
#define DEBUG_OUTPUT_MAX_BYTES 4096

// Narrow printf-style format (the conversions of the bounded formatters in rtl_string.h); "%s" takes
// a narrow string, "%S" and "%ws" wide (WCHAR) strings, converted to UTF-8, "%wZ" a PUNICODE_STRING.
// Each call yields one line in the debugger log (a trailing newline is dropped). Callable at any
// IRQL. Returns STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW when the line was cut, or
// STATUS_INVALID_PARAMETER (nothing printed) for a NULL format.
ULONG DbgPrint(_In_z_ _Printf_format_string_ PCSTR Format, ...);

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// Starts and stops a driver's tracing session under its provider's control GUID; records traced
// while stopped are still kept (the sink stands for the trace consumer).
VOID WppInitTracing(_In_opt_ PVOID DriverObject, _In_opt_ PCUNICODE_STRING RegistryPath, _In_ const GUID* ControlGuid);
VOID WppCleanupTracing(_In_opt_ PVOID DriverObject);
// TRUE between WppInitTracing and WppCleanupTracing.
BOOLEAN WppTracingStarted();
// The control GUID of the started session, NULL while none is started.
const GUID* WppTracingControlGuid();

// One trace record at Level from Function; same format conventions and limit as DbgPrint (a NULL
// format records nothing). Callable at any IRQL.
VOID WppTraceMessage(_In_ ULONG Level, _In_z_ PCSTR Function, _In_z_ _Printf_format_string_ PCSTR Format, ...);

// The most detailed level the trace session records (TRACE_LEVEL_ERROR unless a consumer asks
// for more, see TraceSetSessionLevel); a call above it costs one load and formats nothing.
extern volatile ULONG g_TraceSessionLevel;
FORCEINLINE BOOLEAN TraceLevelEnabled(_In_ ULONG Level) {
    return Level <= __atomic_load_n(&g_TraceSessionLevel, __ATOMIC_RELAXED);
}

