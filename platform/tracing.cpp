// DbgPrint and the driver's trace calls: each formats its narrow text (wide arguments converted to
// UTF-8) into a bounded buffer on the stack and hands one line or one record to the sinks.
// Callable at any IRQL.
#include "platform/tracing.h"

#include <atomic>
#include <string>

#include "platform/format_internal.h"
#include "platform/nt_status.h"
#include "platform/sinks_internal.h"
#include "platform/verifier.h"

volatile ULONG g_TraceSessionLevel = TRACE_LEVEL_ERROR;

void TraceSetSessionLevel(ULONG level) { __atomic_store_n(&g_TraceSessionLevel, level, __ATOMIC_RELAXED); }

namespace {

std::atomic<const GUID*> g_controlGuid{nullptr};

// The formatted text, cut at DEBUG_OUTPUT_MAX_BYTES between whole characters.
struct OutputText {
    char Text[DEBUG_OUTPUT_MAX_BYTES];
    format_internal::FormatResult Result;

    OutputText(PCSTR format, va_list args)
        : Result(format_internal::FormatNarrow(Text, DEBUG_OUTPUT_MAX_BYTES, format, args)) {}
    std::string ToString() const { return std::string(Text, Result.Length); }
};

}  // namespace

ULONG DbgPrint(PCSTR Format, ...) {
    if (Format == nullptr) return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    va_list args;
    va_start(args, Format);
    OutputText output(Format, args);
    va_end(args);
    sinks_internal::AppendDebugLine(output.ToString());
    return static_cast<ULONG>(output.Result.Truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS);
}

VOID WppTraceMessage(ULONG Level, PCSTR Function, PCSTR Format, ...) {
    if (Format == nullptr) return;
    va_list args;
    va_start(args, Format);
    OutputText output(Format, args);
    va_end(args);
    sinks_internal::AppendTrace(Level, Function != nullptr ? Function : "", output.ToString());
}

VOID WppInitTracing(PVOID DriverObject, PCUNICODE_STRING RegistryPath, const GUID* ControlGuid) {
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
    g_controlGuid.store(ControlGuid);
}

VOID WppCleanupTracing(PVOID DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
    g_controlGuid.store(nullptr);
}

BOOLEAN WppTracingStarted() { return g_controlGuid.load() != nullptr ? TRUE : FALSE; }

const GUID* WppTracingControlGuid() { return g_controlGuid.load(); }
