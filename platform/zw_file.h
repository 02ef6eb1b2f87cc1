// Kernel file operations: create or open a file (or the volume itself) by its object name
// ("\Device\HarddiskVolumeN\name", "\Device\HarddiskVolumeN"), read and write it, ask its volume's
// size, send it file-system controls, delete it by name. They act on the file system the machine
// mounted on the named volume (platform/file_system_provider.h). Every call requires PASSIVE_LEVEL
// and can be failed by fault injection under its own name (FaultSiteFailNth("ZwWriteFile", ...));
// file handles are kernel handles, closed with ZwClose and counted by the leak checks.
//
// All operations are synchronous: Event, ApcRoutine, ApcContext and Key are accepted and ignored,
// and every call has finished (IoStatusBlock filled) when it returns.
#pragma once

#include "platform/file_system.h"
#include "platform/object_manager.h"
#include "platform/security.h"
#include "platform/wdm.h"

// CreateDisposition of ZwCreateFile.
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
#define FILE_MAXIMUM_DISPOSITION 0x00000005

// IoStatusBlock->Information of a successful ZwCreateFile: what the disposition did.
#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// ShareAccess of ZwCreateFile: what other opens of the same file may do while this one is open.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define FILE_SHARE_VALID_FLAGS 0x00000007

// CreateOptions of ZwCreateFile.
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_RANDOM_ACCESS 0x00000800
#define FILE_DELETE_ON_CLOSE 0x00001000
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000
#define FILE_VALID_OPTION_FLAGS 0x00FFFFFF

// File attributes (FileAttributes of ZwCreateFile; stored with the file).
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000
#define FILE_ATTRIBUTE_VALID_FLAGS 0x00007FB7
// The attributes a create can set; the others are kept by the file system.
#define FILE_ATTRIBUTE_VALID_SET_FLAGS 0x000031A7

// ByteOffset values of ZwReadFile / ZwWriteFile (LowPart, HighPart -1) for a file opened for
// synchronous I/O: the current position, or (writes) the end of the file.
#define FILE_USE_FILE_POINTER_POSITION 0xFFFFFFFE
#define FILE_WRITE_TO_END_OF_FILE 0xFFFFFFFF

// Volume information classes of ZwQueryVolumeInformationFile.
typedef enum _FS_INFORMATION_CLASS {
    FileFsVolumeInformation = 1,
    FileFsLabelInformation = 2,
    FileFsSizeInformation = 3,
    FileFsDeviceInformation = 4,
    FileFsAttributeInformation = 5,
    FileFsControlInformation = 6,
    FileFsFullSizeInformation = 7,
} FS_INFORMATION_CLASS;

// File-system control codes.
#define FSCTL_SET_COMPRESSION CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 16, METHOD_BUFFERED, FILE_READ_DATA | FILE_WRITE_DATA)
#define FSCTL_GET_RETRIEVAL_POINTERS CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 28, METHOD_NEITHER, FILE_ANY_ACCESS)
#define FSCTL_MARK_HANDLE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 63, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_GET_RETRIEVAL_POINTER_BASE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 141, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(FSCTL_SET_COMPRESSION == 0x9C040 && FSCTL_GET_RETRIEVAL_POINTERS == 0x90073 &&
                  FSCTL_MARK_HANDLE == 0x900FC && FSCTL_GET_RETRIEVAL_POINTER_BASE == 0x90234,
              "file-system control codes");

// Input of FSCTL_SET_COMPRESSION (a USHORT).
#define COMPRESSION_FORMAT_NONE 0x0000
#define COMPRESSION_FORMAT_DEFAULT 0x0001
#define COMPRESSION_FORMAT_LZNT1 0x0002

// Input of FSCTL_GET_RETRIEVAL_POINTERS: the first virtual cluster to describe.
typedef struct _STARTING_VCN_INPUT_BUFFER {
    LARGE_INTEGER StartingVcn;
} STARTING_VCN_INPUT_BUFFER, *PSTARTING_VCN_INPUT_BUFFER;
static_assert(sizeof(STARTING_VCN_INPUT_BUFFER) == 8, "STARTING_VCN_INPUT_BUFFER");

// Output of FSCTL_GET_RETRIEVAL_POINTER_BASE on a volume handle: the sector at which cluster 0
// of the volume lies.
typedef struct _RETRIEVAL_POINTER_BASE {
    LARGE_INTEGER FileAreaOffset;
} RETRIEVAL_POINTER_BASE, *PRETRIEVAL_POINTER_BASE;
static_assert(sizeof(RETRIEVAL_POINTER_BASE) == 8, "RETRIEVAL_POINTER_BASE");

// Input of FSCTL_MARK_HANDLE.
typedef struct _MARK_HANDLE_INFO {
    union {
        ULONG UsnSourceInfo;
        ULONG CopyNumber;
    };
    HANDLE VolumeHandle;  // an open handle of the file's volume
    ULONG HandleInfo;     // MARK_HANDLE_* flags
} MARK_HANDLE_INFO, *PMARK_HANDLE_INFO;
static_assert(sizeof(MARK_HANDLE_INFO) == 24 && offsetof(MARK_HANDLE_INFO, VolumeHandle) == 8 &&
                  offsetof(MARK_HANDLE_INFO, HandleInfo) == 16,
              "MARK_HANDLE_INFO layout on x64");

// HandleInfo flags of MARK_HANDLE_INFO. A handle marked with MARK_HANDLE_PROTECT_CLUSTERS keeps
// the file's clusters where they are (no relocation, no deletion) for as long as it is open.
#define MARK_HANDLE_PROTECT_CLUSTERS 0x00000001
#define MARK_HANDLE_TXF_SYSTEM_LOG 0x00000004
#define MARK_HANDLE_NOT_TXF_SYSTEM_LOG 0x00000008

typedef VOID IO_APC_ROUTINE(_In_ PVOID ApcContext, _In_ PIO_STATUS_BLOCK IoStatusBlock, _In_ ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// Opens or creates the file or volume named by ObjectAttributes (a full object name; names are
// compared case-insensitively with OBJ_CASE_INSENSITIVE). CreateDisposition decides what happens
// to an existing or missing file, and IoStatusBlock->Information reports it (FILE_CREATED,
// FILE_OPENED, FILE_OVERWRITTEN, FILE_SUPERSEDED). ShareAccess is checked against every other open
// of the file, kernel and user mode: STATUS_SHARING_VIOLATION when this open's access is not
// shared by them or theirs by it. A missing file: STATUS_OBJECT_NAME_NOT_FOUND; a missing folder
// on the way or an unknown volume: STATUS_OBJECT_PATH_NOT_FOUND; FILE_CREATE of an existing file:
// STATUS_OBJECT_NAME_COLLISION. FileAttributes (hidden, system, ...) are stored when the file is
// created or overwritten. AllocationSize and the extended attributes are accepted and ignored.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ZwCreateFile(_Out_ PHANDLE FileHandle, _In_ ACCESS_MASK DesiredAccess, _In_ POBJECT_ATTRIBUTES ObjectAttributes,
                 _Out_ PIO_STATUS_BLOCK IoStatusBlock, _In_opt_ PLARGE_INTEGER AllocationSize,
                 _In_ ULONG FileAttributes, _In_ ULONG ShareAccess, _In_ ULONG CreateDisposition,
                 _In_ ULONG CreateOptions, _In_opt_ PVOID EaBuffer, _In_ ULONG EaLength);

// Reads Length bytes at ByteOffset, or (NULL or FILE_USE_FILE_POINTER_POSITION, on a file opened
// for synchronous I/O) at the current position, which then moves past what was read.
// IoStatusBlock->Information: bytes read; STATUS_END_OF_FILE at or past the end. The handle needs
// FILE_READ_DATA. With FILE_NO_INTERMEDIATE_BUFFERING offset and length must be whole sectors.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ZwReadFile(_In_ HANDLE FileHandle, _In_opt_ HANDLE Event, _In_opt_ PIO_APC_ROUTINE ApcRoutine,
               _In_opt_ PVOID ApcContext, _Out_ PIO_STATUS_BLOCK IoStatusBlock, _Out_writes_bytes_(Length) PVOID Buffer,
               _In_ ULONG Length, _In_opt_ PLARGE_INTEGER ByteOffset, _In_opt_ PULONG Key);

// Writes Length bytes at ByteOffset, at the current position (as for ZwReadFile), or at the end
// of the file (FILE_WRITE_TO_END_OF_FILE); the file grows as needed. IoStatusBlock->Information:
// bytes written. A failure of the volume below is returned as it came. The handle needs
// FILE_WRITE_DATA (or FILE_APPEND_DATA for writes at the end).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ZwWriteFile(_In_ HANDLE FileHandle, _In_opt_ HANDLE Event, _In_opt_ PIO_APC_ROUTINE ApcRoutine,
                _In_opt_ PVOID ApcContext, _Out_ PIO_STATUS_BLOCK IoStatusBlock, _In_reads_bytes_(Length) PVOID Buffer,
                _In_ ULONG Length, _In_opt_ PLARGE_INTEGER ByteOffset, _In_opt_ PULONG Key);

// FileFsSizeInformation (FILE_FS_SIZE_INFORMATION, from the volume's geometry and free clusters)
// of the volume a file or volume handle is on. A buffer too short: STATUS_INFO_LENGTH_MISMATCH;
// another class: STATUS_INVALID_INFO_CLASS.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ZwQueryVolumeInformationFile(_In_ HANDLE FileHandle, _Out_ PIO_STATUS_BLOCK IoStatusBlock,
                                 _Out_writes_bytes_(Length) PVOID FsInformation, _In_ ULONG Length,
                                 _In_ FS_INFORMATION_CLASS FsInformationClass);

// File-system controls:
// - FSCTL_SET_COMPRESSION (file; input a USHORT COMPRESSION_FORMAT_*): switches compression on or
//   off. The handle needs read and write access.
// - FSCTL_GET_RETRIEVAL_POINTERS (file; input STARTING_VCN_INPUT_BUFFER, output
//   RETRIEVAL_POINTERS_BUFFER): the file's extents from the one holding StartingVcn. An output too
//   small for every extent is filled with those that fit and gives STATUS_BUFFER_OVERFLOW;
//   a StartingVcn at or past the allocation: STATUS_END_OF_FILE.
// - FSCTL_GET_RETRIEVAL_POINTER_BASE (volume handle; output RETRIEVAL_POINTER_BASE): 0.
// - FSCTL_MARK_HANDLE (file; input MARK_HANDLE_INFO whose VolumeHandle must be an open handle of
//   the file's volume): with MARK_HANDLE_PROTECT_CLUSTERS the file's clusters stay in place while
//   this handle is open.
// IoStatusBlock->Information: the output bytes written. Other codes: STATUS_INVALID_DEVICE_REQUEST.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ZwFsControlFile(_In_ HANDLE FileHandle, _In_opt_ HANDLE Event, _In_opt_ PIO_APC_ROUTINE ApcRoutine,
                    _In_opt_ PVOID ApcContext, _Out_ PIO_STATUS_BLOCK IoStatusBlock, _In_ ULONG FsControlCode,
                    _In_reads_bytes_opt_(InputBufferLength) PVOID InputBuffer, _In_ ULONG InputBufferLength,
                    _Out_writes_bytes_opt_(OutputBufferLength) PVOID OutputBuffer, _In_ ULONG OutputBufferLength);

// Deletes the file named by ObjectAttributes. STATUS_OBJECT_NAME_NOT_FOUND when it is missing,
// STATUS_SHARING_VIOLATION while an open of it does not share delete access, STATUS_CANNOT_DELETE
// for a read-only file or one whose clusters a marked handle protects.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ZwDeleteFile(_In_ POBJECT_ATTRIBUTES ObjectAttributes);
