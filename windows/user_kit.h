// What the platform headers of the agent's control-device client resolve to in druvelctl's build:
// the Windows SDK's user-mode headers (mingw-w64), with the status codes of ntstatus.h.
#pragma once

#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winioctl.h>
#include <winternl.h>

#ifndef NT_SUCCESS
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#endif

// The symbolic name of a status value, or NULL (platform/nt_status.cpp, built with the tool).
const char* NtStatusName(NTSTATUS status);
