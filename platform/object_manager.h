// Object manager services the driver uses: object attributes naming what a Zw* open or create acts
// on, and ZwClose for every kernel handle (registry keys today, files later).
#pragma once

#include "platform/nt_status.h"

// Attribute flags of OBJECT_ATTRIBUTES.Attributes.
#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L
#define OBJ_VALID_ATTRIBUTES 0x00001FF2L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;          // sizeof(OBJECT_ATTRIBUTES)
    HANDLE RootDirectory;  // ObjectName is relative to this open key or directory, or NULL
    PUNICODE_STRING ObjectName;
    ULONG Attributes;                // OBJ_* flags
    PVOID SecurityDescriptor;        // accepted and ignored
    PVOID SecurityQualityOfService;  // accepted and ignored
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48, "OBJECT_ATTRIBUTES is 48 bytes on x64");
static_assert(offsetof(OBJECT_ATTRIBUTES, RootDirectory) == 8 && offsetof(OBJECT_ATTRIBUTES, ObjectName) == 16 &&
                  offsetof(OBJECT_ATTRIBUTES, Attributes) == 24 &&
                  offsetof(OBJECT_ATTRIBUTES, SecurityDescriptor) == 32,
              "OBJECT_ATTRIBUTES field offsets on x64");

// A block, as the kit writes it (so it cannot stand unbraced before an else).
#define InitializeObjectAttributes(p, n, a, r, s) \
    {                                             \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = r;                   \
        (p)->Attributes = a;                      \
        (p)->ObjectName = n;                      \
        (p)->SecurityDescriptor = s;              \
        (p)->SecurityQualityOfService = NULL;     \
    }

// Closes a kernel handle. STATUS_INVALID_HANDLE for a handle that is not open (never was, or was
// closed already). PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ZwClose(_In_ HANDLE Handle);
