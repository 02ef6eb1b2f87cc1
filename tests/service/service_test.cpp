// Black-box tests of a served machine: a real druvel-machine process serving nbdkit with our
// plugin, real block clients (nbdinfo, qemu-io, nbdcopy, libnbd), and the agent on the control
// socket. Every process is bounded in time and stopped by the fixture.
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "agent/socket_transport.h"
#include "agent/track_client.h"
#include "service/peer_identity.h"
#include "tests/support/served_machine.h"
#include "wire/control_frame.h"
#include "wire/ops_frame.h"
#include "wire/unix_socket.h"
#include <gtest/gtest.h>

namespace {

// The block size is both the tracking granularity given to SnapshotBegin and the unit of most
// writes here, so a bitmap index is a byte offset divided by 4096 and the 64 MiB volume has 16384
// blocks. kVolumeSize must equal the size of the volumes the fixture's machine serves: the tests
// compare it with whole exports.
constexpr ULONG kBlockSize = 4096;
constexpr ULONG64 kVolumeSize = 64ull << 20;
const char* const kAdministrators = "users";  // a group every Debian host has

// The cycle number fills the first eight hex digits, so cycle 2 gives
// {00000002-5e4f-4000-8000-000000000001}. Calling it again with the same number yields the same
// text, which is how the begin, bitmap and complete requests of one cycle name the same snapshot.
// The text is 38 characters, so it fits the buffer with its terminator.
std::u16string Guid(int cycle) {
    char text[40];
    snprintf(text, sizeof(text), "{%08x-5e4f-4000-8000-000000000001}", cycle);
    return HostWiden(text);
}

// Command output ends in a newline, which must go before the text can serve as a device argument
// or export name. The emptiness test comes first because back() on an empty string is undefined.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A file that cannot be opened gives an empty vector, so callers check the size before they index
// into it.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

class ServiceTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so tests may use served_ without
    // checking it. The group is passed so that access by group membership can be tested against a
    // known group.
    void SetUp() override {
        served_ = std::make_unique<ServedMachine>(std::vector<std::string>{"--admin-group", kAdministrators});
        ASSERT_TRUE(served_->Ok()) << served_->LastResult().Output;
    }
    void TearDown() override { served_.reset(); }

    std::string ControlPath() const { return served_->Path(service::kControlSocketName); }

    // Connects to the control socket; while a previous connection is still being closed by the
    // service the device is taken, so an expected success is retried for a bounded time.
    NTSTATUS ConnectControl(std::unique_ptr<agent::SocketControlTransport>* transport) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // At most 500 tries 10 ms apart, about 5 seconds. Any status other than
        // STATUS_ACCESS_DENIED, success or not, ends the loop at once, and a refusal that lasts is
        // returned as it is. A test that expects the refusal calls Connect directly, otherwise it
        // would sit through the whole wait.
        for (int i = 0; i < 500; ++i) {
            status = agent::SocketControlTransport::Connect(ControlPath(), transport);
            if (status != STATUS_ACCESS_DENIED) break;
            usleep(10000);
        }
        return status;
    }

    // Returns the device name the command prints. The ASSERT macros need a void function, so a
    // failed command is recorded as a failure and its output is still returned as if it were a
    // name.
    std::string ShadowCreate(ULONG volume) {
        ProcessResult result = served_->Cli({"shadow", "create", served_->Dir(), ServedMachine::VolumePath(volume)});
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        return Trimmed(result.Output);
    }
    void ShadowDelete(const std::string& device) {
        ProcessResult result = served_->Cli({"shadow", "delete", served_->Dir(), device});
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
    }

    // Cycle 1 on volume 1: the base snapshot, after which its writes are tracked.
    void BaseCycle(agent::TrackClient& client) {
        // The order is begin, create the shadow copy, complete with its name, delete it; later
        // cycles follow the same order with the bitmap request before complete. An ASSERT that
        // fails here leaves only this helper, not the calling test.
        const std::u16string volume = HostWiden(ServedMachine::VolumePath(1));
        ASSERT_TRUE(client.SnapshotBegin(volume, kVolumeSize, kBlockSize, Guid(1)).Ok());
        std::string shadow = ShadowCreate(1);
        ASSERT_TRUE(client.SnapshotComplete(volume, Guid(1), HostWiden(shadow)).Ok());
        ShadowDelete(shadow);
    }

    // Needs a serving machine, since status exits with 4 when it is down. The check is a plain
    // text search, so it depends on the JSON having no space after the colon.
    void ExpectVerifierSilent() {
        ProcessResult status = served_->Cli({"status", served_->Dir(), "--json"});
        EXPECT_EQ(status.ExitCode, 0) << status.Output;
        EXPECT_NE(status.Output.find("\"verifier_violations\":0"), std::string::npos) << status.Output;
    }

    std::unique_ptr<ServedMachine> served_;
};

TEST_F(ServiceTest, BlockClients_ExportsListed_WritesTracked_ShadowCopyFrozen) {
    ProcessResult list = RunProcess({"nbdinfo", "--list", served_->Uri("")}, 30);
    ASSERT_EQ(list.ExitCode, 0) << list.Output;
    for (ULONG volume : {1, 2}) {
        std::string quoted;
        // nbdinfo's listing is searched for the name with each backslash doubled, so the path is
        // escaped the same way first.
        for (char c : ServedMachine::VolumePath(volume)) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
        EXPECT_NE(list.Output.find(quoted), std::string::npos) << list.Output;
    }

    std::unique_ptr<agent::SocketControlTransport> transport;
    ASSERT_EQ(ConnectControl(&transport), STATUS_SUCCESS);
    agent::TrackClient client(*transport);
    BaseCycle(client);
    const std::u16string volume = HostWiden(ServedMachine::VolumePath(1));
    // Cycle 2 begins before the writes and its shadow copy is created after them, so they belong
    // in cycle 2's bitmap and in the frozen view.
    ASSERT_TRUE(client.SnapshotBegin(volume, kVolumeSize, kBlockSize, Guid(2)).Ok());

    // qemu-io writes 64 KiB at 1 MiB; nbdcopy copies 8 KiB of a file to the start.
    const std::string qemuTarget = "nbd:unix:" + served_->Path(service::kNbdSocketName) +
                                   ":exportname=" + ServedMachine::VolumePath(1);
    ProcessResult qemu = RunProcess({"qemu-io", "-f", "raw", "-c", "write -P 0x5a 1M 64k", qemuTarget}, 30);
    ASSERT_EQ(qemu.ExitCode, 0) << qemu.Output;
    const std::string source = served_->Dir() + "/source.bin";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before nbdcopy reads it. Two blocks of 0x6b are written, so blocks 0 and 1 of the
    // volume change.
    std::ofstream(source, std::ios::binary) << std::string(2 * kBlockSize, '\x6b');
    ProcessResult copy = RunProcess({"nbdcopy", source, served_->Uri(ServedMachine::VolumePath(1))}, 30);
    ASSERT_EQ(copy.ExitCode, 0) << copy.Output;

    const std::string shadow = ShadowCreate(1);
    // Overwrites the first 4 KiB of the range written above, now that the shadow copy exists: from
    // here the volume holds 0x77 at 1 MiB while the frozen view must still hold 0x5a.
    ProcessResult after = RunProcess({"qemu-io", "-f", "raw", "-c", "write -P 0x77 1M 4k", qemuTarget}, 30);
    ASSERT_EQ(after.ExitCode, 0) << after.Output;

    agent::ChangeBitmap bitmap;
    agent::GetBitmapOptions options;
    options.SnapshotDeviceName = HostWiden(shadow);
    ASSERT_TRUE(client.GetBitmap(volume, Guid(2), options, bitmap).Ok());
    for (ULONG64 block : {0ull, 1ull}) EXPECT_TRUE(bitmap.IsSet(block)) << "nbdcopy block " << block;
    // 1 MiB / 4096 = 256 and 64 KiB / 4096 = 16, so the qemu-io write covers blocks 256 to 271.
    for (ULONG64 block = 256; block < 272; ++block) EXPECT_TRUE(bitmap.IsSet(block)) << "qemu-io block " << block;
    // No write in this test comes near block 1000, so a bitmap that simply marks everything fails
    // here.
    EXPECT_FALSE(bitmap.IsSet(1000));

    // The shadow copy's export reads the frozen view; the volume the later write.
    const std::string frozen = served_->Dir() + "/frozen.bin";
    ProcessResult read = RunProcess({"nbdcopy", served_->Uri(shadow), frozen}, 60);
    ASSERT_EQ(read.ExitCode, 0) << read.Output;
    std::vector<uint8_t> image = ReadFileBytes(frozen);
    // This has to be fatal, because the fixed offsets below would otherwise index past a short
    // image.
    ASSERT_EQ(image.size(), kVolumeSize);
    EXPECT_EQ(image[0], 0x6b);
    // Offset 1 MiB + 100 lies inside the 4 KiB that was overwritten after the shadow copy, so the
    // byte tells the frozen contents from the live ones.
    EXPECT_EQ(image[(1 << 20) + 100], 0x5a) << "the shadow copy must not see the write made after it";
    std::string error;
    nbd_handle* live = served_->Connect(ServedMachine::VolumePath(1), &error);
    ASSERT_NE(live, nullptr) << error;
    std::vector<uint8_t> block(kBlockSize);
    ASSERT_EQ(nbd_pread(live, block.data(), kBlockSize, 1 << 20, 0), 0) << nbd_get_error();
    EXPECT_EQ(block[0], 0x77);
    nbd_close(live);

    // A write to the read-only shadow copy is an error, never a silent success.
    nbd_handle* view = served_->Connect(shadow, &error);
    ASSERT_NE(view, nullptr) << error;
    EXPECT_EQ(nbd_is_read_only(view), 1);
    EXPECT_EQ(nbd_pwrite(view, block.data(), kBlockSize, 0, 0), -1);
    nbd_close(view);

    ASSERT_TRUE(client.SnapshotComplete(volume, Guid(2), HostWiden(shadow)).Ok());
    ShadowDelete(shadow);
    ExpectVerifierSilent();
}

// A byte range starting at Offset; the defaulted comparison covers all three fields, so whole maps
// can be compared as vectors.
struct Extent {
    uint64_t Offset;
    uint64_t Length;
    bool Hole;
    bool operator==(const Extent&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, for example
// "hole 0 + 1048576".
void PrintTo(const Extent& extent, std::ostream* out) {
    *out << (extent.Hole ? "hole " : "data ") << extent.Offset << " + " << extent.Length;
}

// An export's base:allocation map from offset on for length bytes (one request), extents of one
// kind joined; a hole must read as zeros too. Empty when the request fails.
std::vector<Extent> BlockStatus(nbd_handle* nbd, uint64_t offset, uint64_t length, uint32_t flags = 0) {
    struct Collected {
        std::vector<Extent> Extents;
        bool Inconsistent = false;
    } collected;
    // The lambda captures nothing so that it converts to the plain function pointer libnbd takes;
    // its results travel through the user data pointer instead.
    auto callback = [](void* data, const char* context, uint64_t at, uint32_t* entries, size_t count, int*) {
        auto* out = static_cast<Collected*>(data);
        // libnbd reports each negotiated context separately. Returning 0 for a foreign one skips
        // it without failing the request.
        if (std::string(context) != LIBNBD_CONTEXT_BASE_ALLOCATION) return 0;
        // Entries come in pairs, a length followed by its state flags, and at moves forward by
        // each length to give the next extent's offset.
        for (size_t i = 0; i + 1 < count; i += 2) {
            const bool hole = (entries[i + 1] & LIBNBD_STATE_HOLE) != 0;
            if (hole != ((entries[i + 1] & LIBNBD_STATE_ZERO) != 0)) out->Inconsistent = true;
            // A server may split one run into several extents. Joining neighbours of the same
            // kind, such as two 1 MiB holes into one of 2 MiB, keeps the expected maps independent
            // of where it splits.
            if (!out->Extents.empty() && out->Extents.back().Hole == hole) {
                out->Extents.back().Length += entries[i];
            } else {
                out->Extents.push_back({at, entries[i], hole});
            }
            at += entries[i];
        }
        return 0;
    };
    // libnbd takes the length before the offset, the reverse of this function's own parameters.
    // The call is synchronous, so collected may live on the stack, and there is nothing for a free
    // callback to release.
    if (nbd_block_status(nbd, length, offset, nbd_extent_callback{callback, &collected, nullptr}, flags) != 0) {
        ADD_FAILURE() << nbd_get_error();
        return {};
    }
    EXPECT_FALSE(collected.Inconsistent) << "a hole reads as zeros, data does not claim to";
    return collected.Extents;
}

// Block status for a backup that reads only what is there: a volume's holes are where it was never
// written; its shadow copy keeps the frozen map through later writes on the volume, and the chunks
// its diff area and its overlay hold are data although the volume's image is a hole there.
TEST_F(ServiceTest, BlockStatus_VolumeAndShadowCopy_HolesOnlyWhereNothingIsStored) {
    constexpr uint64_t MiB = 1 << 20;
    std::string error;
    // The allocation context has to be requested while connecting, because metadata contexts are
    // agreed during the handshake; without it the block status requests below would fail.
    nbd_handle* live = served_->Connect(ServedMachine::VolumePath(1), &error, LIBNBD_CONTEXT_BASE_ALLOCATION);
    ASSERT_NE(live, nullptr) << error;
    ASSERT_EQ(nbd_can_meta_context(live, LIBNBD_CONTEXT_BASE_ALLOCATION), 1);
    auto write = [&](uint64_t offset, size_t length, uint8_t value) {
        std::vector<uint8_t> data(length, value);
        ASSERT_EQ(nbd_pwrite(live, data.data(), length, offset, 0), 0) << nbd_get_error();
    };
    EXPECT_EQ(BlockStatus(live, 0, kVolumeSize), (std::vector<Extent>{{0, kVolumeSize, true}}));
    write(1 * MiB, 64 << 10, 0x5a);
    write(10 * MiB, kBlockSize, 0x5b);
    // Each hole ends where the next data starts: the first write ends at 1 MiB + 64 KiB, so the
    // hole up to 10 MiB is 9 MiB - 64 KiB long, and the last one runs from 10 MiB + 4 KiB to the
    // end of the volume.
    const std::vector<Extent> before = {{0, 1 * MiB, true},
                                        {1 * MiB, 64 << 10, false},
                                        {1 * MiB + (64 << 10), 9 * MiB - (64 << 10), true},
                                        {10 * MiB, kBlockSize, false},
                                        {10 * MiB + kBlockSize, kVolumeSize - 10 * MiB - kBlockSize, true}};
    EXPECT_EQ(BlockStatus(live, 0, kVolumeSize), before);
    // With REQ_ONE the server answers with a single extent, so only the first hole is returned
    // although the request spans the whole volume.
    EXPECT_EQ(BlockStatus(live, 0, kVolumeSize, LIBNBD_CMD_FLAG_REQ_ONE), (std::vector<Extent>{{0, 1 * MiB, true}}));
    // A request that starts and ends inside a data block gets an extent clipped to the request,
    // not widened to the 4 KiB block.
    EXPECT_EQ(BlockStatus(live, 10 * MiB + 512, 1024), (std::vector<Extent>{{10 * MiB + 512, 1024, false}}));

    const std::string shadow = ShadowCreate(1);
    write(1 * MiB, 64 << 10, 0x6a);  // rewritten: the old contents go to the diff area
    write(20 * MiB, kBlockSize, 0x6b);  // never written before: the diff area holds its zeros
    ProcessResult onShadow = served_->Cli({"shadow", "write", served_->Dir(), shadow, "--offset",
                                           std::to_string(30 * MiB), "--length", "4096", "--seed", "7"});
    ASSERT_EQ(onShadow.ExitCode, 0) << onShadow.Output;

    std::vector<Extent> volumeNow = before;
    // The final hole started at 10 MiB + 4 KiB; a length of 10 MiB - 4 KiB makes it end at 20 MiB,
    // where the new data block begins. The rewrite at 1 MiB changes nothing in the map, as that
    // range was data already.
    volumeNow.back().Length = 10 * MiB - kBlockSize;
    volumeNow.insert(volumeNow.end(), {{20 * MiB, kBlockSize, false}, {20 * MiB + kBlockSize, kVolumeSize - 20 * MiB - kBlockSize, true}});
    EXPECT_EQ(BlockStatus(live, 0, kVolumeSize), volumeNow) << "the shadow copy's own write is not the volume's";
    nbd_close(live);

    nbd_handle* view = served_->Connect(shadow, &error, LIBNBD_CONTEXT_BASE_ALLOCATION);
    ASSERT_NE(view, nullptr) << error;
    // Starts from the volume's current map rather than the one before the shadow copy: the block
    // at 20 MiB is a hole in the old map but counts as data here, since the diff area stores its
    // zeros. The shadow copy's own write adds the block at 30 MiB in the same way.
    std::vector<Extent> frozen = volumeNow;
    frozen.back().Length = 10 * MiB - kBlockSize;
    frozen.insert(frozen.end(), {{30 * MiB, kBlockSize, false}, {30 * MiB + kBlockSize, kVolumeSize - 30 * MiB - kBlockSize, true}});
    EXPECT_EQ(BlockStatus(view, 0, kVolumeSize), frozen);
    std::vector<uint8_t> image(kVolumeSize);
    ASSERT_EQ(nbd_pread(view, image.data(), kVolumeSize, 0, 0), 0) << nbd_get_error();
    for (const Extent& extent : frozen) {
        const auto begin = image.begin() + (ptrdiff_t)extent.Offset;
        const bool zeros = std::all_of(begin, begin + (ptrdiff_t)extent.Length, [](uint8_t byte) { return byte == 0; });
        // The rule goes one way only. A hole must read as zeros, but data may be zeros too, as the
        // block at 20 MiB is.
        EXPECT_TRUE(!extent.Hole || zeros) << "a hole that reads non-zero at " << extent.Offset;
    }
    nbd_close(view);
    ShadowDelete(shadow);
}

// One way of stopping the machine. LeavesStaleSockets says whether the stop leaves sockets behind,
// which both status and the next up are expected to mention.
struct PowerCase {
    const char* Name;
    const char* Command;
    bool LeavesStaleSockets;
};

void PrintTo(const PowerCase& power, std::ostream* out) { *out << power.Name; }

class ServicePower : public ServiceTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(ServicePower, CompletedWritesSurviveAndTheMachineBootsAgain) {
    std::string error;
    nbd_handle* nbd = served_->Connect(ServedMachine::VolumePath(2), &error);
    ASSERT_NE(nbd, nullptr) << error;
    std::vector<uint8_t> data(kBlockSize, 0xC3);
    // The write is sent without a FUA flag and no flush follows, so after a crash the test relies
    // on nothing more than the write having been acknowledged.
    ASSERT_EQ(nbd_pwrite(nbd, data.data(), kBlockSize, 2 << 20, 0), 0) << nbd_get_error();
    nbd_close(nbd);
    // Read while the machine is up, so that the process can still be checked by number after it
    // has stopped.
    const pid_t pid = *served_->Pid();

    ProcessResult stop = served_->Cli({GetParam().Command, served_->Dir(), "--timeout", "30"});
    ASSERT_EQ(stop.ExitCode, 0) << stop.Output;
    EXPECT_FALSE(ServedMachine::Alive(pid));
    ProcessResult status = served_->Cli({"status", served_->Dir()});
    EXPECT_EQ(status.ExitCode, 4) << status.Output;
    // Compares two booleans, so the word must appear after a crash and must be absent after a
    // clean shutdown. The same form is used for up's message below.
    EXPECT_EQ(status.Output.find("stale") != std::string::npos, GetParam().LeavesStaleSockets) << status.Output;
    ProcessResult opsWhileDown = served_->Cli({"shadow", "list", served_->Dir()});
    EXPECT_EQ(opsWhileDown.ExitCode, 4) << opsWhileDown.Output;

    ProcessResult up = served_->Cli({"up", served_->Dir()});
    ASSERT_EQ(up.ExitCode, 0) << up.Output;
    EXPECT_EQ(up.Output.find("removing stale socket left by a crash") != std::string::npos, GetParam().LeavesStaleSockets)
        << up.Output;
    // A second up must be refused with exit code 4 and leave the running machine alone; the read
    // below then goes to the machine the first up started.
    ProcessResult again = served_->Cli({"up", served_->Dir()});
    EXPECT_EQ(again.ExitCode, 4) << again.Output;
    EXPECT_NE(again.Output.find("is already up"), std::string::npos) << again.Output;
    nbd = served_->Connect(ServedMachine::VolumePath(2), &error);
    ASSERT_NE(nbd, nullptr) << error;
    std::vector<uint8_t> read(kBlockSize);
    ASSERT_EQ(nbd_pread(nbd, read.data(), kBlockSize, 2 << 20, 0), 0) << nbd_get_error();
    EXPECT_EQ(read, data);
    nbd_close(nbd);
    ExpectVerifierSilent();
}

INSTANTIATE_TEST_SUITE_P(Power, ServicePower,
                         ::testing::Values(PowerCase{"Down", "down", false}, PowerCase{"Crash", "crash", true}),
                         [](const ::testing::TestParamInfo<PowerCase>& info) { return std::string(info.param.Name); });

// The serving process dies without a word (SIGKILL); right after, up waits for it while it still
// holds the machine (here: stopped, so it never ends and up gives up in time), then cleans what it
// left (sockets, pid file) and serves again. No NBD server process outlives the process that
// started it.
TEST_F(ServiceTest, UpRightAfterTheServingProcessDied_WaitsForItThenCleansWhatItLeft) {
    const pid_t pid = *served_->Pid();
    std::string error;
    // This connection is kept open across the death of the process, so that the test can later see
    // it fail.
    nbd_handle* nbd = served_->Connect(ServedMachine::VolumePath(1), &error);
    ASSERT_NE(nbd, nullptr) << error;
    // A stopped process still exists and keeps what it holds, but cannot answer. Up therefore has
    // to run into its one-second limit and exit with 5 instead of taking the machine over.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ProcessResult held = served_->Cli({"up", served_->Dir(), "--timeout", "1"});
    EXPECT_EQ(held.ExitCode, 5) << held.Output;
    EXPECT_NE(held.Output.find("neither answers nor ends"), std::string::npos) << held.Output;
    // SIGKILL also ends a stopped process, so no SIGCONT is needed, and the process gets no chance
    // to clean up. No wait follows, because up has to cope with a process that is only just
    // ending.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ProcessResult up = served_->Cli({"up", served_->Dir()});
    ASSERT_EQ(up.ExitCode, 0) << up.Output;
    EXPECT_NE(up.Output.find("removing stale socket left by a crash"), std::string::npos) << up.Output;
    EXPECT_NE(up.Output.find("removing the pid file of a service that is gone"), std::string::npos) << up.Output;
    EXPECT_NE(*served_->Pid(), pid);
    std::vector<uint8_t> block(kBlockSize);
    EXPECT_NE(nbd_pread(nbd, block.data(), kBlockSize, 0, 0), 0) << "the dead process's client is disconnected";
    nbd_close(nbd);
    ProcessResult servers;
    // pgrep exits with 0 while something matches, so this polls up to 100 times, 50 ms apart,
    // until nothing does. The pattern names the machine's directory, which keeps servers of other
    // tests out. The same directory is in use by the new machine, so the check stands before the
    // next Connect.
    for (int i = 0; i < 100 && (servers = RunProcess({"pgrep", "-f", "nbdkit.*dir=" + served_->Dir()}, 10)).ExitCode == 0; ++i) {
        usleep(50000);
    }
    EXPECT_NE(servers.ExitCode, 0) << "NBD server processes outlived their machine: " << servers.Output;
    nbd = served_->Connect(ServedMachine::VolumePath(1), &error);
    ASSERT_NE(nbd, nullptr) << error;
    EXPECT_EQ(nbd_pread(nbd, block.data(), kBlockSize, 0, 0), 0) << nbd_get_error();
    nbd_close(nbd);
    ExpectVerifierSilent();
}

// A loopback TCP port that nothing listens on (the kernel picks it).
int FreeLoopbackPort() {
    // Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The
    // socket never listens and is closed before returning so that the service can bind the port
    // itself. 0 means failure.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bool ok = bind(fd, (sockaddr*)&address, sizeof(address)) == 0 && getsockname(fd, (sockaddr*)&address, &length) == 0;
    close(fd);
    return ok ? ntohs(address.sin_port) : 0;
}

// The size of volume 1's export over NBD on a loopback TCP port, or -1.
int64_t ExportSizeOverTcp(int port) {
    nbd_handle* nbd = nbd_create();
    int64_t size = -1;
    // The export name is part of the handshake, so it must be set before connecting. If any step
    // fails size stays -1, and the handle is closed on every path on which it was created.
    if (nbd && nbd_set_export_name(nbd, ServedMachine::VolumePath(1).c_str()) == 0 &&
        nbd_connect_tcp(nbd, "127.0.0.1", std::to_string(port).c_str()) == 0) {
        size = nbd_get_size(nbd);
    }
    if (nbd) nbd_close(nbd);
    return size;
}

TEST_F(ServiceTest, Reboot_ComesBackWithTheOptionsOfTheLastUp_RefusesABadRecord) {
    const int port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    // Up refuses a machine that is already up, so the fixture's machine goes down first in order
    // to come back with the TCP option.
    ProcessResult down = served_->Cli({"down", served_->Dir(), "--timeout", "30"});
    ASSERT_EQ(down.ExitCode, 0) << down.Output;
    ProcessResult up = served_->Cli({"up", served_->Dir(), "--tcp", std::to_string(port)});
    ASSERT_EQ(up.ExitCode, 0) << up.Output;
    const pid_t first = *served_->Pid();

    ProcessResult reboot = served_->Cli({"reboot", served_->Dir(), "--timeout", "30"});
    ASSERT_EQ(reboot.ExitCode, 0) << reboot.Output;
    EXPECT_NE(*served_->Pid(), first);
    // The reboot command is given no port, so this one can only come from the record that the
    // preceding up left.
    EXPECT_NE(reboot.Output.find("nbd://127.0.0.1:" + std::to_string(port)), std::string::npos) << reboot.Output;
    EXPECT_EQ(ExportSizeOverTcp(port), (int64_t)kVolumeSize);

    // A record that is malformed or that others may write is refused before the machine goes down.
    const std::string record = served_->Path(service::kUpOptionsFileName);
    struct BadRecord {
        const char* Text;
        mode_t Mode;
        const char* Says;
    };
    // 99999 is above the highest TCP port, 65535; a plugin path has to be absolute; the third text
    // lacks the expected first line. The last record has valid text, so its mode 0666 alone must
    // cause the refusal.
    for (const BadRecord& bad : {BadRecord{"druvel-up 1\ntcp 99999\n", 0600, "bad line: tcp 99999"},
                                 BadRecord{"druvel-up 1\nplugin relative.so\n", 0600, "bad line: plugin relative.so"},
                                 BadRecord{"something else\n", 0600, "not an up options file"},
                                 BadRecord{"druvel-up 1\n", 0666, "not trusted"}}) {
        ASSERT_TRUE(HostWriteFileAtomically(record, bad.Text));
        // The mode is set after the write so that it applies to the file reboot will read,
        // whatever mode the write gave it.
        ASSERT_EQ(chmod(record.c_str(), bad.Mode), 0);
        // The pid is taken before the attempt, so that finding it alive afterwards proves the old
        // process was not replaced.
        const pid_t serving = *served_->Pid();
        ProcessResult refused = served_->Cli({"reboot", served_->Dir(), "--timeout", "30"});
        EXPECT_EQ(refused.ExitCode, 1) << refused.Output;
        EXPECT_NE(refused.Output.find(bad.Says), std::string::npos) << refused.Output;
        EXPECT_TRUE(ServedMachine::Alive(serving)) << bad.Says;
    }
    ExpectVerifierSilent();
}

// What a child process running as UID with primary group GID gets from a socket: 0 the control
// device opened, 1 refused with STATUS_ACCESS_DENIED, 2 the socket refused the connection, 3 other.
int ConnectAs(uid_t uid, gid_t gid, const std::string& path, bool control) {
    // Credentials belong to a process and cannot be regained after setuid, so each attempt runs in
    // a child. The child leaves through _exit, which skips the exit handlers and the buffered
    // output inherited from the test process.
    pid_t pid = fork();
    if (pid == 0) {
        // Ends a child that hangs in the connect. The parent waits about 30 seconds, longer than
        // this, so its own kill is a last resort.
        alarm(20);
        // Groups go first, then the gid, then the uid, because after setuid the child no longer
        // has the privilege to change the others. The test must run with that privilege itself,
        // otherwise the result is 3.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
        if (!control) {
            std::string error;
            int fd = wire::ConnectUnix(path, &error);
            _exit(fd < 0 ? 2 : 0);
        }
        std::unique_ptr<agent::SocketControlTransport> transport;
        NTSTATUS status = agent::SocketControlTransport::Connect(path, &transport);
        _exit(status == STATUS_SUCCESS ? 0 : status == STATUS_ACCESS_DENIED ? 1 : status == STATUS_OBJECT_NAME_NOT_FOUND ? 2 : 3);
    }
    int status = 0;
    for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
    // If the loop has already reaped the child, this call returns -1 and leaves status as it was.
    // It returns 0 only when the child is still running, and then the child is killed and reaped
    // here.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal, such as its own alarm, has no exit code and is reported as -1,
    // which matches none of the expected results.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServiceTest, ControlSocket_SecondConnectionOrdinaryUserAndMalformedFramesRefused) {
    const std::u16string volume = HostWiden(ServedMachine::VolumePath(1));
    std::unique_ptr<agent::SocketControlTransport> first;
    ASSERT_EQ(ConnectControl(&first), STATUS_SUCCESS);
    agent::TrackClient client(*first);
    ASSERT_TRUE(client.SnapshotBegin(volume, kVolumeSize, kBlockSize, Guid(1)).Ok());

    std::unique_ptr<agent::SocketControlTransport> second;
    // Calls Connect directly, since ConnectControl would treat this refusal as temporary and keep
    // retrying.
    EXPECT_EQ(agent::SocketControlTransport::Connect(ControlPath(), &second), STATUS_ACCESS_DENIED)
        << "the control device is exclusive";
    agent::VolumeInfo info;
    ASSERT_TRUE(client.QueryVolume(volume, info).Ok()) << "the first connection keeps working";
    // Kept for the end of the test, where the same value must be read back after all the refused
    // attempts.
    const ULONG state = info.TrackingState;
    // Gives the exclusive device back, so that the administrator's attempt below can succeed.
    first.reset();

    const gid_t users = *service::LookUpGroup(kAdministrators);
    const gid_t nogroup = 65534;
    struct CallerCase {
        const char* Who;
        gid_t Gid;
        int Control;  // ConnectAs on the control socket
        int Ops;      // ConnectAs on the operations socket
    };
    // Both callers use the same uid and differ only in their primary group, so the group alone
    // decides. The ordinary user does reach the control socket but is denied the device (1), while
    // the operations socket refuses the connection itself (2).
    for (const CallerCase& caller : {CallerCase{"ordinary user", nogroup, 1, 2}, CallerCase{"administrator", users, 0, 0}}) {
        int control = -1;
        // Retries only when success is expected. The assignment is evaluated first, so control
        // holds the latest result whichever condition ends the loop.
        for (int i = 0; i < 100 && (control = ConnectAs(65534, caller.Gid, ControlPath(), true)) == 1 && caller.Control == 0; ++i) {
            usleep(10000);  // the previous connection is still being closed
        }
        EXPECT_EQ(control, caller.Control) << caller.Who;
        EXPECT_EQ(ConnectAs(65534, caller.Gid, served_->Path(service::kOpsSocketName), false), caller.Ops) << caller.Who;
    }

    // Malformed frames close the connection; nothing reaches the driver.
    struct FrameCase {
        const char* What;
        uint32_t Magic;
        uint32_t InputLength;
    };
    // The first frame differs only in its magic. The other two have the right magic and test the
    // length: the largest 32-bit value, and a single byte more than the bound.
    for (const FrameCase& frame : {FrameCase{"wrong magic", 0x12345678, 0}, FrameCase{"oversized input", wire::kControlRequestMagic, 0xFFFFFFFF},
                                   FrameCase{"input past the bound", wire::kControlRequestMagic, wire::kControlMaxBufferBytes + 1}}) {
        std::string error;
        int fd = -1;
        uint8_t open[4] = {};
        for (int i = 0; i < 500; ++i) {
            fd = wire::ConnectUnix(ControlPath(), &error);
            ASSERT_GE(fd, 0) << error;
            // The service speaks first, sending a 4-byte little-endian status. Zero means this
            // connection now owns the device; anything else means it is still taken, so the socket
            // is closed and tried again for about 5 seconds.
            ASSERT_TRUE(wire::ReadExact(fd, open, sizeof(open)));
            if (wire::GetLe32(open) == 0) break;
            close(fd);
            fd = -1;
            usleep(10000);
        }
        ASSERT_GE(fd, 0) << frame.What << ": the device stayed taken";
        // With this limit a service that keeps the connection open makes read return -1 after 10
        // seconds instead of hanging the test. Only an orderly end of stream returns the expected
        // 0.
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // The request header is four little-endian 32-bit fields: magic, control code, input
        // length and output length. No input bytes are sent after it even when the length
        // announces some, so the service has to decide from the header alone.
        uint8_t header[16];
        wire::PutLe32(header, frame.Magic);
        wire::PutLe32(header + 4, IOCTL_TRACK_RESET);
        wire::PutLe32(header + 8, frame.InputLength);
        wire::PutLe32(header + 12, sizeof(TRACK_RESULT));
        ASSERT_TRUE(wire::WriteAll(fd, header, sizeof(header)));
        uint8_t reply;
        EXPECT_EQ(read(fd, &reply, 1), 0) << frame.What << ": the service closes the connection";
        close(fd);
    }

    std::unique_ptr<agent::SocketControlTransport> again;
    ASSERT_EQ(ConnectControl(&again), STATUS_SUCCESS);
    agent::TrackClient after(*again);
    ASSERT_TRUE(after.QueryVolume(volume, info).Ok());
    EXPECT_EQ(info.TrackingState, state) << "the refused connections changed nothing";
    ExpectVerifierSilent();
}

// Four NBD clients write random blocks while the agent runs snapshot cycles over the control
// socket: every write that completed before a cycle's bitmap request and began after the previous
// cycle's begin returned is in that cycle's bitmap.
TEST_F(ServiceTest, Load_FourClientsDuringCycles_EveryCompletedWriteInTheNextBitmap) {
    // Issued and Returned are ticks of the shared counter below, not times.
    struct WriteRecord {
        ULONG64 Block;
        uint64_t Issued;
        uint64_t Returned;
    };
    std::unique_ptr<agent::SocketControlTransport> transport;
    ASSERT_EQ(ConnectControl(&transport), STATUS_SUCCESS);
    agent::TrackClient client(*transport);
    BaseCycle(client);
    const std::u16string volume = HostWiden(ServedMachine::VolumePath(1));

    // A logical clock: each fetch_add hands out a unique, increasing number, so events of the
    // writers and of the snapshot cycles can be put in one order without comparing wall-clock
    // times.
    std::atomic<uint64_t> clock{0};
    std::atomic<bool> stop{false};
    std::atomic<int> errors{0};
    std::mutex recordsMutex;
    std::vector<WriteRecord> records;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 4; ++writer) {
        // The writer number is captured by value because the loop variable changes. All else is
        // captured by reference, so the threads must be joined before these locals go out of
        // scope.
        writers.emplace_back([&, writer] {
            std::string error;
            nbd_handle* nbd = served_->Connect(ServedMachine::VolumePath(1), &error);
            if (!nbd) {
                errors.fetch_add(1);
                return;
            }
            // Seeding with the writer number gives each thread its own sequence of blocks, the
            // same in every run.
            std::mt19937_64 random(writer);
            std::vector<uint8_t> data(kBlockSize, (uint8_t)writer);
            while (!stop.load()) {
                ULONG64 block = random() % (kVolumeSize / kBlockSize);
                // Issued is taken before the write is sent and Returned after it completes, so the
                // two ticks enclose the real write. A write that fails is counted as an error and
                // never recorded.
                WriteRecord record{block, clock.fetch_add(1), 0};
                if (nbd_pwrite(nbd, data.data(), kBlockSize, block * kBlockSize, 0) != 0) {
                    errors.fetch_add(1);
                    break;
                }
                record.Returned = clock.fetch_add(1);
                std::lock_guard<std::mutex> guard(recordsMutex);
                records.push_back(record);
            }
            nbd_close(nbd);
        });
    }
    constexpr int kCycles = 4;
    // Indexed by cycle number, 2 to 5, so that cycle - 1 can be used directly; entries 0 and 1
    // stay unused.
    uint64_t beginReturned[kCycles + 2] = {};
    uint64_t bitmapIssued[kCycles + 2] = {};
    std::vector<agent::ChangeBitmap> bitmaps(kCycles + 2);
    for (int cycle = 2; cycle <= kCycles + 1; ++cycle) {
        usleep(200000);
        ASSERT_TRUE(client.SnapshotBegin(volume, kVolumeSize, kBlockSize, Guid(cycle)).Ok());
        // Taken after begin has returned, just as the tick below is taken before the bitmap is
        // requested. Both narrow the window, so a write that overlaps either edge is left out
        // rather than wrongly demanded.
        beginReturned[cycle] = clock.fetch_add(1);
        const std::string shadow = ShadowCreate(1);
        usleep(100000);
        bitmapIssued[cycle] = clock.fetch_add(1);
        agent::GetBitmapOptions options;
        options.SnapshotDeviceName = HostWiden(shadow);
        ASSERT_TRUE(client.GetBitmap(volume, Guid(cycle), options, bitmaps[cycle]).Ok());
        ASSERT_TRUE(client.SnapshotComplete(volume, Guid(cycle), HostWiden(shadow)).Ok());
        ShadowDelete(shadow);
    }
    stop = true;
    // Once the threads are joined, records can be read without the mutex.
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(errors.load(), 0);

    size_t checked = 0;
    for (const WriteRecord& record : records) {
        for (int cycle = 2; cycle <= kCycles + 1; ++cycle) {
            // The writers start after the base cycle, so cycle 2 has no earlier begin to respect.
            const uint64_t since = cycle == 2 ? 0 : beginReturned[cycle - 1];
            // If begin 2 returned at tick 40 and bitmap 3 was requested at 90, a write with ticks
            // 41 and 60 must be in bitmap 3, while writes with 39 and 60 or 85 and 91 are not
            // checked against it. A write made between a cycle's begin and its bitmap request is
            // checked against that cycle and the next.
            if (record.Issued > since && record.Returned < bitmapIssued[cycle]) {
                ASSERT_TRUE(bitmaps[cycle].IsSet(record.Block)) << "cycle " << cycle << " misses block " << record.Block;
                ++checked;
            }
        }
    }
    // Keeps the test from passing without evidence, for instance if hardly any write fell inside a
    // window.
    EXPECT_GT(checked, 100u);
    ExpectVerifierSilent();
}

}  // namespace

namespace {

struct CommandCase {
    const char* Name;
    std::vector<std::string> Arguments;  // "DIR": a directory without a machine
    int ExitCode;
    const char* Says;  // in the output
};

void PrintTo(const CommandCase& command, std::ostream* out) { *out << command.Name; }

// These cases need no served machine, so they do without the service fixture and run the command
// line program directly.
class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, ExitCodeAndMessage) {
    const std::string empty = HostMakeTempDirectory("druvel-nomachine");
    std::vector<std::string> arguments = {DRUVEL_MACHINE_CLI};
    // Only an argument that is exactly "DIR" is replaced. With an empty argument list the program
    // runs bare, which is the missing command case.
    for (const std::string& argument : GetParam().Arguments) arguments.push_back(argument == "DIR" ? empty : argument);
    ProcessResult result = RunProcess(arguments, 30);
    // Removed before the expectations, since everything they need is already in result.
    HostRemoveTree(empty);
    EXPECT_EQ(result.ExitCode, GetParam().ExitCode) << result.Output;
    EXPECT_NE(result.Output.find(GetParam().Says), std::string::npos) << result.Output;
}

// The expected exit codes are 0 for help, 2 for a command line that is rejected, and 3 for a
// directory that exists but holds no machine. In the missing directory case no argument is
// replaced, so the "DIR" looked for is the program's own wording.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandLine,
    ::testing::Values(CommandCase{"StatusWrongDirectory", {"status", "DIR"}, 3, "no machine here"},
                      CommandCase{"UpWrongDirectory", {"up", "DIR"}, 3, "no machine here"},
                      CommandCase{"DownWrongDirectory", {"down", "DIR"}, 3, "no machine here"},
                      CommandCase{"ShadowListWrongDirectory", {"shadow", "list", "DIR"}, 3, "no machine here"},
                      CommandCase{"CrashWrongDirectory", {"crash", "DIR"}, 3, "no machine here"},
                      CommandCase{"RebootWrongDirectory", {"reboot", "DIR"}, 3, "no machine here"},
                      CommandCase{"UnknownCommand", {"fly", "DIR"}, 2,
                                  "druvel-machine: unknown command 'fly' (commands: create, up, status, shadow, file, "
                                  "down, crash, reboot, driver)\n"},
                      CommandCase{"UnknownShadowCommand", {"shadow", "fly", "DIR"}, 2,
                                  "unknown command 'shadow fly' (shadow commands: create, delete, list, write)\n"},
                      CommandCase{"MissingCommand", {}, 2, "missing command (commands: create, up,"},
                      CommandCase{"MissingDirectory", {"status"}, 2, "DIR"},
                      CommandCase{"BadSectorSize", {"create", "DIR", "--sector-size", "1024"}, 2, "sector-size"},
                      CommandCase{"BadClusterSize", {"create", "DIR", "--file-system", "ntfs", "--cluster-size", "1000"},
                                  2, "cluster-size"},
                      CommandCase{"ClusterBelowSector", {"create", "DIR", "--sector-size", "4096", "--cluster-size", "512"},
                                  2, "at least the sector size"},
                      CommandCase{"UnknownAdminGroup", {"create", "DIR", "--admin-group", "no-such-group-x"}, 2,
                                  "no host group"},
                      CommandCase{"HelpListsCommandsAndExitCodes", {"--help"}, 0, "Exit codes"},
                      CommandCase{"CreateHelp", {"create", "--help"}, 0, "--sector-size"},
                      CommandCase{"UpHelp", {"up", "--help"}, 0, "--foreground"},
                      CommandCase{"StatusHelp", {"status", "--help"}, 0, "--json"},
                      CommandCase{"ShadowHelp", {"shadow", "--help"}, 0, "Create, delete or list shadow copies"},
                      CommandCase{"ShadowCreateHelp", {"shadow", "create", "--help"}, 0, "VOLUME"},
                      CommandCase{"ShadowDeleteHelp", {"shadow", "delete", "--help"}, 0, "DEVICE"},
                      CommandCase{"ShadowListHelp", {"shadow", "list", "--help"}, 0, "List shadow copies"},
                      CommandCase{"DownHelp", {"down", "--help"}, 0, "Shut the machine down cleanly"},
                      CommandCase{"CrashHelp", {"crash", "--help"}, 0, "completed writes stay"},
                      CommandCase{"RebootHelp", {"reboot", "--help"}, 0, "options of its last up"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.Name); });

}  // namespace
