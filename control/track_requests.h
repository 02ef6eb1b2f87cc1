// What the driver and the backup agent share about control requests: the request status codes
// (control/track_status.h), the control codes and the packed request records of the control
// interface. Included by driver code and by the user-mode agent alike.
#pragma once

#include "control/track_status.h"
#include "platform/nt_types.h"

// ---- Control codes -----------------------------------------------------------------------------

// Unsigned, so that CTL_CODE shifts it into the top bits of an unsigned code.
#define TRACK_DEVICE_TYPE 0xFFC3u
#define TRACK_CTL_CODE(Function) \
    CTL_CODE(TRACK_DEVICE_TYPE, (Function), METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

#define IOCTL_TRACK_RESET TRACK_CTL_CODE(0xFC2)
#define IOCTL_TRACK_SNAPSHOT_BEGIN TRACK_CTL_CODE(0xFC3)
#define IOCTL_TRACK_SNAPSHOT_COMPLETE TRACK_CTL_CODE(0xFC4)
#define IOCTL_TRACK_GET_BITMAP TRACK_CTL_CODE(0xFC7)
#define IOCTL_TRACK_LIST_VOLUMES TRACK_CTL_CODE(0xFD1)
#define IOCTL_TRACK_QUERY_VOLUME TRACK_CTL_CODE(0xFD3)
#define IOCTL_TRACK_GET_COUNTS TRACK_CTL_CODE(0xFD4)
static_assert(IOCTL_TRACK_RESET == 0xFFC3FF08u, "reset code");
static_assert(IOCTL_TRACK_SNAPSHOT_BEGIN == 0xFFC3FF0Cu, "begin code");
static_assert(IOCTL_TRACK_SNAPSHOT_COMPLETE == 0xFFC3FF10u, "complete code");
static_assert(IOCTL_TRACK_GET_BITMAP == 0xFFC3FF1Cu, "get bitmap code");
static_assert(IOCTL_TRACK_LIST_VOLUMES == 0xFFC3FF44u, "list code");
static_assert(IOCTL_TRACK_QUERY_VOLUME == 0xFFC3FF4Cu, "query code");
static_assert(IOCTL_TRACK_GET_COUNTS == 0xFFC3FF50u, "counts code");

// Width of name fields, in WCHARs.
#define TRACK_GUID_NAME_CHARS 64     // volume GUID names and snapshot GUIDs
#define TRACK_DEVICE_NAME_CHARS 256  // device object names

// The query's input: a volume GUID name, of which at least this many bytes must be there.
#define TRACK_QUERY_VOLUME_MIN_INPUT 8

// List filters.
#define TRACK_LIST_ALL 0
#define TRACK_LIST_ACTIVE 1
#define TRACK_LIST_SNAPSHOT_DEVICES 2

#define TRACK_BITMAP_OUTPUT_VERSION 1
#define TRACK_BITMAP_OUTPUT_MAGIC 0xB114DA10u

// ---- Request records (packed, little-endian, UTF-16LE) ----------------------------------------

#pragma pack(push, 1)

// Output of the reset, begin and complete requests.
typedef struct _TRACK_RESULT {
    ULONG Status;
} TRACK_RESULT, *PTRACK_RESULT;

typedef struct _TRACK_RESET_INPUT {
    WCHAR VolumeName[TRACK_GUID_NAME_CHARS];
} TRACK_RESET_INPUT, *PTRACK_RESET_INPUT;

typedef struct _TRACK_SNAPSHOT_BEGIN_INPUT {
    WCHAR VolumeName[TRACK_GUID_NAME_CHARS];
    ULONG64 VolumeSize;  // bytes; not 0
    ULONG BlockSize;     // bytes of volume per bit; a power of two
    WCHAR SnapshotGuid[TRACK_GUID_NAME_CHARS];
} TRACK_SNAPSHOT_BEGIN_INPUT, *PTRACK_SNAPSHOT_BEGIN_INPUT;

typedef struct _TRACK_SNAPSHOT_COMPLETE_INPUT {
    WCHAR VolumeName[TRACK_GUID_NAME_CHARS];
    WCHAR SnapshotGuid[TRACK_GUID_NAME_CHARS];
    WCHAR SnapshotDeviceName[TRACK_DEVICE_NAME_CHARS];  // read only when SnapshotDeviceValid is 1
    UCHAR SnapshotDeviceValid;                          // exactly 1: clear that device's write log
} TRACK_SNAPSHOT_COMPLETE_INPUT, *PTRACK_SNAPSHOT_COMPLETE_INPUT;

typedef struct _TRACK_COUNTS {
    ULONG Status;
    ULONG TrackedCount;
    ULONG ActiveCount;
} TRACK_COUNTS, *PTRACK_COUNTS;

typedef struct _TRACK_LIST_VOLUMES_INPUT {
    UCHAR Filter;  // TRACK_LIST_*; any value above 1 lists shadow-copy devices
    ULONG Count;   // the most records wanted
} TRACK_LIST_VOLUMES_INPUT, *PTRACK_LIST_VOLUMES_INPUT;

typedef struct _TRACK_VOLUME_INFO {
    ULONG TrackingState;
    WCHAR VolumeName[TRACK_GUID_NAME_CHARS];
    WCHAR SecondVolumeName[TRACK_GUID_NAME_CHARS];
    ULONG64 VolumeSize;
    ULONG BlockSize;
    ULONG64 BitmapSize;
    UCHAR Tracked;
    ULONG DeviceType;
    WCHAR DeviceName[TRACK_DEVICE_NAME_CHARS];
} TRACK_VOLUME_INFO, *PTRACK_VOLUME_INFO;

// Output of the list request (Count records) and of the query request (one record, Count
// unwritten). The minimum output is sizeof(TRACK_VOLUME_LIST) + Count * sizeof(TRACK_VOLUME_INFO).
typedef struct _TRACK_VOLUME_LIST {
    ULONG Status;
    ULONG Count;
    TRACK_VOLUME_INFO Records[1];
} TRACK_VOLUME_LIST, *PTRACK_VOLUME_LIST;

typedef struct _TRACK_GET_BITMAP_INPUT {
    ULONG64 BitmapSize;  // capacity at TRACK_BITMAP_OUTPUT.Bitmap; read as signed
    WCHAR VolumeName[TRACK_GUID_NAME_CHARS];
    WCHAR SnapshotDeviceName[TRACK_DEVICE_NAME_CHARS];
    WCHAR SnapshotGuid[TRACK_GUID_NAME_CHARS];
    UCHAR SnapshotDeviceValid;  // exactly 1: fold that device's write log in first
    UCHAR MergePersisted;       // non-zero: accept a restored volume and merge the persisted bitmap
} TRACK_GET_BITMAP_INPUT, *PTRACK_GET_BITMAP_INPUT;

// Output of the bitmap request. The minimum output is sizeof(TRACK_BITMAP_OUTPUT) + capacity.
typedef struct _TRACK_BITMAP_OUTPUT {
    ULONG64 BitmapSize;  // needed size once the copy-out's checks passed, else the capacity
    ULONG Status;
    WCHAR BaseSnapshotGuid[TRACK_GUID_NAME_CHARS];
    ULONG Version;  // TRACK_BITMAP_OUTPUT_VERSION
    ULONG Magic;    // TRACK_BITMAP_OUTPUT_MAGIC
    UCHAR PersistedBitmapMerged;
    UCHAR Reserved[1015];
    UCHAR Bitmap[1];  // the serialized bitmap, written only when Status is 0
} TRACK_BITMAP_OUTPUT, *PTRACK_BITMAP_OUTPUT;

#pragma pack(pop)

static_assert(sizeof(TRACK_RESULT) == 4, "TRACK_RESULT");
static_assert(sizeof(TRACK_RESET_INPUT) == 128, "TRACK_RESET_INPUT");
static_assert(sizeof(TRACK_SNAPSHOT_BEGIN_INPUT) == 268, "TRACK_SNAPSHOT_BEGIN_INPUT");
static_assert(FIELD_OFFSET(TRACK_SNAPSHOT_BEGIN_INPUT, VolumeSize) == 128, "begin VolumeSize");
static_assert(FIELD_OFFSET(TRACK_SNAPSHOT_BEGIN_INPUT, BlockSize) == 136, "begin BlockSize");
static_assert(FIELD_OFFSET(TRACK_SNAPSHOT_BEGIN_INPUT, SnapshotGuid) == 140, "begin SnapshotGuid");
static_assert(sizeof(TRACK_SNAPSHOT_COMPLETE_INPUT) == 769, "TRACK_SNAPSHOT_COMPLETE_INPUT");
static_assert(FIELD_OFFSET(TRACK_SNAPSHOT_COMPLETE_INPUT, SnapshotGuid) == 128, "complete SnapshotGuid");
static_assert(FIELD_OFFSET(TRACK_SNAPSHOT_COMPLETE_INPUT, SnapshotDeviceName) == 256, "complete device name");
static_assert(FIELD_OFFSET(TRACK_SNAPSHOT_COMPLETE_INPUT, SnapshotDeviceValid) == 768, "complete valid flag");
static_assert(sizeof(TRACK_COUNTS) == 12, "TRACK_COUNTS");
static_assert(FIELD_OFFSET(TRACK_COUNTS, TrackedCount) == 4 && FIELD_OFFSET(TRACK_COUNTS, ActiveCount) == 8, "counts");
static_assert(sizeof(TRACK_LIST_VOLUMES_INPUT) == 5, "TRACK_LIST_VOLUMES_INPUT");
static_assert(FIELD_OFFSET(TRACK_LIST_VOLUMES_INPUT, Count) == 1, "list Count");
static_assert(sizeof(TRACK_VOLUME_INFO) == 797, "TRACK_VOLUME_INFO");
static_assert(FIELD_OFFSET(TRACK_VOLUME_INFO, VolumeName) == 4, "info VolumeName");
static_assert(FIELD_OFFSET(TRACK_VOLUME_INFO, SecondVolumeName) == 132, "info SecondVolumeName");
static_assert(FIELD_OFFSET(TRACK_VOLUME_INFO, VolumeSize) == 260, "info VolumeSize");
static_assert(FIELD_OFFSET(TRACK_VOLUME_INFO, BlockSize) == 268, "info BlockSize");
static_assert(FIELD_OFFSET(TRACK_VOLUME_INFO, BitmapSize) == 272, "info BitmapSize");
static_assert(FIELD_OFFSET(TRACK_VOLUME_INFO, Tracked) == 280, "info Tracked");
static_assert(FIELD_OFFSET(TRACK_VOLUME_INFO, DeviceType) == 281, "info DeviceType");
static_assert(FIELD_OFFSET(TRACK_VOLUME_INFO, DeviceName) == 285, "info DeviceName");
static_assert(sizeof(TRACK_VOLUME_LIST) == 805, "TRACK_VOLUME_LIST");
static_assert(FIELD_OFFSET(TRACK_VOLUME_LIST, Records) == 8, "list Records");
static_assert(sizeof(TRACK_GET_BITMAP_INPUT) == 778, "TRACK_GET_BITMAP_INPUT");
static_assert(FIELD_OFFSET(TRACK_GET_BITMAP_INPUT, VolumeName) == 8, "bitmap VolumeName");
static_assert(FIELD_OFFSET(TRACK_GET_BITMAP_INPUT, SnapshotDeviceName) == 136, "bitmap SnapshotDeviceName");
static_assert(FIELD_OFFSET(TRACK_GET_BITMAP_INPUT, SnapshotGuid) == 648, "bitmap SnapshotGuid");
static_assert(FIELD_OFFSET(TRACK_GET_BITMAP_INPUT, SnapshotDeviceValid) == 776, "bitmap SnapshotDeviceValid");
static_assert(FIELD_OFFSET(TRACK_GET_BITMAP_INPUT, MergePersisted) == 777, "bitmap MergePersisted");
static_assert(sizeof(TRACK_BITMAP_OUTPUT) == 1165, "TRACK_BITMAP_OUTPUT");
static_assert(FIELD_OFFSET(TRACK_BITMAP_OUTPUT, Status) == 8, "bitmap Status");
static_assert(FIELD_OFFSET(TRACK_BITMAP_OUTPUT, BaseSnapshotGuid) == 12, "bitmap BaseSnapshotGuid");
static_assert(FIELD_OFFSET(TRACK_BITMAP_OUTPUT, Version) == 140, "bitmap Version");
static_assert(FIELD_OFFSET(TRACK_BITMAP_OUTPUT, Magic) == 144, "bitmap Magic");
static_assert(FIELD_OFFSET(TRACK_BITMAP_OUTPUT, PersistedBitmapMerged) == 148, "bitmap merged flag");
static_assert(FIELD_OFFSET(TRACK_BITMAP_OUTPUT, Bitmap) == 1164, "bitmap Bitmap");
