// The driver's software tracing: its trace provider, the session start and stop of driver entry
// and unload, and TraceEvents, the trace call of every driver unit (failures at TRACE_LEVEL_ERROR
// with their status, entry and exit of callbacks and tracking operations at TRACE_LEVEL_VERBOSE).
#pragma once

#include "platform/tracing.h"

// The driver's trace provider: {8379CD58-ACFA-4E7B-B49B-8D5C713DC82D}.
inline constexpr GUID DruvelTraceProviderGuid = {0x8379CD58, 0xACFA, 0x4E7B,
                                                 {0xB4, 0x9B, 0x8D, 0x5C, 0x71, 0x3D, 0xC8, 0x2D}};

#ifdef _WIN32
// WPP's message compiler is a Windows-only tool, so on Windows a trace call is a debugger print of
// the IHVDRIVER component ("druvel: Function: text"), its level mapped onto the debugger's filter
// levels: critical and error to DPFLTR_ERROR_LEVEL, warning to DPFLTR_WARNING_LEVEL, information
// to DPFLTR_TRACE_LEVEL, verbose to DPFLTR_INFO_LEVEL. The session start and stop do nothing.
#define WPP_INIT_TRACING(DriverObject, RegistryPath) ((void)(DriverObject), (void)(RegistryPath))
#define WPP_CLEANUP(DriverObject) ((void)(DriverObject))

#define DRUVEL_DEBUG_PRINT_LEVEL(Level)                                                      \
    ((Level) <= TRACE_LEVEL_ERROR         ? DPFLTR_ERROR_LEVEL                                \
     : (Level) == TRACE_LEVEL_WARNING     ? DPFLTR_WARNING_LEVEL                              \
     : (Level) == TRACE_LEVEL_INFORMATION ? DPFLTR_TRACE_LEVEL                                \
                                          : DPFLTR_INFO_LEVEL)

#define TraceEvents(Level, Format, ...)                                                               \
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DRUVEL_DEBUG_PRINT_LEVEL(Level), "druvel: %s: " Format "\n", __func__ \
                   __VA_OPT__(, ) __VA_ARGS__)
#else
#define WPP_INIT_TRACING(DriverObject, RegistryPath) \
    WppInitTracing((PVOID)(DriverObject), (RegistryPath), &DruvelTraceProviderGuid)
#define WPP_CLEANUP(DriverObject) WppCleanupTracing((PVOID)(DriverObject))

// TraceEvents(TRACE_LEVEL_ERROR, "ReadSettings failed %08x", status): one record naming the
// calling function, formatted only when the session records the level.
#define TraceEvents(Level, ...)                               \
    do {                                                      \
        if (TraceLevelEnabled(Level)) {                       \
            WppTraceMessage((Level), __func__, __VA_ARGS__);  \
        }                                                     \
    } while (0)
#endif
