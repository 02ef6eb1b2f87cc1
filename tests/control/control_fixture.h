// Fixture of the control-request tests: a booted machine whose volumes carry their volume GUID
// names, raw requests to the control device as the agent sends them, request builders, and views
// of the driver state the requests change.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/pool.h"
#include "control/track_requests.h"
#include "driver/contexts.h"
#include "tests/support/driver_machine.h"

namespace control_test {

// Snapshot GUIDs in the braced form the agent uses.
inline const std::u16string kGuid1 = u"{6b29fc40-ca47-1067-b31d-00dd010662da}";
inline const std::u16string kGuid2 = u"{0c5e0a1d-7f31-4b8e-9a52-3e8d1f6c2b70}";
inline const std::u16string kGuid3 = u"{a1b2c3d4-e5f6-4789-8abc-def012345678}";
// A well-formed volume GUID name that no device carries.
inline const std::u16string kUnknownVolume = u"\\\\?\\Volume{0badc0de-0000-4000-8000-000000000000}";

// What the caller's output buffer holds before a request: bytes the request does not return
// keep it.
constexpr uint8_t kUntouched = 0xEE;
// Filler behind an input's fields, so that bytes a handler leaves alone differ from zeros.
constexpr uint8_t kInputFiller = 0xCD;

inline std::u16string ToUpper(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z') c = (char16_t)(c - u'a' + u'A');
    }
    return text;
}

template <typename Record>
std::vector<uint8_t> Bytes(const Record& record) {
    std::vector<uint8_t> bytes(sizeof(record));
    memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// The input grown to Length bytes with kInputFiller.
inline std::vector<uint8_t> Padded(std::vector<uint8_t> input, size_t length) {
    if (input.size() < length) input.resize(length, kInputFiller);
    return input;
}

inline std::vector<uint8_t> ResetInput(const std::u16string& volume) {
    TRACK_RESET_INPUT input{};
    agent::CopyName(input.VolumeName, TRACK_GUID_NAME_CHARS, volume);
    return Bytes(input);
}

inline std::vector<uint8_t> BeginInput(const std::u16string& volume, ULONG64 volumeSize, ULONG blockSize,
                                       const std::u16string& guid) {
    TRACK_SNAPSHOT_BEGIN_INPUT input{};
    agent::CopyName(input.VolumeName, TRACK_GUID_NAME_CHARS, volume);
    input.VolumeSize = volumeSize;
    input.BlockSize = blockSize;
    agent::CopyName(input.SnapshotGuid, TRACK_GUID_NAME_CHARS, guid);
    return Bytes(input);
}

inline std::vector<uint8_t> CompleteInput(const std::u16string& volume, const std::u16string& guid,
                                          const std::u16string& deviceName = u"", UCHAR deviceValid = 0) {
    TRACK_SNAPSHOT_COMPLETE_INPUT input{};
    agent::CopyName(input.VolumeName, TRACK_GUID_NAME_CHARS, volume);
    agent::CopyName(input.SnapshotGuid, TRACK_GUID_NAME_CHARS, guid);
    agent::CopyName(input.SnapshotDeviceName, TRACK_DEVICE_NAME_CHARS, deviceName);
    input.SnapshotDeviceValid = deviceValid;
    return Bytes(input);
}

inline std::vector<uint8_t> GetBitmapInput(ULONG64 capacity, const std::u16string& volume, const std::u16string& guid,
                                           const std::u16string& deviceName = u"", UCHAR deviceValid = 0,
                                           UCHAR mergePersisted = 0) {
    TRACK_GET_BITMAP_INPUT input{};
    input.BitmapSize = capacity;
    agent::CopyName(input.VolumeName, TRACK_GUID_NAME_CHARS, volume);
    agent::CopyName(input.SnapshotDeviceName, TRACK_DEVICE_NAME_CHARS, deviceName);
    agent::CopyName(input.SnapshotGuid, TRACK_GUID_NAME_CHARS, guid);
    input.SnapshotDeviceValid = deviceValid;
    input.MergePersisted = mergePersisted;
    return Bytes(input);
}

inline std::vector<uint8_t> ListInput(UCHAR filter, ULONG count) {
    TRACK_LIST_VOLUMES_INPUT input{};
    input.Filter = filter;
    input.Count = count;
    return Bytes(input);
}

// The query's input: the name in a 64-WCHAR field.
inline std::vector<uint8_t> QueryInput(const std::u16string& volume) {
    std::vector<uint8_t> input(TRACK_GUID_NAME_CHARS * sizeof(WCHAR));
    agent::CopyName((WCHAR*)input.data(), TRACK_GUID_NAME_CHARS, volume);
    return input;
}

// Output lengths of the requests with room for Count records or Capacity bitmap bytes.
constexpr size_t ListOutputLength(ULONG count) { return sizeof(TRACK_VOLUME_LIST) + (size_t)count * sizeof(TRACK_VOLUME_INFO); }
constexpr size_t BitmapOutputLength(ULONG64 capacity) { return sizeof(TRACK_BITMAP_OUTPUT) + (size_t)capacity; }
// Offset of the index-th record in a list output.
constexpr size_t RecordOffset(size_t index) {
    return offsetof(TRACK_VOLUME_LIST, Records) + index * sizeof(TRACK_VOLUME_INFO);
}
// Full-resolution bytes of a bitmap with ChunkCount chunks.
constexpr ULONG64 SerializedSize(ULONG64 chunkCount) { return 12 + 65536 * chunkCount; }

// The caller's view of a completed request.
struct Reply {
    NTSTATUS IoStatus = STATUS_SUCCESS;
    size_t BytesReturned = 0;
    std::vector<uint8_t> Input;
    std::vector<uint8_t> Output;

    template <typename T>
    T At(size_t offset) const {
        T value;
        memcpy(&value, Output.data() + offset, sizeof(value));
        return value;
    }
    std::u16string NameAt(size_t offset, size_t chars) const {
        std::vector<WCHAR> field(chars);
        memcpy(field.data(), Output.data() + offset, chars * sizeof(WCHAR));
        return agent::ReadName(field.data(), chars);
    }
    // TRUE when every byte of [offset, offset + length) is zero, as a field the handler does not
    // fill comes back: a handler clears each byte it reports before it fills its fields, so
    // neither the caller's input nor what the buffer held before shows through.
    bool Unfilled(size_t offset, size_t length) const {
        for (size_t i = offset; i < offset + length; ++i) {
            if (Output[i] != 0) return false;
        }
        return true;
    }
};

// A decoded TRACK_VOLUME_INFO at an offset of a reply.
inline agent::VolumeInfo RecordAt(const Reply& reply, size_t offset) {
    agent::VolumeInfo info;
    info.TrackingState = reply.At<ULONG>(offset + offsetof(TRACK_VOLUME_INFO, TrackingState));
    info.VolumeName = reply.NameAt(offset + offsetof(TRACK_VOLUME_INFO, VolumeName), TRACK_GUID_NAME_CHARS);
    info.SecondVolumeName = reply.NameAt(offset + offsetof(TRACK_VOLUME_INFO, SecondVolumeName), TRACK_GUID_NAME_CHARS);
    info.VolumeSize = reply.At<ULONG64>(offset + offsetof(TRACK_VOLUME_INFO, VolumeSize));
    info.BlockSize = reply.At<ULONG>(offset + offsetof(TRACK_VOLUME_INFO, BlockSize));
    info.BitmapSize = reply.At<ULONG64>(offset + offsetof(TRACK_VOLUME_INFO, BitmapSize));
    info.Tracked = reply.At<UCHAR>(offset + offsetof(TRACK_VOLUME_INFO, Tracked)) != 0;
    info.DeviceType = reply.At<ULONG>(offset + offsetof(TRACK_VOLUME_INFO, DeviceType));
    info.DeviceName = reply.NameAt(offset + offsetof(TRACK_VOLUME_INFO, DeviceName), TRACK_DEVICE_NAME_CHARS);
    return info;
}

// Indexes of the set bits of the serialized bitmap in a successful bitmap reply.
inline std::vector<ULONG64> SetBits(const Reply& reply) {
    std::vector<ULONG64> bits;
    const size_t at = offsetof(TRACK_BITMAP_OUTPUT, Bitmap);
    const ULONG64 size = reply.At<ULONG64>(offsetof(TRACK_BITMAP_OUTPUT, BitmapSize));
    for (size_t byte = 12; byte < size; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            if ((reply.Output[at + byte] >> bit) & 1) bits.push_back((byte - 12) * 8 + bit);
        }
    }
    return bits;
}

class ControlTest : public DriverMachineTest {
protected:
    void SetUp() override {
        DriverMachineTest::SetUp();
        BootWith(volumes_);
        AnnounceVolumeNames();
    }

    // The volumes the machine boots with; a fixture may change them in its constructor.
    std::vector<VolumeConfig> volumes_ = {DefaultVolumeConfig(1), DefaultVolumeConfig(2)};

    // Tells every started volume stack its "\??\Volume{GUID}" link unless the volume has seen it.
    void AnnounceVolumeNames() {
        for (size_t i = 0; i < machine_->VolumeCount(); ++i) {
            std::u16string link = VolumeName(i);
            link[1] = u'?';
            std::vector<std::u16string> seen = machine_->VolumeAt(i).LinkNames();
            if (Stack(i).State() == StackState::Started &&
                std::find(seen.begin(), seen.end(), link) == seen.end()) {
                ASSERT_EQ(AnnounceLink(i, link), STATUS_SUCCESS);
            }
        }
    }

    // IOCTL_MOUNTDEV_LINK_CREATED with Link at the top of the volume's stack.
    NTSTATUS AnnounceLink(size_t index, const std::u16string& link) {
        std::vector<UCHAR> buffer(sizeof(USHORT) + link.size() * sizeof(WCHAR));
        USHORT length = (USHORT)(link.size() * sizeof(WCHAR));
        memcpy(buffer.data(), &length, sizeof(length));
        memcpy(buffer.data() + sizeof(USHORT), link.data(), link.size() * sizeof(WCHAR));
        return Stack(index).DeviceControl(IOCTL_MOUNTDEV_LINK_CREATED, buffer.data(), (ULONG)buffer.size(), nullptr, 0);
    }

    // Sends the request through the agent's handle with an output buffer of OutputLength bytes
    // that holds kUntouched beforehand.
    Reply Send(ULONG code, const std::vector<uint8_t>& input, size_t outputLength) {
        Reply reply;
        reply.Input = input;
        reply.Output.assign(outputLength, kUntouched);
        agent::Outcome outcome = Agent().Send(code, input.empty() ? nullptr : input.data(), input.size(),
                                              reply.Output.empty() ? nullptr : reply.Output.data(), outputLength, 0);
        reply.IoStatus = outcome.IoStatus;
        reply.BytesReturned = outcome.BytesReturned;
        return reply;
    }

    // The request status of a reset, begin or complete request.
    ULONG SendForResult(ULONG code, const std::vector<uint8_t>& input) {
        Reply reply = Send(code, input, sizeof(TRACK_RESULT));
        EXPECT_EQ(reply.IoStatus, STATUS_SUCCESS);
        EXPECT_EQ(reply.BytesReturned, sizeof(TRACK_RESULT));
        return reply.At<ULONG>(0);
    }
    ULONG Begin(size_t index, const std::u16string& guid, ULONG blockSize = 4096, ULONG64 volumeSize = 0) {
        if (volumeSize == 0) volumeSize = machine_->VolumeAt(index).Config().SizeBytes;
        return SendForResult(IOCTL_TRACK_SNAPSHOT_BEGIN, BeginInput(VolumeName(index), volumeSize, blockSize, guid));
    }
    ULONG Complete(size_t index, const std::u16string& guid) {
        return SendForResult(IOCTL_TRACK_SNAPSHOT_COMPLETE, CompleteInput(VolumeName(index), guid));
    }
    ULONG ResetVolume(size_t index) { return SendForResult(IOCTL_TRACK_RESET, ResetInput(VolumeName(index))); }

    // The volume's record as the query request returns it.
    agent::VolumeInfo Query(size_t index) {
        agent::VolumeInfo info;
        agent::Outcome outcome = Agent().QueryVolume(VolumeName(index), info);
        EXPECT_TRUE(outcome.Ok()) << outcome.Describe();
        return info;
    }
    ULONG StateOf(size_t index) { return Query(index).TrackingState; }

    // The bitmap request with room for Capacity bytes; the input is padded with kInputFiller to
    // the whole output length, so bytes the handler leaves alone come back holding it.
    Reply GetBitmap(size_t index, const std::u16string& guid, ULONG64 capacity, const std::u16string& deviceName = u"",
                    UCHAR deviceValid = 0, UCHAR mergePersisted = 0) {
        size_t length = BitmapOutputLength(capacity);
        return Send(IOCTL_TRACK_GET_BITMAP,
                    Padded(GetBitmapInput(capacity, VolumeName(index), guid, deviceName, deviceValid, mergePersisted),
                           length),
                    length);
    }

    TRACK_COUNTS Counts() {
        Reply reply = Send(IOCTL_TRACK_GET_COUNTS, {}, sizeof(TRACK_COUNTS));
        EXPECT_EQ(reply.IoStatus, STATUS_SUCCESS);
        return reply.At<TRACK_COUNTS>(0);
    }

    NTSTATUS Write(size_t index, ULONG64 offset, ULONG length) {
        std::vector<UCHAR> data(length, 0x5A);
        return Stack(index).Write(offset, data.data(), length);
    }

    // Adds a shadow-copy device (device type 36) as volume Number; it is admitted only while a
    // snapshot is in progress. Returns its volume index.
    size_t AddShadowCopyDevice(ULONG number) {
        VolumeConfig config = DefaultVolumeConfig(number);
        config.DeviceType = FILE_DEVICE_VIRTUAL_DISK;
        EXPECT_EQ(machine_->AddVolume(config), STATUS_SUCCESS);
        return machine_->VolumeCount() - 1;
    }
    std::u16string DeviceNameOf(size_t index) { return machine_->VolumeAt(index).Config().DeviceName(); }

    // The admitted device context of the volume, found by its device name; NULL when the volume's
    // device is not in the collection.
    PVOLUME_CONTEXT ContextOf(size_t index) {
        const std::u16string name = DeviceNameOf(index);
        PVOLUME_CONTEXT found = nullptr;
        KIRQL irql = ExAcquireSpinLockShared(&g_DriverContext->CollectionLock);
        ULONG count = WdfCollectionGetCount(g_DriverContext->VolumeCollection);
        for (ULONG i = 0; i < count && !found; ++i) {
            PVOLUME_CONTEXT context =
                DruvelGetVolumeContext((WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, i));
            if (context && name == context->DeviceName) found = context;
        }
        ExReleaseSpinLockShared(&g_DriverContext->CollectionLock, irql);
        return found;
    }

    // Links a volume GUID name into a device's name list as the link notification would (a
    // shadow-copy device never receives one itself).
    void GiveVolumeName(PVOLUME_CONTEXT context, const std::u16string& name) {
        auto entry = (PVOLUME_NAME_ENTRY)DruvelAllocatePool(NonPagedPool, sizeof(VOLUME_NAME_ENTRY), DRUVEL_POOL_TAG);
        ASSERT_NE(entry, nullptr);
        memcpy(entry->Name, name.data(), name.size() * sizeof(WCHAR));
        KIRQL irql = ExAcquireSpinLockExclusive(&context->Lock);
        PSINGLE_LIST_ENTRY first = context->VolumeNameList.Next;
        if (first == nullptr) {
            context->VolumeNameList.Next = &entry->Next;
        } else {
            entry->Next.Next = first->Next;
            first->Next = &entry->Next;
        }
        ExReleaseSpinLockExclusive(&context->Lock, irql);
    }

    bool SnapshotInProgress() {
        KIRQL irql = ExAcquireSpinLockShared(&g_DriverContext->CollectionLock);
        bool inProgress = g_DriverContext->SnapshotInProgress != FALSE;
        ExReleaseSpinLockShared(&g_DriverContext->CollectionLock, irql);
        return inProgress;
    }
};

// Volume 0 large enough (4 GiB, sparse) for begins that declare sizes up to 2 GiB + 1: a begin
// may not declare more than the volume's real length.
class LargeVolumeControlTest : public ControlTest {
protected:
    LargeVolumeControlTest() { volumes_[0] = DefaultVolumeConfig(1, 4ull << 30); }
};

}  // namespace control_test
