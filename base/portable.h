// The driver's spellings of what the platform and the Windows kit write differently.
#pragma once

#include "platform/nt_types.h"

// A WCHAR literal: WIDE("text") or WIDE('c'). WCHAR is wchar_t in the kit (L"") and char16_t on
// the platform (u""); both are UTF-16 code units, so every unit keeps one layout on either build.
#ifdef _WIN32
#define WIDE(Literal) L##Literal
#else
#define WIDE(Literal) u##Literal
#endif

// Marks a function whose unlocked reads of words other threads write are by design; the Linux
// build's thread sanitizer leaves them alone, the Windows build has no such tool.
#ifdef _WIN32
#define DRUVEL_NO_SANITIZE_THREAD
#else
#define DRUVEL_NO_SANITIZE_THREAD DECLSPEC_NO_SANITIZE_THREAD
#endif
