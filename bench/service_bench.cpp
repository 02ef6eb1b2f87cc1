// What the service path costs. fio's nbd engine writes random 4 KiB blocks to one volume of a
// served machine, tracked and idle in turn (paired runs, A-B-B-A), compared by the CPU time the
// serving process spends per write. And a 4 KiB write over NBD (libnbd, one request at a time)
// against the same write issued in-process at the top of a tracked volume's stack, the two
// alternating in one loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>

#include "agent/inprocess/machine_transport.h"
#include "agent/socket_transport.h"
#include "agent/track_client.h"
#include "bench/support/paired.h"
#include "tests/support/served_machine.h"

namespace {

constexpr ULONG kBlockSize = 4096;
constexpr ULONG64 kVolumeSize = 64ull << 20;
const std::u16string kSnapshotGuid = u"{0b0b0b0b-1111-2222-3333-555555555555}";

// A served machine whose volume 1 is tracked (the agent began a snapshot on it) and volume 2 idle.
std::unique_ptr<ServedMachine> ServeTrackedMachine(benchmark::State& state) {
    auto served = std::make_unique<ServedMachine>(std::vector<std::string>{});
    if (!served->Ok()) {
        state.SkipWithError(("druvel-machine failed: " + served->LastResult().Output).c_str());
        return nullptr;
    }
    std::unique_ptr<agent::SocketControlTransport> transport;
    if (agent::SocketControlTransport::Connect(served->Path(service::kControlSocketName), &transport) != STATUS_SUCCESS ||
        !agent::TrackClient(*transport)
             .SnapshotBegin(HostWiden(ServedMachine::VolumePath(1)), kVolumeSize, kBlockSize, kSnapshotGuid)
             .Ok()) {
        state.SkipWithError("the snapshot could not begin");
        return nullptr;
    }
    return served;
}

// The CPU-time clock of the serving process, where the machine runs: every thread it has or had,
// the block connections' included. The NBD server process (nbdkit) of fio's connection does the
// same work on both sides and is not counted.
bool ServiceCpuClock(const ServedMachine& served, clockid_t* clock) {
    std::optional<pid_t> pid = served.Pid();
    return pid && clock_getcpuclockid(*pid, clock) == 0;
}

double ClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}

// The writes fio completed ("total_ios" of the "write" object of its JSON output), or 0.
double FioWritesCompleted(const std::string& json) {
    size_t write = json.find("\"write\"");
    size_t field = write == std::string::npos ? write : json.find("\"total_ios\"", write);
    return field == std::string::npos ? 0 : atof(json.c_str() + json.find(':', field) + 1);
}

// One side of the fio comparison: Prepare puts the volume in the side's state (untimed), then a
// fio run of kWritesPerRun random 4 KiB writes; the block's CPU is what the service spent
// meanwhile. fio and the service inherit the one CPU this benchmark is pinned to, so every write's
// hand-offs between them stay on one core.
constexpr int kWritesPerRun = 4000;

PairSide FioSide(const ServedMachine& served, clockid_t serviceCpu, std::function<bool()> prepare,
                 benchmark::State& state) {
    return [&served, serviceCpu, prepare = std::move(prepare), &state] {
        BlockTime time;
        if (!prepare()) {
            state.SkipWithError("the volume could not be put in the side's state");
            return time;
        }
        const double cpuStart = ClockNs(serviceCpu);
        Stopwatch wall;
        ProcessResult fio = RunProcess({"fio", "--name=randwrite", "--ioengine=nbd",
                                        "--uri=" + served.Uri(ServedMachine::VolumePath(1)), "--rw=randwrite",
                                        "--bs=4k", "--iodepth=1", "--size=64M",
                                        "--number_ios=" + std::to_string(kWritesPerRun), "--output-format=json"},
                                       120);
        time.WallNs = wall.Elapsed().WallNs;
        time.CpuNs = ClockNs(serviceCpu) - cpuStart;
        const double writes = FioWritesCompleted(fio.Output);
        if (fio.ExitCode != 0 || writes <= 0) {
            state.SkipWithError(("fio failed: " + fio.Output.substr(0, 400)).c_str());
            return BlockTime{};
        }
        // Per write, so that a run fio ended early still compares fairly.
        time.CpuNs *= kWritesPerRun / writes;
        time.WallNs *= kWritesPerRun / writes;
        return time;
    };
}

// The same export, the same fio job: tracked (a snapshot begun on the volume) against idle (the
// volume reset, so the driver records nothing), interleaved A-B-B-A.
void BM_FioRandwrite4k(benchmark::State& state) {
    auto served = std::make_unique<ServedMachine>(std::vector<std::string>{});
    clockid_t serviceCpu;
    std::unique_ptr<agent::SocketControlTransport> transport;
    if (!served->Ok() || !ServiceCpuClock(*served, &serviceCpu) ||
        agent::SocketControlTransport::Connect(served->Path(service::kControlSocketName), &transport) != STATUS_SUCCESS) {
        state.SkipWithError(("the served machine is not reachable: " + served->LastResult().Output).c_str());
        return;
    }
    agent::TrackClient client(*transport);
    const std::u16string volume = HostWiden(ServedMachine::VolumePath(1));
    PairSide tracked = FioSide(
        *served, serviceCpu,
        [&] { return client.Reset(volume).Ok() && client.SnapshotBegin(volume, kVolumeSize, kBlockSize, kSnapshotGuid).Ok(); },
        state);
    PairSide idle = FioSide(*served, serviceCpu, [&] { return client.Reset(volume).Ok(); }, state);
    PairedOptions options;
    options.Clock = PairClock::ServiceCpu;
    options.Pairs = 31;
    options.WarmUpPairs = 1;
    options.OperationsPerBlock = kWritesPerRun;
    for (auto _ : state) {
        PairedResult result = MeasurePaired(tracked, idle, options);
        if (!state.error_occurred()) {
            ReportPairedRatio("fio_randwrite_4k_tracked_vs_idle", result,
                              "service CPU per 4 KiB fio nbd write, iodepth 1, on a tracked volume / the same volume idle");
        }
    }
}
BENCHMARK(BM_FioRandwrite4k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCH_PAIRED_RATIO("fio_randwrite_4k_tracked_vs_idle", "service CPU per 4 KiB fio nbd write: tracked / idle volume");

double Median(std::vector<double>& times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

void BM_NbdVsInProcessWrite4k(benchmark::State& state) {
    std::unique_ptr<ServedMachine> served = ServeTrackedMachine(state);
    if (!served) return;
    std::string error;
    nbd_handle* nbd = served->Connect(ServedMachine::VolumePath(1), &error);
    if (!nbd) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The in-process machine, tracked the same way.
    const std::string dir = HostMakeTempDirectory("druvel-bench-inprocess");
    std::unique_ptr<Machine> machine = Machine::Create(dir, MachineConfig{{DefaultVolumeConfig(1)}});
    machine->Boot({service::ServedDriverImage()});
    {
        std::unique_ptr<agent::MachineControlTransport> transport;
        agent::MachineControlTransport::Open(machine->UserMode(), CallerIdentity::LocalSystem, &transport);
        agent::TrackClient(*transport).SnapshotBegin(HostWiden(ServedMachine::VolumePath(1)), kVolumeSize, kBlockSize,
                                                     kSnapshotGuid);
    }
    std::vector<uint8_t> data(kBlockSize, 0xA5);
    std::vector<double> overNbd, inProcess;
    ULONG64 block = 0;
    for (auto _ : state) {
        block = (block * 2654435761u + 1) % (kVolumeSize / kBlockSize);
        auto start = std::chrono::steady_clock::now();
        if (nbd_pwrite(nbd, data.data(), kBlockSize, block * kBlockSize, 0) != 0) state.SkipWithError("nbd write failed");
        auto middle = std::chrono::steady_clock::now();
        if (machine->StackAt(0).Write(block * kBlockSize, data.data(), kBlockSize) != STATUS_SUCCESS) {
            state.SkipWithError("in-process write failed");
        }
        auto end = std::chrono::steady_clock::now();
        overNbd.push_back(std::chrono::duration<double>(middle - start).count());
        inProcess.push_back(std::chrono::duration<double>(end - middle).count());
    }
    state.counters["nbd_ns"] = Median(overNbd) * 1e9;
    state.counters["inprocess_ns"] = Median(inProcess) * 1e9;
    nbd_close(nbd);
    machine->Shutdown();
    machine.reset();
    HostRemoveTree(dir);
}
BENCHMARK(BM_NbdVsInProcessWrite4k)->Iterations(20000)->UseRealTime();
BENCH_COUNTER_RATIO("nbd_vs_inprocess_4k", "BM_NbdVsInProcessWrite4k/iterations:20000/real_time", "nbd_ns",
                    "inprocess_ns", "median 4 KiB write over NBD / in-process at the top of the stack, tracked volume");

}  // namespace
