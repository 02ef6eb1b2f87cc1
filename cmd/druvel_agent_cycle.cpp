// druvel-agent-cycle: one backup cycle of a volume of a served machine, as the agent runs it over
// the service's sockets: snapshot begin, a shadow copy, the changed-block bitmap with the shadow
// copy's writes folded in (printed as block ranges), snapshot complete, shadow copy deleted. The
// first cycle of a volume makes the base snapshot; later ones report what changed since the last.
#include <libnbd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <random>
#include <string>

#include "agent/socket_transport.h"
#include "agent/track_client.h"
#include "platform/host.h"
#include "service/service_settings.h"
#include "wire/ops_frame.h"
#include "wire/unix_socket.h"

namespace {

constexpr ULONG kFirstSnapshotState = 1;  // the tracking state while a volume's first snapshot is taken

// One machine operation: true with the answer, or false with the reason in *answer.
bool MachineOperation(const std::string& dir, const std::string& command, std::string* answer) {
    wire::OpsResult result = wire::OpsResult::Failed;
    int connectErrno = 0;
    bool answered = wire::AskOps(service::StatePath(dir, service::kOpsSocketName), command, &result, answer, &connectErrno);
    while (!answer->empty() && answer->back() == '\n') answer->pop_back();
    return answered && result == wire::OpsResult::Ok;
}

int64_t ExportSize(const std::string& dir, const std::string& volume) {
    nbd_handle* nbd = nbd_create();
    int64_t size = -1;
    if (nbd && nbd_set_export_name(nbd, volume.c_str()) == 0 &&
        nbd_connect_unix(nbd, service::StatePath(dir, service::kNbdSocketName).c_str()) == 0) {
        size = nbd_get_size(nbd);
    }
    if (nbd) nbd_close(nbd);
    return size;
}

std::string NewSnapshotGuid() {
    std::random_device random;
    char text[40];
    snprintf(text, sizeof(text), "{%08x-%04x-4%03x-8%03x-%012llx}", random(), random() & 0xFFFF, random() & 0xFFF,
             random() & 0xFFF, ((unsigned long long)random() << 16 | random()) & 0xFFFFFFFFFFFFull);
    return text;
}

int Fail(const std::string& message) {
    fprintf(stderr, "druvel-agent-cycle: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"One backup cycle of a volume of a served machine (see druvel-machine)."};
    app.footer("Exit codes: 0 the cycle completed; 1 it failed (the message says why); 2 bad command line.");
    std::string dir, volume;
    ULONG blockSize = 4096;
    app.add_option("DIR", dir, "State directory of the running machine")->required();
    app.add_option("VOLUME", volume, "The volume's \\\\?\\Volume{GUID} path")->required();
    app.add_option("--block-size", blockSize, "Bytes per bitmap bit")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::string error;
    std::unique_ptr<agent::SocketControlTransport> transport;
    if (!NT_SUCCESS(agent::SocketControlTransport::Connect(service::StatePath(dir, service::kControlSocketName),
                                                           &transport, &error))) {
        return Fail("cannot open the control device: " + error);
    }
    agent::TrackClient client(*transport);
    const int64_t size = ExportSize(dir, volume);
    if (size <= 0) return Fail("no export " + volume);
    const std::u16string name = HostWiden(volume);
    const std::u16string guid = HostWiden(NewSnapshotGuid());
    agent::Outcome outcome = client.SnapshotBegin(name, (ULONG64)size, blockSize, guid);
    if (!outcome.Ok()) return Fail("snapshot begin: " + outcome.Describe());
    // The volume's first snapshot has no earlier one to compare with.
    agent::VolumeInfo info;
    outcome = client.QueryVolume(name, info);
    if (!outcome.Ok()) return Fail("query: " + outcome.Describe());
    const bool first = info.TrackingState == kFirstSnapshotState;
    std::string shadow;
    if (!MachineOperation(dir, "shadow-create " + volume, &shadow)) return Fail("shadow copy: " + shadow);
    printf("snapshot %s, shadow copy %s\n", HostNarrow(guid).c_str(), shadow.c_str());
    if (first) {
        printf("base snapshot: every block is backed up in full\n");
    } else {
        agent::ChangeBitmap bitmap;
        agent::GetBitmapOptions options;
        options.SnapshotDeviceName = HostWiden(shadow);
        outcome = client.GetBitmap(name, guid, options, bitmap);
        if (!outcome.Ok()) return Fail("bitmap: " + outcome.Describe());
        printf("%llu changed block(s) of %u bytes:", (unsigned long long)bitmap.CountSet(), bitmap.BlockSize);
        for (ULONG64 block = 0; block < bitmap.BitCount; ++block) {
            if (!bitmap.IsSet(block) || (block > 0 && bitmap.IsSet(block - 1))) continue;
            ULONG64 end = block;
            while (end + 1 < bitmap.BitCount && bitmap.IsSet(end + 1)) ++end;
            printf(end == block ? " %llu" : " %llu-%llu", (unsigned long long)block, (unsigned long long)end);
        }
        printf("\n");
    }
    outcome = client.SnapshotComplete(name, guid, HostWiden(shadow));
    if (!outcome.Ok()) return Fail("snapshot complete: " + outcome.Describe());
    std::string deleted;
    if (!MachineOperation(dir, "shadow-delete " + shadow, &deleted)) return Fail("deleting the shadow copy: " + deleted);
    printf("cycle complete\n");
    return 0;
}
