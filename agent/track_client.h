// The backup agent's client of the driver's control device: builds each request from the wire
// records, sends it through a control transport, and decodes the reply. It knows nothing of the
// driver's internals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/track_requests.h"

namespace agent {

// An open handle on the control device: one buffered device-control request at a time.
class ControlTransport {
public:
    virtual ~ControlTransport() = default;
    // Sends the request; returns the request's completion status and the bytes returned.
    virtual NTSTATUS DeviceIoControl(ULONG code, const void* input, size_t inputLength, void* output,
                                     size_t outputLength, size_t* bytesReturned) = 0;
};

// Symbolic name of a request status ("TRACK_STATUS_VOLUME_NOT_FOUND"; "SUCCESS" for 0), or of an
// NTSTATUS passed up in a status field; hex text for an unknown value.
std::string TrackStatusName(ULONG status);

// What a request came back with: the completion status of the device-control request and, when
// that succeeded, the status field of the reply (0 or a TRACK_STATUS_* code).
struct Outcome {
    NTSTATUS IoStatus = STATUS_SUCCESS;
    ULONG Status = 0;
    size_t BytesReturned = 0;
    bool Ok() const { return NT_SUCCESS(IoStatus) && Status == 0; }
    std::string Describe() const;
};

struct Counts {
    ULONG TrackedCount = 0;
    ULONG ActiveCount = 0;
};

struct VolumeInfo {
    ULONG TrackingState = 0;
    std::u16string VolumeName;
    std::u16string SecondVolumeName;
    ULONG64 VolumeSize = 0;
    ULONG BlockSize = 0;
    ULONG64 BitmapSize = 0;
    bool Tracked = false;
    ULONG DeviceType = 0;
    std::u16string DeviceName;
};

// A fetched change bitmap in full resolution.
struct ChangeBitmap {
    std::u16string BaseSnapshotGuid;
    bool PersistedBitmapMerged = false;
    ULONG BlockSize = 0;
    ULONG64 BitCount = 0;
    std::vector<uint8_t> Bits;  // bit i (LSB first within each byte) covers block i
    bool IsSet(ULONG64 block) const { return block < BitCount && (Bits[block / 8] >> (block % 8)) & 1; }
    ULONG64 CountSet() const;
};

struct GetBitmapOptions {
    std::optional<std::u16string> SnapshotDeviceName;  // fold this shadow copy's write log in
    bool MergePersisted = false;
};

class TrackClient {
public:
    explicit TrackClient(ControlTransport& transport) : transport_(transport) {}

    Outcome Reset(const std::u16string& volumeName);
    Outcome SnapshotBegin(const std::u16string& volumeName, ULONG64 volumeSize, ULONG blockSize,
                          const std::u16string& snapshotGuid);
    Outcome SnapshotComplete(const std::u16string& volumeName, const std::u16string& snapshotGuid,
                             const std::optional<std::u16string>& snapshotDeviceName = std::nullopt);
    Outcome GetCounts(Counts& counts);
    Outcome ListVolumes(UCHAR filter, ULONG count, std::vector<VolumeInfo>& volumes);
    // Lists every device passing the filter (asks the counts first).
    Outcome ListAll(UCHAR filter, std::vector<VolumeInfo>& volumes);
    Outcome QueryVolume(const std::u16string& volumeName, VolumeInfo& info);
    // Fetches the bitmap of the pending snapshot, growing the buffer to the size the driver asks.
    Outcome GetBitmap(const std::u16string& volumeName, const std::u16string& snapshotGuid,
                      const GetBitmapOptions& options, ChangeBitmap& bitmap);

    // Sends raw bytes (tests use it for malformed requests).
    Outcome Send(ULONG code, const void* input, size_t inputLength, void* output, size_t outputLength,
                 size_t statusOffset);

private:
    Outcome GetBitmapWithCapacity(const TRACK_GET_BITMAP_INPUT& input, ULONG64 capacity, ChangeBitmap& bitmap,
                                  ULONG64& needed);
    ControlTransport& transport_;
};

// Copies a UTF-16 string into a fixed WCHAR field (cut to capacity - 1 characters, zero-filled).
void CopyName(WCHAR* field, size_t capacity, const std::u16string& text);
// Reads a null-terminated WCHAR field of at most capacity characters.
std::u16string ReadName(const WCHAR* field, size_t capacity);

}  // namespace agent
