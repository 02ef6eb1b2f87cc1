// Kernel registry operations: open, create and delete keys; query, set and delete values. They
// act on the registry store installed by the machine (platform/registry_store.h). Every call
// requires PASSIVE_LEVEL and can be failed by fault injection under its own name
// (FaultSiteFailNth("ZwSetValueKey", ...)); key handles are closed with ZwClose.
#pragma once

#include "platform/object_manager.h"

// Value types. Only the bytes are stored; the type is kept as written.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

// CreateOptions of ZwCreateKey. A volatile key lives in memory only and is lost at every boot.
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L

// Disposition reported by ZwCreateKey.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// Access rights of a key handle.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x00020019
#define KEY_WRITE 0x00020006
#define KEY_EXECUTE 0x00020019
#define KEY_ALL_ACCESS 0x000F003F

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;  // always 0
    ULONG Type;
    ULONG NameLength;  // bytes, no terminator
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12 && sizeof(KEY_VALUE_BASIC_INFORMATION) == 16,
              "KEY_VALUE_BASIC_INFORMATION layout");

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;  // always 0
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];  // DataLength bytes
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12 && sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16,
              "KEY_VALUE_PARTIAL_INFORMATION layout");

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;  // always 0
    ULONG Type;
    ULONG DataOffset;  // bytes from the start of the structure to the data (behind the name)
    ULONG DataLength;
    ULONG NameLength;  // bytes, no terminator
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20 && sizeof(KEY_VALUE_FULL_INFORMATION) == 24,
              "KEY_VALUE_FULL_INFORMATION layout");

// Opens an existing key named by ObjectAttributes: a full path ("\Registry\Machine\...") when
// RootDirectory is NULL, else a path relative to that open key (empty: the key itself). Names are
// case-insensitive. STATUS_OBJECT_NAME_NOT_FOUND when the key (or one above it) does not exist.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ZwOpenKey(_Out_ PHANDLE KeyHandle, _In_ ACCESS_MASK DesiredAccess, _In_ POBJECT_ATTRIBUTES ObjectAttributes);

// Opens the key, or creates it when missing (the key above it must exist). Disposition, when
// given, receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. TitleIndex and Class are
// accepted and ignored.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ZwCreateKey(_Out_ PHANDLE KeyHandle, _In_ ACCESS_MASK DesiredAccess, _In_ POBJECT_ATTRIBUTES ObjectAttributes,
                _In_ ULONG TitleIndex, _In_opt_ PUNICODE_STRING Class, _In_ ULONG CreateOptions,
                _Out_opt_ PULONG Disposition);

// Reads a value as KEY_VALUE_BASIC_INFORMATION (name), KEY_VALUE_PARTIAL_INFORMATION (data) or
// KEY_VALUE_FULL_INFORMATION (name, then the data at a 4-byte aligned DataOffset); another class
// gives STATUS_INVALID_PARAMETER. *ResultLength always receives the
// size the answer needs. A Length too short for the fixed part of the structure gives
// STATUS_BUFFER_TOO_SMALL; one that holds the fixed part but not the rest gives
// STATUS_BUFFER_OVERFLOW with the fixed part filled in (and as much of the name as fits). A
// missing value gives STATUS_OBJECT_NAME_NOT_FOUND. The handle needs KEY_QUERY_VALUE.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ZwQueryValueKey(_In_ HANDLE KeyHandle, _In_ PUNICODE_STRING ValueName,
                                                            _In_ KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                                            _Out_writes_bytes_opt_(Length) PVOID KeyValueInformation,
                                                            _In_ ULONG Length, _Out_ PULONG ResultLength);

// Creates or replaces a value (an empty name is the key's default value). The handle needs
// KEY_SET_VALUE.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ZwSetValueKey(_In_ HANDLE KeyHandle, _In_ PUNICODE_STRING ValueName, _In_opt_ ULONG TitleIndex, _In_ ULONG Type,
                  _In_reads_bytes_(DataSize) PVOID Data, _In_ ULONG DataSize);

// Deletes a value; STATUS_OBJECT_NAME_NOT_FOUND when it does not exist. The handle needs
// KEY_SET_VALUE.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ZwDeleteValueKey(_In_ HANDLE KeyHandle, _In_ PUNICODE_STRING ValueName);

// Deletes the key with its values; a key with subkeys gives STATUS_CANNOT_DELETE. The handle
// stays open (operations on it give STATUS_KEY_DELETED) until ZwClose. The handle needs DELETE.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ZwDeleteKey(_In_ HANDLE KeyHandle);

// Writes the key's hive to disk before returning: changes made so far to any key of the hive
// survive a crash from then on. A deleted key gives STATUS_KEY_DELETED.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ZwFlushKey(_In_ HANDLE KeyHandle);
