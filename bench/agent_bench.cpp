// What the backup agent copies and how fast, against a served machine (druvel-machine).
//
// incremental_vs_full_copy: bytes an incremental backup copies after 1% of the volume's blocks
// were rewritten (distinct random 4 KiB blocks, over NBD) / bytes of the full backup before it.
//
// backup_copy_vs_nbdcopy: wall time of the agent's copy of a full backup (every block of a shadow
// copy read over NBD with requests in flight, checksummed and stored as block files) / wall time
// of nbdcopy copying the same shadow copy's export to a file. Neither side syncs: on a shared host
// the write-back of other programs' data would decide the figure. The two run interleaved A-B-B-A in rounds; the ratio line
// compares the summed times, and the per-round ratios' median and range are printed on a line of
// their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>

#include "agent/backup.h"
#include "agent/service_host.h"
#include "bench/support/ratio.h"
#include "tests/support/served_machine.h"

namespace {

constexpr uint32_t kBlockSize = 4096;

std::unique_ptr<ServedMachine> Serve(benchmark::State& state) {
    auto served = std::make_unique<ServedMachine>(std::vector<std::string>{"--volumes", "1", "--size", "64M"});
    if (!served->Ok()) {
        state.SkipWithError(("druvel-machine failed: " + served->LastResult().Output).c_str());
        return nullptr;
    }
    return served;
}

// Writes random bytes over the whole volume, so that no read is of a hole.
void FillVolume(agent::ServiceVolumeHost& host, const std::string& volume) {
    std::unique_ptr<agent::NbdExport> device = host.OpenExport(volume);
    std::mt19937_64 random(7);
    std::vector<uint64_t> data(agent::kMaxExtentBytes / sizeof(uint64_t));
    for (uint64_t offset = 0; offset < device->Size(); offset += agent::kMaxExtentBytes) {
        for (uint64_t& word : data) word = random();
        device->Write(offset, data.data(), agent::kMaxExtentBytes);
    }
    device->Finish();
}

agent::Manifest Backup(agent::ServiceVolumeHost& host, const std::string& volume, const std::string& repoDir) {
    std::unique_ptr<agent::SocketControlTransport> control = host.OpenControl();
    agent::TrackClient client(*control);
    agent::Repository repository(repoDir);
    return agent::RunBackup(client, host, repository, HostWiden(volume), agent::BackupOptions{});
}

void BM_IncrementalVsFullCopy(benchmark::State& state) {
    std::unique_ptr<ServedMachine> served = Serve(state);
    if (!served) return;
    const std::string volume = ServedMachine::VolumePath(1);
    agent::ServiceVolumeHost host(served->Dir());
    for (auto _ : state) {
        const std::string repoDir = served->Dir() + "/repo";
        HostRemoveTree(repoDir);
        const agent::Manifest full = Backup(host, volume, repoDir);
        // 1% of the blocks, distinct, in random places.
        const uint64_t blocks = full.VolumeBlocks();
        std::vector<uint64_t> order(blocks);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937_64(11));
        order.resize(blocks / 100);
        std::unique_ptr<agent::NbdExport> device = host.OpenExport(volume);
        std::vector<uint8_t> data(kBlockSize, 0x3c);
        for (uint64_t block : order) device->Write(block * kBlockSize, data.data(), kBlockSize);
        device->Finish();
        device.reset();
        const agent::Manifest incremental = Backup(host, volume, repoDir);
        if (full.Full == incremental.Full) state.SkipWithError("expected a full backup, then an incremental one");
        state.counters["full_bytes"] = (double)full.BytesCopied();
        state.counters["incremental_bytes"] = (double)incremental.BytesCopied();
        state.counters["rewritten_bytes"] = (double)(order.size() * kBlockSize);
    }
}
BENCHMARK(BM_IncrementalVsFullCopy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCH_COUNTER_RATIO("incremental_vs_full_copy", "BM_IncrementalVsFullCopy/iterations:1/real_time", "incremental_bytes",
                    "full_bytes", "bytes: incremental after 1% of the 64 MiB volume's blocks were rewritten / full");

double Seconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

void BM_BackupCopyVsNbdcopy(benchmark::State& state) {
    std::unique_ptr<ServedMachine> served = Serve(state);
    if (!served) return;
    const std::string volume = ServedMachine::VolumePath(1);
    agent::ServiceVolumeHost host(served->Dir());
    FillVolume(host, volume);
    const std::string shadow = host.Ask("shadow-create " + volume);
    const std::string repoDir = served->Dir() + "/repo";
    const std::string copyFile = served->Dir() + "/copy.img";

    auto agentCopy = [&] {
        HostRemoveTree(repoDir);
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<agent::NbdExport> device = host.OpenExport(shadow);
        agent::Repository repository(repoDir);
        agent::Manifest header;
        header.VolumeName = volume;
        header.VolumeSize = device->Size();
        header.BlockSize = kBlockSize;
        header.SnapshotGuid = "{00000000-0000-0000-0000-000000000000}";
        header.Full = true;
        header.FullReason = "benchmark";
        agent::BackupWriter writer(repository, header);
        agent::CopyBlocks(*device, {{0, header.VolumeBlocks()}}, writer);
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    auto nbdcopy = [&] {
        unlink(copyFile.c_str());
        const auto start = std::chrono::steady_clock::now();
        ProcessResult copy = RunProcess({"nbdcopy", served->Uri(shadow), copyFile}, 300);
        const double seconds = Seconds(std::chrono::steady_clock::now() - start);
        if (copy.ExitCode != 0) state.SkipWithError(("nbdcopy failed: " + copy.Output).c_str());
        return seconds;
    };
    constexpr int kRounds = 5;
    double agentSeconds = 0, nbdcopySeconds = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        agentCopy();  // warm-up of both sides
        nbdcopy();
        for (int round = 0; round < kRounds; ++round) {
            const double a1 = agentCopy();
            const double b = nbdcopy() + nbdcopy();
            const double a = a1 + agentCopy();
            agentSeconds += a;
            nbdcopySeconds += b;
            ratios.push_back(a / b);
        }
    }
    state.counters["agent_s"] = agentSeconds / (2 * kRounds);
    state.counters["nbdcopy_s"] = nbdcopySeconds / (2 * kRounds);
    std::sort(ratios.begin(), ratios.end());
    printf("backup_copy_vs_nbdcopy per round (A-B-B-A, %zu rounds): median %.3f, range %.3f to %.3f\n", ratios.size(),
           ratios[ratios.size() / 2], ratios.front(), ratios.back());
    HostRemoveTree(repoDir);
    unlink(copyFile.c_str());
    host.Ask("shadow-delete " + shadow);
}
BENCHMARK(BM_BackupCopyVsNbdcopy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCH_COUNTER_RATIO("backup_copy_vs_nbdcopy", "BM_BackupCopyVsNbdcopy/iterations:1/real_time", "agent_s", "nbdcopy_s",
                    "wall seconds: the agent's copy of a full backup of a 64 MiB shadow copy (block files, "
                    "checksums) / nbdcopy of its export to a file; neither syncs");

}  // namespace
