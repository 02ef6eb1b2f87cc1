// What the service path costs. fio's nbd engine writes random 4 KiB blocks to a tracked volume
// and to an idle one of the same served machine (runs interleaved tracked-idle-idle-tracked, in
// rounds; the ratio compares the summed IOPS). And a 4 KiB write over NBD (libnbd, one request at
// a time) against the same write issued in-process at the top of a tracked volume's stack, the
// two alternating in one loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "agent/inprocess/machine_transport.h"
#include "agent/socket_transport.h"
#include "agent/track_client.h"
#include "bench/support/ratio.h"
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

// IOPS of a fio random-write run against an export, or 0.
double FioIops(const ServedMachine& served, ULONG volume, int seconds) {
    ProcessResult fio = RunProcess({"fio", "--name=randwrite", "--ioengine=nbd",
                                    "--uri=" + served.Uri(ServedMachine::VolumePath(volume)), "--rw=randwrite",
                                    "--bs=4k", "--iodepth=1", "--time_based", "--runtime=" + std::to_string(seconds),
                                    "--size=64M", "--output-format=json"},
                                   seconds + 60);
    size_t write = fio.Output.find("\"write\"");
    size_t iops = fio.Output.find("\"iops\"", write == std::string::npos ? 0 : write);
    if (fio.ExitCode != 0 || write == std::string::npos || iops == std::string::npos) return 0;
    return atof(fio.Output.c_str() + fio.Output.find(':', iops) + 1);
}

void BM_FioRandwrite4k(benchmark::State& state) {
    std::unique_ptr<ServedMachine> served = ServeTrackedMachine(state);
    if (!served) return;
    constexpr int kRounds = 2;
    constexpr int kSeconds = 2;
    for (auto _ : state) {
        double tracked = 0, idle = 0;
        double lowest = 1e9, highest = 0;
        for (int round = 0; round < kRounds; ++round) {
            double a = FioIops(*served, 1, kSeconds);
            double b = FioIops(*served, 2, kSeconds) + FioIops(*served, 2, kSeconds);
            a += FioIops(*served, 1, kSeconds);
            if (a <= 0 || b <= 0) {
                state.SkipWithError("fio failed");
                return;
            }
            tracked += a;
            idle += b;
            lowest = std::min(lowest, b / a);
            highest = std::max(highest, b / a);
        }
        state.counters["tracked_iops"] = tracked / (2 * kRounds);
        state.counters["idle_iops"] = idle / (2 * kRounds);
        state.counters["round_ratio_min"] = lowest;
        state.counters["round_ratio_max"] = highest;
    }
}
BENCHMARK(BM_FioRandwrite4k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCH_COUNTER_RATIO("fio_randwrite_4k_tracked_vs_idle", "BM_FioRandwrite4k/iterations:1/real_time", "idle_iops",
                    "tracked_iops", "idle IOPS / tracked IOPS, fio nbd engine, iodepth 1; per-round range in the counters");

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
