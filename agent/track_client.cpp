// Control-device client of the backup agent.
#include "agent/track_client.h"

#include <cstring>
#include <memory>

namespace agent {

// Turns each control-device call into a fixed-layout request and decodes the reply into the
// agent's own types. The TrackClient methods here zero their buffers, fill in names with CopyName
// and pass through Send, which combines two results in one Outcome: whether the request itself
// went through, and the status the driver wrote into the reply. Variable-length replies (volume
// lists and bitmaps) use one byte buffer for input and output, sized beforehand from a count or
// size the driver reported. GetBitmap adds a retry loop, because that size can be out of date by
// the time of the fetch. Status codes become text for error messages.
std::string TrackStatusName(ULONG status) {
    switch (status) {
        case 0:
            return "SUCCESS";
// Stringizes the constant, so the text returned is exactly its identifier.
#define NAME(s) \
    case s:     \
        return #s;
        NAME(TRACK_STATUS_VOLUME_NOT_FOUND)
        NAME(TRACK_STATUS_BITMAP_INVALID)
        NAME(TRACK_STATUS_NO_MEMORY)
        NAME(TRACK_STATUS_NO_CONTEXT)
        NAME(TRACK_STATUS_INVALID_PARAMETER)
        NAME(TRACK_STATUS_INVALID_STATE)
        NAME(TRACK_STATUS_TRACKING_FAILED)
        NAME(TRACK_STATUS_BAD_VOLUME_NAME)
        NAME(TRACK_STATUS_BAD_SNAPSHOT_GUID)
        NAME(TRACK_STATUS_BAD_BLOCK_SIZE)
        NAME(TRACK_STATUS_BAD_VOLUME_SIZE)
        NAME(TRACK_STATUS_SNAPSHOT_MISMATCH)
        NAME(TRACK_STATUS_UNSUPPORTED_DEVICE)
        NAME(TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND)
        NAME(TRACK_STATUS_SNAPSHOT_WRITES_LOST)
        NAME(TRACK_STATUS_BLOCK_SIZE_MISMATCH)
#undef NAME
        default:
            break;
    }
    // Codes outside the list above are tried as NTSTATUS values, which is also how Describe gets a
    // name for a failed IoStatus; what remains is printed as eight hex digits.
    if (const char* name = NtStatusName((NTSTATUS)status)) return name;
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
    return text;
}

std::string Outcome::Describe() const {
    // IoStatus is looked at first because Send fills Status from the reply only when the request
    // succeeded.
    if (!NT_SUCCESS(IoStatus)) return "request failed: " + TrackStatusName((ULONG)IoStatus);
    return TrackStatusName(Status);
}

// Adds up the set bits byte by byte: bytes 0x05 and 0x80 give 2 + 1 = 3. BitCount is not
// consulted, so the sum covers whole bytes, including bits in the last one that lie past BitCount.
ULONG64 ChangeBitmap::CountSet() const {
    ULONG64 count = 0;
    for (ULONG64 i = 0; i < Bits.size(); ++i) count += (ULONG64)__builtin_popcount(Bits[i]);
    return count;
}

// Fills a fixed-size name field that always ends in a zero; capacity counts characters and must be
// at least 1. Longer text is cut silently: with capacity 4, a text of 4 characters keeps 3.
// Clearing the whole field first supplies the terminator and leaves no stale bytes in the request.
void CopyName(WCHAR* field, size_t capacity, const std::u16string& text) {
    memset(field, 0, capacity * sizeof(WCHAR));
    size_t length = text.size() < capacity ? text.size() : capacity - 1;
    memcpy(field, text.data(), length * sizeof(WCHAR));
}

// Stops at the first zero or after capacity characters, so a field without a terminator is still
// read within its bounds.
std::u16string ReadName(const WCHAR* field, size_t capacity) {
    // Fields of packed records may sit at odd offsets: read them byte-wise.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(field);
    std::u16string name;
    for (size_t i = 0; i < capacity; ++i) {
        WCHAR c;
        memcpy(&c, bytes + i * sizeof(WCHAR), sizeof(c));
        if (c == 0) break;
        name.push_back(c);
    }
    return name;
}

Outcome TrackClient::Send(ULONG code, const void* input, size_t inputLength, void* output, size_t outputLength,
                          size_t statusOffset) {
    Outcome outcome;
    outcome.IoStatus = transport_.DeviceIoControl(code, input, inputLength, output, outputLength, &outcome.BytesReturned);
    // The status sits at a different offset in different replies, so the caller passes it; it is
    // copied only if it fits in the output buffer. After a failed request Status keeps its initial
    // value and says nothing about the driver.
    if (NT_SUCCESS(outcome.IoStatus) && statusOffset + sizeof(ULONG) <= outputLength) {
        memcpy(&outcome.Status, (const uint8_t*)output + statusOffset, sizeof(ULONG));
    }
    return outcome;
}

Outcome TrackClient::Reset(const std::u16string& volumeName) {
    TRACK_RESET_INPUT input{};
    CopyName(input.VolumeName, TRACK_GUID_NAME_CHARS, volumeName);
    TRACK_RESULT result{};
    return Send(IOCTL_TRACK_RESET, &input, sizeof(input), &result, sizeof(result), 0);
}

Outcome TrackClient::SnapshotBegin(const std::u16string& volumeName, ULONG64 volumeSize, ULONG blockSize,
                                   const std::u16string& snapshotGuid) {
    TRACK_SNAPSHOT_BEGIN_INPUT input{};
    CopyName(input.VolumeName, TRACK_GUID_NAME_CHARS, volumeName);
    input.VolumeSize = volumeSize;
    input.BlockSize = blockSize;
    CopyName(input.SnapshotGuid, TRACK_GUID_NAME_CHARS, snapshotGuid);
    TRACK_RESULT result{};
    return Send(IOCTL_TRACK_SNAPSHOT_BEGIN, &input, sizeof(input), &result, sizeof(result), 0);
}

Outcome TrackClient::SnapshotComplete(const std::u16string& volumeName, const std::u16string& snapshotGuid,
                                      const std::optional<std::u16string>& snapshotDeviceName) {
    TRACK_SNAPSHOT_COMPLETE_INPUT input{};
    CopyName(input.VolumeName, TRACK_GUID_NAME_CHARS, volumeName);
    CopyName(input.SnapshotGuid, TRACK_GUID_NAME_CHARS, snapshotGuid);
    if (snapshotDeviceName) {
        CopyName(input.SnapshotDeviceName, TRACK_DEVICE_NAME_CHARS, *snapshotDeviceName);
        // The name counts only together with this flag; without a device name both stay zero from
        // the initialization.
        input.SnapshotDeviceValid = 1;
    }
    TRACK_RESULT result{};
    return Send(IOCTL_TRACK_SNAPSHOT_COMPLETE, &input, sizeof(input), &result, sizeof(result), 0);
}

Outcome TrackClient::GetCounts(Counts& counts) {
    TRACK_COUNTS output{};
    Outcome outcome = Send(IOCTL_TRACK_GET_COUNTS, nullptr, 0, &output, sizeof(output), 0);
    // Copied even on failure, so the counts mean something only when the outcome is good.
    counts.TrackedCount = output.TrackedCount;
    counts.ActiveCount = output.ActiveCount;
    return outcome;
}

namespace {

VolumeInfo DecodeVolumeInfo(const uint8_t* record) {
    // Copied into a local first, since a record inside the byte buffer need not be aligned for its
    // fields. The caller guarantees sizeof(TRACK_VOLUME_INFO) readable bytes.
    TRACK_VOLUME_INFO info;
    memcpy(&info, record, sizeof(info));
    VolumeInfo out;
    out.TrackingState = info.TrackingState;
    out.VolumeName = ReadName(info.VolumeName, TRACK_GUID_NAME_CHARS);
    out.SecondVolumeName = ReadName(info.SecondVolumeName, TRACK_GUID_NAME_CHARS);
    out.VolumeSize = info.VolumeSize;
    out.BlockSize = info.BlockSize;
    out.BitmapSize = info.BitmapSize;
    out.Tracked = info.Tracked != 0;
    out.DeviceType = info.DeviceType;
    out.DeviceName = ReadName(info.DeviceName, TRACK_DEVICE_NAME_CHARS);
    return out;
}

}  // namespace

Outcome TrackClient::ListVolumes(UCHAR filter, ULONG count, std::vector<VolumeInfo>& volumes) {
    // Cleared before the request, so a failure leaves an empty list, not an earlier one.
    volumes.clear();
    std::vector<uint8_t> buffer(sizeof(TRACK_VOLUME_LIST) + (size_t)count * sizeof(TRACK_VOLUME_INFO), 0);
    TRACK_LIST_VOLUMES_INPUT input{};
    input.Filter = filter;
    input.Count = count;
    memcpy(buffer.data(), &input, sizeof(input));
    Outcome outcome = Send(IOCTL_TRACK_LIST_VOLUMES, buffer.data(), sizeof(input), buffer.data(), buffer.size(), 0);
    if (!outcome.Ok()) return outcome;
    ULONG listed;
    memcpy(&listed, buffer.data() + offsetof(TRACK_VOLUME_LIST, Count), sizeof(listed));
    // The driver's count is bounded by the one asked for, because the buffer has room reserved for
    // that many: with count 4 and a reply of 6, four records are decoded.
    for (ULONG i = 0; i < listed && i < count; ++i) {
        volumes.push_back(DecodeVolumeInfo(buffer.data() + offsetof(TRACK_VOLUME_LIST, Records) + i * sizeof(TRACK_VOLUME_INFO)));
    }
    return outcome;
}

// Takes two requests, the count and then the list, so volumes that appear in between can be left
// out. If the count fails, the volumes argument is left untouched.
Outcome TrackClient::ListAll(UCHAR filter, std::vector<VolumeInfo>& volumes) {
    Counts counts;
    Outcome outcome = GetCounts(counts);
    if (!outcome.Ok()) return outcome;
    return ListVolumes(filter, filter == TRACK_LIST_ACTIVE ? counts.ActiveCount : counts.TrackedCount, volumes);
}

Outcome TrackClient::QueryVolume(const std::u16string& volumeName, VolumeInfo& info) {
    std::vector<uint8_t> buffer(sizeof(TRACK_VOLUME_LIST), 0);
    CopyName((WCHAR*)buffer.data(), TRACK_GUID_NAME_CHARS, volumeName);
    // Only the name field is sent, while the whole buffer receives the reply: a volume list whose
    // first record is the answer. On failure info is not changed.
    Outcome outcome = Send(IOCTL_TRACK_QUERY_VOLUME, buffer.data(), TRACK_GUID_NAME_CHARS * sizeof(WCHAR),
                           buffer.data(), buffer.size(), 0);
    if (outcome.Ok()) info = DecodeVolumeInfo(buffer.data() + offsetof(TRACK_VOLUME_LIST, Records));
    return outcome;
}

// Makes one fetch with room for capacity bytes of serialized bitmap. The size the driver reports
// goes to needed even when its status is an error, which is what lets GetBitmap retry; if the
// request itself fails, needed is left alone. The contents of bitmap are valid only with a good
// outcome, since some fields are set before the last check.
Outcome TrackClient::GetBitmapWithCapacity(const TRACK_GET_BITMAP_INPUT& input, ULONG64 capacity,
                                           ChangeBitmap& bitmap, ULONG64& needed) {
    std::vector<uint8_t> buffer(sizeof(TRACK_BITMAP_OUTPUT) + capacity, 0);
    TRACK_GET_BITMAP_INPUT request = input;
    request.BitmapSize = capacity;
    memcpy(buffer.data(), &request, sizeof(request));
    Outcome outcome = Send(IOCTL_TRACK_GET_BITMAP, buffer.data(), sizeof(request), buffer.data(), buffer.size(),
                           offsetof(TRACK_BITMAP_OUTPUT, Status));
    if (!NT_SUCCESS(outcome.IoStatus)) return outcome;
    TRACK_BITMAP_OUTPUT header;
    memcpy(&header, buffer.data(), offsetof(TRACK_BITMAP_OUTPUT, Bitmap));
    needed = header.BitmapSize;
    if (outcome.Status != 0) return outcome;
    // The driver reported success, but the size is still checked before use: under 12 the
    // subtraction below would wrap around, and over capacity the copy would run past the buffer.
    if (header.Magic != TRACK_BITMAP_OUTPUT_MAGIC || header.Version != TRACK_BITMAP_OUTPUT_VERSION ||
        header.BitmapSize < 12 || header.BitmapSize > capacity) {
        outcome.Status = TRACK_STATUS_BITMAP_INVALID;
        return outcome;
    }
    const uint8_t* serialized = buffer.data() + offsetof(TRACK_BITMAP_OUTPUT, Bitmap);
    bitmap.BaseSnapshotGuid = ReadName(header.BaseSnapshotGuid, TRACK_GUID_NAME_CHARS);
    bitmap.PersistedBitmapMerged = header.PersistedBitmapMerged != 0;
    // The serialized form is a 4-byte block size, an 8-byte bit count and then the bits, hence the
    // 12.
    memcpy(&bitmap.BlockSize, serialized, 4);
    memcpy(&bitmap.BitCount, serialized + 4, 8);
    ULONG64 bitBytes = header.BitmapSize - 12;
    // Bits are rounded up to whole bytes: a BitmapSize of 20 leaves 8 bytes, enough for 64 bits,
    // while 65 bits need 9 and are rejected.
    if ((bitmap.BitCount + 7) / 8 > bitBytes) {
        outcome.Status = TRACK_STATUS_BITMAP_INVALID;
        return outcome;
    }
    bitmap.Bits.assign(serialized + 12, serialized + 12 + bitBytes);
    return outcome;
}

Outcome TrackClient::GetBitmap(const std::u16string& volumeName, const std::u16string& snapshotGuid,
                               const GetBitmapOptions& options, ChangeBitmap& bitmap) {
    TRACK_GET_BITMAP_INPUT input{};
    CopyName(input.VolumeName, TRACK_GUID_NAME_CHARS, volumeName);
    CopyName(input.SnapshotGuid, TRACK_GUID_NAME_CHARS, snapshotGuid);
    if (options.SnapshotDeviceName) {
        CopyName(input.SnapshotDeviceName, TRACK_DEVICE_NAME_CHARS, *options.SnapshotDeviceName);
        input.SnapshotDeviceValid = 1;
    }
    input.MergePersisted = options.MergePersisted ? 1 : 0;
    VolumeInfo info;
    ULONG64 capacity = 0;
    // A failed query is not fatal: capacity stays 0 and the first fetch can report the size
    // needed.
    if (QueryVolume(volumeName, info).Ok()) capacity = info.BitmapSize;
    // The bitmap can grow between the query and the fetch: retry with the size the driver names.
    // Folding the log again on a retry sets no new bits.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG64 needed = capacity;
        Outcome outcome = GetBitmapWithCapacity(input, capacity, bitmap, needed);
        // Retries only when the driver ran out of room and names a larger size; otherwise the same
        // request would just be repeated. Any other result, good or bad, goes to the caller.
        if (!NT_SUCCESS(outcome.IoStatus) || outcome.Status != TRACK_STATUS_NO_MEMORY || needed <= capacity) {
            return outcome;
        }
        capacity = needed;
    }
    // After four attempts that each asked for more room, one last fetch uses the latest size and
    // its outcome is final.
    ULONG64 needed = capacity;
    return GetBitmapWithCapacity(input, capacity, bitmap, needed);
}

}  // namespace agent
