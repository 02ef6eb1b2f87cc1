// Block clients killed in the middle of their reads and writes, several at once and many times over
// (nbdcopy with its parallel connections, qemu-io with requests in flight, the backup agent while it
// copies a shadow copy): the machine serves on in the same process, no crash is counted (the
// driver's boot-failure counter is back at 0 after a clean shutdown), the verifier stays silent, a
// client that is not killed loses nothing, and every write it completed is in the next bitmap.
// `make test` runs a few rounds; DRUVEL_CLIENT_KILL_SECONDS (set by `make soak`) runs for longer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "agent/socket_transport.h"
#include "agent/track_client.h"
#include "tests/support/served_machine.h"
#include <gtest/gtest.h>

namespace {

constexpr ULONG kBlockSize = 4096;
constexpr ULONG64 kVolumeSize = 128ull << 20;
constexpr int kRoundsInTest = 8;
constexpr int kClientsAtOnce = 3;
constexpr int kClientKinds = 4;
constexpr int kMaxKillDelayMs = 250;
// The killed writers write the lower quarter of volume 1; the test's own writer the rest.
constexpr ULONG64 kKilledWritesBytes = kVolumeSize / 4;
constexpr ULONG64 kWriterFirstBlock = kKilledWritesBytes / kBlockSize;

std::u16string Guid(int cycle) {
    char text[40];
    snprintf(text, sizeof(text), "{%08x-6b1c-4000-8000-00000000c1c1}", cycle);
    return HostWiden(text);
}

// A program started in a process group of its own, its output discarded; killed by Kill. The
// child only execs (this process has threads).
pid_t Start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

// A program run over and over until killed: a kill at any moment finds it at work.
pid_t StartLooping(const std::vector<std::string>& argv) {
    std::vector<std::string> loop = {"sh", "-c", "while :; do \"$@\"; done", "client"};
    loop.insert(loop.end(), argv.begin(), argv.end());
    return Start(loop);
}

// Kills the program's whole process group.
void Kill(pid_t pid) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The driver's boot-failure counter as the machine's hive file holds it, or -1.
int BootFailureCounter(const std::string& dir) {
    std::ifstream hive(dir + "/registry.hive");
    const std::string name = "\"BSODTolerenceCounter\"=sz:\"";
    for (std::string line; std::getline(hive, line);) {
        if (line.rfind(name, 0) == 0) return atoi(line.c_str() + name.size());
    }
    return -1;
}

class ClientKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        served_ = std::make_unique<ServedMachine>(
            std::vector<std::string>{"--volumes", "2", "--size", std::to_string(kVolumeSize >> 20) + "M"});
        ASSERT_TRUE(served_->Ok()) << served_->LastResult().Output;
        source_ = served_->Dir() + "/source.bin";
        std::ofstream(source_, std::ios::binary) << std::string(kKilledWritesBytes, '\x3c');
    }
    void TearDown() override { served_.reset(); }

    NTSTATUS ConnectControl(std::unique_ptr<agent::SocketControlTransport>* transport) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        for (int i = 0; i < 500; ++i) {
            status = agent::SocketControlTransport::Connect(served_->Path(service::kControlSocketName), transport);
            if (status != STATUS_ACCESS_DENIED) break;
            usleep(10000);  // a killed agent's connection is still being closed
        }
        return status;
    }

    // One killed client of the kinds this test knows, chosen by Kind.
    std::vector<std::string> Client(int kind, int round) {
        const std::string nbdTarget = "nbd:unix:" + served_->Path(service::kNbdSocketName) +
                                      ":exportname=" + ServedMachine::VolumePath(1);
        switch (kind) {
            case 0:  // reads with four connections and many requests in flight
                return {"nbdcopy", served_->Uri(ServedMachine::VolumePath(1)), "null:"};
            case 1:  // writes the lower quarter
                return {"nbdcopy", source_, served_->Uri(ServedMachine::VolumePath(1))};
            case 2: {  // reads and writes in flight at once
                std::vector<std::string> argv = {"qemu-io", "-f", "raw"};
                for (ULONG64 offset = 0; offset < kKilledWritesBytes; offset += 1 << 20) {
                    argv.push_back("-c");
                    argv.push_back((offset / (1 << 20)) % 2 ? "aio_read " + std::to_string(offset) + " 1M"
                                                             : "aio_write -P 0x" + std::to_string(10 + round % 80) +
                                                                   " " + std::to_string(offset) + " 1M");
                }
                argv.push_back("-c");
                argv.push_back("aio_flush");
                argv.push_back(nbdTarget);
                return argv;
            }
            default:  // a backup of volume 2: control requests, a shadow copy, reads of it
#ifdef DRUVEL_AGENT_CLI
                return {DRUVEL_AGENT_CLI, "backup", ServedMachine::VolumePath(2), "--machine", served_->Dir(),
                        "--repo", Repository(round)};
#else
                return Client(0, round);
#endif
        }
    }

    std::string Repository(int round) const { return served_->Dir() + "/repo-" + std::to_string(round); }

    // What the killed agents left behind: their shadow copies and repositories.
    void DeleteLeftovers(int round) {
        HostRemoveTree(Repository(round));
        ProcessResult list = served_->Cli({"shadow", "list", served_->Dir()});
        ASSERT_EQ(list.ExitCode, 0) << list.Output;
        std::istringstream lines(list.Output);
        // A line per shadow copy: its device, its volume, its owner.
        for (std::string line; std::getline(lines, line);) {
            std::string device;
            if (!(std::istringstream(line) >> device)) continue;
            ProcessResult deleted = served_->Cli({"shadow", "delete", served_->Dir(), device});
            // An agent started later may have removed a killed one's shadow copy first.
            if (deleted.Output.find("no shadow copy") == std::string::npos) {
                EXPECT_EQ(deleted.ExitCode, 0) << deleted.Output;
            }
        }
    }

    std::unique_ptr<ServedMachine> served_;
    std::string source_;
};

TEST_F(ClientKillTest, ClientsKilledMidReadAndWrite_MachineServesOn_NoCrashCounted_CompletedWritesTracked) {
    const pid_t servingPid = *served_->Pid();
    const int counterAtBoot = BootFailureCounter(served_->Dir());
    ASSERT_GE(counterAtBoot, 1) << "the driver counts its load until a clean shutdown";
    const std::u16string volume = HostWiden(ServedMachine::VolumePath(1));
    {
        std::unique_ptr<agent::SocketControlTransport> transport;
        ASSERT_EQ(ConnectControl(&transport), STATUS_SUCCESS);
        agent::TrackClient client(*transport);
        ASSERT_TRUE(client.SnapshotBegin(volume, kVolumeSize, kBlockSize, Guid(1)).Ok());
        ASSERT_TRUE(client.SnapshotComplete(volume, Guid(1)).Ok());
    }

    // Each kind of client does its work when it is left alone.
    for (int kind = 0; kind < kClientKinds; ++kind) {
        ProcessResult alone = RunProcess(Client(kind, kind), ServedMachine::kCommandSeconds);
        ASSERT_EQ(alone.ExitCode, 0) << "client " << kind << ": " << alone.Output;
        DeleteLeftovers(kind);
    }

    // A client that is not killed writes all along; every write it completed must be tracked.
    std::atomic<bool> stop{false};
    std::atomic<int> writerErrors{0};
    std::mutex writtenMutex;
    std::vector<ULONG64> written;
    std::thread writer([&] {
        std::string error;
        nbd_handle* nbd = served_->Connect(ServedMachine::VolumePath(1), &error);
        if (!nbd) {
            writerErrors.fetch_add(1);
            return;
        }
        std::mt19937_64 random(7);
        std::vector<uint8_t> data(kBlockSize, 0xA7);
        while (!stop.load()) {
            const ULONG64 block = kWriterFirstBlock + random() % (kVolumeSize / kBlockSize - kWriterFirstBlock);
            if (nbd_pwrite(nbd, data.data(), kBlockSize, block * kBlockSize, 0) != 0) {
                writerErrors.fetch_add(1);
                break;
            }
            std::lock_guard<std::mutex> guard(writtenMutex);
            written.push_back(block);
            usleep(2000);
        }
        nbd_close(nbd);
    });
    // The writer stops however the test ends.
    struct StopWriter {
        std::atomic<bool>& Stop;
        std::thread& Thread;
        ~StopWriter() {
            Stop = true;
            if (Thread.joinable()) Thread.join();
        }
    } stopWriter{stop, writer};

    const char* soak = getenv("DRUVEL_CLIENT_KILL_SECONDS");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(soak ? atoi(soak) : 0);
    const unsigned seed = soak ? (unsigned)time(nullptr) : 25u;
    std::mt19937 random(seed);
    int rounds = 0;
    while (rounds < kRoundsInTest || std::chrono::steady_clock::now() < end) {
        // Each client is killed at a random moment of the round.
        std::vector<pid_t> clients;
        std::vector<int> killAtMs;
        for (int i = 0; i < kClientsAtOnce; ++i) {
            clients.push_back(StartLooping(Client((int)(random() % kClientKinds), rounds)));
            killAtMs.push_back((int)(random() % kMaxKillDelayMs));
        }
        std::sort(killAtMs.begin(), killAtMs.end());
        const auto roundStart = std::chrono::steady_clock::now();
        for (size_t i = 0; i < clients.size(); ++i) {
            std::this_thread::sleep_until(roundStart + std::chrono::milliseconds(killAtMs[i]));
            if (clients[i] > 0) Kill(clients[i]);
        }
        ASSERT_TRUE(std::all_of(clients.begin(), clients.end(), [](pid_t pid) { return pid > 0; })) << "fork failed";
        ProcessResult serving = served_->Cli({"status", served_->Dir(), "--json"});
        ASSERT_TRUE(serving.ExitCode == 0 && serving.Output.find("\"pid\":" + std::to_string(servingPid)) != std::string::npos)
            << "the machine went down in round " << rounds << ": " << serving.Output << "\nservice.log:\n"
            << RunProcess({"tail", "-20", served_->Path("service.log")}, 10).Output;
        DeleteLeftovers(rounds);
        ++rounds;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(writerErrors.load(), 0) << "a client that was not killed lost its connection";

    ProcessResult status = served_->Cli({"status", served_->Dir(), "--json"});
    ASSERT_EQ(status.ExitCode, 0) << status.Output;
    EXPECT_NE(status.Output.find("\"pid\":" + std::to_string(servingPid)), std::string::npos) << status.Output;
    EXPECT_NE(status.Output.find("\"verifier_violations\":0"), std::string::npos) << status.Output;
    {
        std::unique_ptr<agent::SocketControlTransport> transport;
        ASSERT_EQ(ConnectControl(&transport), STATUS_SUCCESS);
        agent::TrackClient client(*transport);
        ASSERT_TRUE(client.SnapshotBegin(volume, kVolumeSize, kBlockSize, Guid(2)).Ok());
        agent::ChangeBitmap bitmap;
        ASSERT_TRUE(client.GetBitmap(volume, Guid(2), agent::GetBitmapOptions{}, bitmap).Ok());
        ASSERT_FALSE(written.empty());
        for (ULONG64 block : written) ASSERT_TRUE(bitmap.IsSet(block)) << "completed write to block " << block;
    }
    EXPECT_EQ(BootFailureCounter(served_->Dir()), counterAtBoot) << "no load was counted since the boot";
    ProcessResult down = served_->Cli({"down", served_->Dir(), "--timeout", "30"});
    ASSERT_EQ(down.ExitCode, 0) << down.Output;
    EXPECT_EQ(BootFailureCounter(served_->Dir()), 0) << "the clean shutdown clears the counter";
    printf("%d rounds of %d clients killed at work (seed %u)\n", rounds, kClientsAtOnce, seed);
}

}  // namespace
