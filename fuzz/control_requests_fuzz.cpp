// Control requests through the control device's dispatcher: sequences of requests with any of the
// seven codes or unknown ones, any input and output length, and input bytes from the fuzzer, into
// which real volume names, well-formed snapshot GUIDs and the begin's real volume size can be laid
// so that inputs get past the form checks and lookups. Writes between requests give the bitmaps
// bits to copy out. After each input every volume is reset and the pool is checked.
#include <cstring>

#include "control/track_requests.h"
#include "fuzz/fuzz_machine.h"

namespace {

constexpr ULONG kCodes[] = {IOCTL_TRACK_RESET,          IOCTL_TRACK_SNAPSHOT_BEGIN, IOCTL_TRACK_SNAPSHOT_COMPLETE,
                            IOCTL_TRACK_GET_BITMAP,     IOCTL_TRACK_LIST_VOLUMES,   IOCTL_TRACK_QUERY_VOLUME,
                            IOCTL_TRACK_GET_COUNTS};
const std::u16string kGuids[] = {u"{6b29fc40-ca47-1067-b31d-00dd010662da}", u"{0c5e0a1d-7f31-4b8e-9a52-3e8d1f6c2b70}"};
constexpr size_t kMaxInput = 2048;
constexpr size_t kMaxOutput = 1 << 16;
constexpr size_t kRequestsPerInput = 16;

// Where a request's fields lie in its input (kNone: the request has no such field).
constexpr size_t kNone = SIZE_MAX;
struct Layout {
    ULONG Code;
    size_t VolumeName;
    size_t SnapshotGuid;
    size_t DeviceName;
    size_t VolumeSize;
};
constexpr Layout kLayouts[] = {
    {IOCTL_TRACK_RESET, 0, kNone, kNone, kNone},
    {IOCTL_TRACK_QUERY_VOLUME, 0, kNone, kNone, kNone},
    {IOCTL_TRACK_SNAPSHOT_BEGIN, offsetof(TRACK_SNAPSHOT_BEGIN_INPUT, VolumeName),
     offsetof(TRACK_SNAPSHOT_BEGIN_INPUT, SnapshotGuid), kNone, offsetof(TRACK_SNAPSHOT_BEGIN_INPUT, VolumeSize)},
    {IOCTL_TRACK_SNAPSHOT_COMPLETE, offsetof(TRACK_SNAPSHOT_COMPLETE_INPUT, VolumeName),
     offsetof(TRACK_SNAPSHOT_COMPLETE_INPUT, SnapshotGuid), offsetof(TRACK_SNAPSHOT_COMPLETE_INPUT, SnapshotDeviceName),
     kNone},
    {IOCTL_TRACK_GET_BITMAP, offsetof(TRACK_GET_BITMAP_INPUT, VolumeName), offsetof(TRACK_GET_BITMAP_INPUT, SnapshotGuid),
     offsetof(TRACK_GET_BITMAP_INPUT, SnapshotDeviceName), kNone},
};

Layout LayoutOf(ULONG code) {
    for (const Layout& layout : kLayouts) {
        if (layout.Code == code) return layout;
    }
    return Layout{code, kNone, kNone, kNone, kNone};
}

// Lays Text (terminated when it fits) at Offset, cut at the end of the input.
void Lay(std::vector<uint8_t>& input, size_t offset, const std::u16string& text) {
    for (size_t i = 0; i <= text.size() && offset + (i + 1) * sizeof(WCHAR) <= input.size(); ++i) {
        WCHAR c = i < text.size() ? text[i] : 0;
        memcpy(input.data() + offset + i * sizeof(WCHAR), &c, sizeof(c));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzMachine& machine = fuzz::FuzzMachine::Get();
    fuzz::InputReader reader(data, size);
    for (size_t n = 0; n < kRequestsPerInput && !reader.Empty(); ++n) {
        const uint8_t selector = reader.Byte();
        const size_t volume = (selector >> 3) & 1;
        if (selector & 0x80) {
            // A write on a volume, so that bitmaps have bits.
            const ULONG64 volumeSize = machine.Host().VolumeAt(volume).Config().SizeBytes;
            const ULONG length = 512u * (1 + reader.Byte() % 16);
            const ULONG64 offset = (reader.U32() * 512ull) % (volumeSize - length + 1) / 512 * 512;
            std::vector<uint8_t> block(length, 0xA5);
            (void)machine.Host().StackAt(volume).Write(offset, block.data(), length);
            continue;
        }
        const ULONG code = (selector & 7) < 7 ? kCodes[selector & 7] : reader.U32();
        const uint8_t fields = reader.Byte();
        const size_t inputLength = reader.U16() % (kMaxInput + 1);
        const size_t outputLength = reader.U32() % (kMaxOutput + 1);
        std::vector<uint8_t> input = reader.Bytes(inputLength);
        input.resize(inputLength, 0);
        const Layout layout = LayoutOf(code);
        if ((fields & 1) && layout.VolumeName != kNone) Lay(input, layout.VolumeName, machine.VolumeName(volume));
        if ((fields & 2) && layout.SnapshotGuid != kNone) Lay(input, layout.SnapshotGuid, kGuids[(fields >> 2) & 1]);
        if ((fields & 8) && layout.DeviceName != kNone) {
            Lay(input, layout.DeviceName, machine.Host().VolumeAt(volume).Config().DeviceName());
        }
        if ((fields & 16) && layout.VolumeSize != kNone && layout.VolumeSize + 8 <= input.size()) {
            const ULONG64 real = machine.Host().VolumeAt(volume).Config().SizeBytes;
            memcpy(input.data() + layout.VolumeSize, &real, sizeof(real));
        }
        std::vector<uint8_t> output(outputLength);
        size_t returned = 0;
        (void)machine.Control().DeviceIoControl(code, input.empty() ? nullptr : input.data(), input.size(),
                                                output.empty() ? nullptr : output.data(), output.size(), &returned);
        if (returned > outputLength) abort();
    }
    machine.ResetAndCheck();
    return 0;
}
