// druvelctl: the driver's control requests on a Windows machine, through the agent's client of the
// control device (same wire format and, where both have the command, the same output as
// druvel-agent).
//
//   druvelctl [--json] volumes [VOLUME]           the counts and every device, or one volume
//   druvelctl [--json] counts
//   druvelctl [--json] list [all|active|snapshots]
//   druvelctl [--json] query VOLUME
//   druvelctl [--json] begin VOLUME VOLUME_SIZE BLOCK_SIZE {SNAPSHOT-GUID}
//   druvelctl [--json] bitmap VOLUME {SNAPSHOT-GUID} FILE [--shadow-copy DEVICE] [--merge-persisted]
//   druvelctl [--json] complete VOLUME {SNAPSHOT-GUID} [--shadow-copy DEVICE]
//   druvelctl [--json] reset VOLUME
//
// VOLUME is a volume GUID name (\\?\Volume{GUID}), DEVICE a shadow copy's device name. bitmap
// writes the change bitmap in full resolution to FILE: bit i (least significant first in each
// byte) set when block i changed. Exit codes: 0 done, 1 a request failed, 2 wrong command line.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/block_reader.h"
#include "agent/track_client.h"
#include "agent/volume_report.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The control device's link (\DosDevices\TVRXDruvelCtrlDev) as a Win32 path.
constexpr wchar_t kControlDevicePath[] = L"\\\\.\\TVRXDruvelCtrlDev";

std::string Narrow(const std::u16string& text) {
    if (text.empty()) return {};
    const wchar_t* wide = (const wchar_t*)text.data();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, (int)text.size(), NULL, 0, NULL, NULL);
    std::string narrow((size_t)bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, (int)text.size(), narrow.data(), bytes, NULL, NULL);
    return narrow;
}

std::u16string Widen(const wchar_t* text) {
    std::u16string wide;
    for (; *text != 0; ++text) wide.push_back((char16_t)*text);
    return wide;
}

// Device-control requests on the control device. The native call keeps the request's own
// completion status (a Win32 error code would lose it) and the bytes returned with a warning.
class DeviceControlTransport : public agent::ControlTransport {
public:
    DeviceControlTransport()
        : handle_(CreateFileW(kControlDevicePath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL)) {
        if (handle_ == INVALID_HANDLE_VALUE) {
            throw agent::AgentError("cannot open the control device " + Narrow(Widen(kControlDevicePath)) +
                                    " (Win32 error " + std::to_string(GetLastError()) +
                                    "): is the driver loaded, and is this an administrator's prompt?");
        }
    }
    ~DeviceControlTransport() override { CloseHandle(handle_); }
    DeviceControlTransport(const DeviceControlTransport&) = delete;
    DeviceControlTransport& operator=(const DeviceControlTransport&) = delete;

    NTSTATUS DeviceIoControl(ULONG code, const void* input, size_t inputLength, void* output, size_t outputLength,
                             size_t* bytesReturned) override {
        *bytesReturned = 0;
        if (inputLength > MAXDWORD || outputLength > MAXDWORD) return STATUS_INVALID_PARAMETER;
        IO_STATUS_BLOCK ioStatus = {};
        NTSTATUS status = NtDeviceIoControlFile(handle_, NULL, NULL, NULL, &ioStatus, code, (PVOID)input,
                                                (ULONG)inputLength, output, (ULONG)outputLength);
        if (!NT_ERROR(status)) *bytesReturned = (size_t)ioStatus.Information;
        return status;
    }

private:
    HANDLE handle_;
};

int Usage() {
    fprintf(stderr,
            "usage: druvelctl [--json] volumes [VOLUME] | counts | list [all|active|snapshots] | query VOLUME |\n"
            "       begin VOLUME VOLUME_SIZE BLOCK_SIZE {GUID} | bitmap VOLUME {GUID} FILE [--shadow-copy DEVICE]\n"
            "       [--merge-persisted] | complete VOLUME {GUID} [--shadow-copy DEVICE] | reset VOLUME\n");
    return kExitUsage;
}

void Check(const agent::Outcome& outcome, const std::string& what) {
    if (!outcome.Ok()) throw agent::AgentError(what + ": " + outcome.Describe());
}

void Print(bool json, const nlohmann::json& document, const std::string& text) {
    fputs(json ? (document.dump(1) + "\n").c_str() : text.c_str(), stdout);
}

// A decimal number of the command line, or nothing when the text is not one.
std::optional<unsigned long long> Number(const std::u16string& text) {
    if (text.empty()) return std::nullopt;
    unsigned long long value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9' || value > (~0ULL - 9) / 10) return std::nullopt;
        value = value * 10 + (unsigned long long)(c - u'0');
    }
    return value;
}

int Run(bool json, const std::vector<std::u16string>& args) {
    const std::u16string& command = args[0];
    std::vector<std::u16string> positional;
    std::optional<std::u16string> shadowCopy;
    bool mergePersisted = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == u"--shadow-copy" && i + 1 < args.size()) {
            shadowCopy = args[++i];
        } else if (args[i] == u"--merge-persisted") {
            mergePersisted = true;
        } else {
            positional.push_back(args[i]);
        }
    }
    auto wants = [&](size_t least, size_t most) { return positional.size() >= least && positional.size() <= most; };
    if ((shadowCopy && command != u"bitmap" && command != u"complete") || (mergePersisted && command != u"bitmap")) {
        return Usage();
    }

    // The device is opened once the command line is known to be right.
    std::optional<DeviceControlTransport> transport;
    std::optional<agent::TrackClient> opened;
    auto client = [&]() -> agent::TrackClient& {
        if (!opened) opened.emplace(transport.emplace());
        return *opened;
    };
    if (command == u"volumes" && wants(0, 1)) {
        agent::Counts counts;
        std::vector<agent::VolumeInfo> volumes;
        agent::FetchVolumes(client(), positional.empty() ? u"" : positional[0], Narrow, counts, volumes);
        Print(json, agent::VolumesJson(counts, volumes, Narrow), agent::VolumesText(counts, volumes, Narrow));
    } else if (command == u"counts" && wants(0, 0)) {
        agent::Counts counts;
        Check(client().GetCounts(counts), "counts of the tracked devices");
        Print(json, {{"counts", {{"tracked", counts.TrackedCount}, {"active", counts.ActiveCount}}}},
              agent::CountsText(counts));
    } else if ((command == u"list" && wants(0, 1)) || (command == u"query" && wants(1, 1))) {
        std::vector<agent::VolumeInfo> volumes;
        if (command == u"query") {
            volumes.emplace_back();
            Check(client().QueryVolume(positional[0], volumes.back()), "query of " + Narrow(positional[0]));
        } else {
            const std::u16string filter = positional.empty() ? u"all" : positional[0];
            UCHAR code = filter == u"all" ? TRACK_LIST_ALL
                         : filter == u"active" ? TRACK_LIST_ACTIVE
                         : filter == u"snapshots" ? TRACK_LIST_SNAPSHOT_DEVICES
                                                  : 0xFF;
            if (code == 0xFF) return Usage();
            Check(client().ListAll(code, volumes), "list of the tracked devices");
        }
        nlohmann::json document = {{"volumes", nlohmann::json::array()}};
        for (const agent::VolumeInfo& info : volumes) document["volumes"].push_back(agent::VolumeJson(info, Narrow));
        Print(json, document, agent::DeviceTableText(volumes, Narrow));
    } else if (command == u"begin" && wants(4, 4)) {
        std::optional<unsigned long long> volumeSize = Number(positional[1]), blockSize = Number(positional[2]);
        if (!volumeSize || !blockSize || *blockSize > MAXDWORD) return Usage();
        Check(client().SnapshotBegin(positional[0], *volumeSize, (ULONG)*blockSize, positional[3]),
              "begin of a snapshot of " + Narrow(positional[0]));
        Print(json, {{"volume", Narrow(positional[0])}, {"snapshot_guid", Narrow(positional[3])}, {"begun", true}},
              Narrow(positional[0]) + ": snapshot " + Narrow(positional[3]) + " begun\n");
    } else if (command == u"bitmap" && wants(3, 3)) {
        agent::GetBitmapOptions options;
        options.SnapshotDeviceName = shadowCopy;
        options.MergePersisted = mergePersisted;
        agent::ChangeBitmap bitmap;
        Check(client().GetBitmap(positional[0], positional[1], options, bitmap), "bitmap of " + Narrow(positional[0]));
        const std::wstring path(positional[2].begin(), positional[2].end());
        FILE* file = _wfopen(path.c_str(), L"wb");
        if (file == NULL) throw agent::AgentError("cannot create " + Narrow(positional[2]));
        const bool written = fwrite(bitmap.Bits.data(), 1, bitmap.Bits.size(), file) == bitmap.Bits.size();
        if (fclose(file) != 0 || !written) throw agent::AgentError("cannot write " + Narrow(positional[2]));
        const unsigned long long changed = bitmap.CountSet();
        Print(json,
              {{"volume", Narrow(positional[0])},
               {"snapshot_guid", Narrow(positional[1])},
               {"base_snapshot_guid", Narrow(bitmap.BaseSnapshotGuid)},
               {"persisted_bitmap_merged", bitmap.PersistedBitmapMerged},
               {"block_size", bitmap.BlockSize},
               {"blocks", bitmap.BitCount},
               {"changed_blocks", changed},
               {"file", Narrow(positional[2])}},
              Narrow(positional[0]) + ": " + std::to_string(changed) + " of " + std::to_string(bitmap.BitCount) +
                  " blocks of " + std::to_string(bitmap.BlockSize) + " bytes changed, bitmap written to " +
                  Narrow(positional[2]) + "\n");
    } else if (command == u"complete" && wants(2, 2)) {
        Check(client().SnapshotComplete(positional[0], positional[1], shadowCopy),
              "completion of the snapshot of " + Narrow(positional[0]));
        Print(json, {{"volume", Narrow(positional[0])}, {"snapshot_guid", Narrow(positional[1])}, {"completed", true}},
              Narrow(positional[0]) + ": snapshot " + Narrow(positional[1]) + " completed\n");
    } else if (command == u"reset" && wants(1, 1)) {
        Check(client().Reset(positional[0]), "reset of " + Narrow(positional[0]));
        Print(json, {{"volume", Narrow(positional[0])}, {"reset", true}}, Narrow(positional[0]) + ": tracking reset\n");
    } else {
        return Usage();
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string> args;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        std::u16string arg = Widen(argv[i]);
        if (arg == u"--json") {
            json = true;
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty()) return Usage();
    try {
        return Run(json, args);
    } catch (const agent::AgentError& error) {
        if (json) {
            printf("%s\n", nlohmann::json{{"error", error.what()}}.dump(1).c_str());
        } else {
            fprintf(stderr, "druvelctl: %s\n", error.what());
        }
        return kExitFailed;
    }
}
