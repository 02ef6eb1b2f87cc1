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
//
// serve_read_vs_restore: wall time of nbdcopy reading a backup that druvel-agent's nbdkit plugin
// serves (a full backup and an incremental over it, 256 MiB of incompressible data) into a file /
// wall time of restoring the same backup to a file; both sides sync the file. A-B-B-A rounds as above.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>

#include "agent/backup.h"
#include "agent/backup_server.h"
#include "agent/restore.h"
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
        std::vector<uint64_t> blocks(header.VolumeBlocks());
        std::iota(blocks.begin(), blocks.end(), 0);
        agent::CopyBlocks(*device, blocks, writer);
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

// A repository holding a full backup of `blocks` random blocks and an incremental that rewrote
// every tenth block of it.
void WriteChain(const std::string& repoDir, uint64_t blocks) {
    agent::Repository repository(repoDir);
    agent::Manifest header;
    header.VolumeName = "\\\\?\\Volume{00000000-0000-0000-0000-000000000027}";
    header.VolumeSize = blocks * kBlockSize;
    header.BlockSize = kBlockSize;
    header.SnapshotGuid = "{00000000-0000-0000-0000-000000000001}";
    header.Full = true;
    header.FullReason = "benchmark";
    std::mt19937_64 random(27);
    std::vector<uint64_t> data(agent::kMaxExtentBytes / sizeof(uint64_t));
    {
        agent::BackupWriter writer(repository, header);
        for (uint64_t offset = 0; offset < header.VolumeSize; offset += agent::kMaxExtentBytes) {
            for (uint64_t& word : data) word = random();
            writer.AddBlocks(offset / kBlockSize, data.data(), agent::kMaxExtentBytes);
        }
        writer.Commit();
    }
    header.Full = false;
    header.FullReason.clear();
    header.Parent = 1;
    header.SnapshotGuid = "{00000000-0000-0000-0000-000000000002}";
    agent::BackupWriter writer(repository, header);
    for (uint64_t block = 0; block < blocks; block += 10) {
        for (size_t i = 0; i < kBlockSize / sizeof(uint64_t); ++i) data[i] = random();
        writer.AddBlocks(block, data.data(), kBlockSize);
    }
    writer.Commit();
}

void BM_ServeReadVsRestore(benchmark::State& state) {
    const std::string dir = HostMakeTempDirectory("druvel-serve-bench");
    const std::string repoDir = dir + "/repo";
    const std::string target = dir + "/image.img";
    WriteChain(repoDir, (256ull << 20) / kBlockSize);
    agent::ServeOptions options;
    options.Repository = repoDir;
    options.Backup = 2;
    options.Plugin = DRUVEL_BACKUP_PLUGIN;
    std::unique_ptr<agent::BackupServer> server;
    try {
        server = std::make_unique<agent::BackupServer>(options);
    } catch (const agent::AgentError& error) {
        state.SkipWithError(error.what());
        HostRemoveTree(dir);
        return;
    }
    agent::Repository repository(repoDir);
    auto served = [&] {
        unlink(target.c_str());
        const auto start = std::chrono::steady_clock::now();
        ProcessResult copy = RunProcess({"nbdcopy", "--flush", server->Uri(), target}, 300);
        const double seconds = Seconds(std::chrono::steady_clock::now() - start);
        if (copy.ExitCode != 0) state.SkipWithError(("nbdcopy failed: " + copy.Output).c_str());
        return seconds;
    };
    auto restore = [&] {
        unlink(target.c_str());
        const auto start = std::chrono::steady_clock::now();
        agent::RestoreBackup(repository, 2, target);
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    constexpr int kRounds = 3;
    double servedSeconds = 0, restoreSeconds = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        served();  // warm-up of both sides
        restore();
        for (int round = 0; round < kRounds; ++round) {
            const double a1 = served();
            const double b = restore() + restore();
            const double a = a1 + served();
            servedSeconds += a;
            restoreSeconds += b;
            ratios.push_back(a / b);
        }
    }
    state.counters["served_s"] = servedSeconds / (2 * kRounds);
    state.counters["restore_s"] = restoreSeconds / (2 * kRounds);
    std::sort(ratios.begin(), ratios.end());
    printf("serve_read_vs_restore per round (A-B-B-A, %zu rounds): median %.3f, range %.3f to %.3f\n", ratios.size(),
           ratios[ratios.size() / 2], ratios.front(), ratios.back());
    server.reset();
    HostRemoveTree(dir);
}
BENCHMARK(BM_ServeReadVsRestore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCH_COUNTER_RATIO("serve_read_vs_restore", "BM_ServeReadVsRestore/iterations:1/real_time", "served_s", "restore_s",
                    "wall seconds: nbdcopy of a served backup (full + incremental, 256 MiB) to a file / restoring "
                    "it to a file; both sync");

}  // namespace

// --- The repository: storing blocks, restoring a backup -------------------------------------------
//
// repository_store_vs_write: CPU-bound side of a full backup: 1 GiB of incompressible blocks
// handed to a BackupWriter in 1 MiB extents (hashed, compressed, packed, synced, committed) / the
// same bytes written to a file and synced.
//
// agent_restore_file_vs_nbdcopy: restoring a full backup of a 1 GiB volume of incompressible data
// to a file (checked, synced, renamed) / nbdcopy of the volume's export to a file, then synced.
// agent_restore_export_vs_nbdcopy: restoring it onto another volume's export (flushed) / nbdcopy
// of the image file onto that export with --flush.
// Both interleaved A-B-B-A; the per-round ratios' median and range on a line of their own.

namespace {

constexpr uint64_t kRepositoryBenchBytes = 1ull << 30;

std::unique_ptr<ServedMachine> ServeVolumes(benchmark::State& state, int volumes, const char* size) {
    auto served = std::make_unique<ServedMachine>(
        std::vector<std::string>{"--volumes", std::to_string(volumes), "--size", size});
    if (!served->Ok()) {
        state.SkipWithError(("druvel-machine failed: " + served->LastResult().Output).c_str());
        return nullptr;
    }
    return served;
}

void SyncFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Runs the pair A-B-B-A for `rounds` rounds after a warm-up; sets the counters and prints the
// per-round ratios.
void Interleave(benchmark::State& state, const char* name, int rounds, const std::function<double()>& a,
                const std::function<double()>& b) {
    double aSeconds = 0, bSeconds = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        a();
        b();
        for (int round = 0; round < rounds; ++round) {
            const double a1 = a();
            const double bs = b() + b();
            const double as = a1 + a();
            aSeconds += as;
            bSeconds += bs;
            ratios.push_back(as / bs);
        }
    }
    state.counters["agent_s"] = aSeconds / (2 * rounds);
    state.counters["baseline_s"] = bSeconds / (2 * rounds);
    std::sort(ratios.begin(), ratios.end());
    printf("%s per round (A-B-B-A, %zu rounds): median %.3f, range %.3f to %.3f\n", name, ratios.size(),
           ratios[ratios.size() / 2], ratios.front(), ratios.back());
}

void BM_RepositoryStoreVsWrite(benchmark::State& state) {
    const std::string dir = HostMakeTempDirectory("druvel-store-bench");
    std::vector<uint64_t> data(kRepositoryBenchBytes / sizeof(uint64_t));
    std::mt19937_64 random(3);
    for (uint64_t& word : data) word = random();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
    auto store = [&] {
        HostRemoveTree(dir + "/repo");
        const auto start = std::chrono::steady_clock::now();
        agent::Repository repository(dir + "/repo");
        agent::Manifest header;
        header.VolumeName = "\\\\?\\Volume{00000000-0000-0000-0000-000000000001}";
        header.VolumeSize = kRepositoryBenchBytes;
        header.BlockSize = kBlockSize;
        header.Full = true;
        header.FullReason = "benchmark";
        agent::BackupWriter writer(repository, header);
        for (uint64_t offset = 0; offset < kRepositoryBenchBytes; offset += agent::kMaxExtentBytes) {
            writer.AddBlocks(offset / kBlockSize, bytes + offset, agent::kMaxExtentBytes);
        }
        writer.Commit();
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    auto write = [&] {
        const std::string path = dir + "/plain.img";
        unlink(path.c_str());
        const auto start = std::chrono::steady_clock::now();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (uint64_t offset = 0; offset < kRepositoryBenchBytes; offset += agent::kMaxExtentBytes) {
            if (::write(fd, bytes + offset, agent::kMaxExtentBytes) != (ssize_t)agent::kMaxExtentBytes) {
                state.SkipWithError("write failed");
            }
        }
        fsync(fd);
        close(fd);
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    Interleave(state, "repository_store_vs_write", 2, store, write);
    HostRemoveTree(dir);
}
BENCHMARK(BM_RepositoryStoreVsWrite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCH_COUNTER_RATIO("repository_store_vs_write", "BM_RepositoryStoreVsWrite/iterations:1/real_time", "agent_s",
                    "baseline_s",
                    "wall seconds: 1 GiB of incompressible blocks stored by a BackupWriter (hashed, compressed, "
                    "packed, synced) / the same bytes written to a file and synced");

void BM_RestoreVsNbdcopy(benchmark::State& state) {
    std::unique_ptr<ServedMachine> served = ServeVolumes(state, 2, "1G");
    if (!served) return;
    const std::string volume = ServedMachine::VolumePath(1);
    const std::string other = ServedMachine::VolumePath(2);
    agent::ServiceVolumeHost host(served->Dir());
    FillVolume(host, volume);
    const std::string repoDir = served->Dir() + "/repo";
    Backup(host, volume, repoDir);
    const agent::Repository repository(repoDir);
    const std::string restored = served->Dir() + "/restored.img";
    const std::string copied = served->Dir() + "/copied.img";
    auto nbdcopy = [&](const std::vector<std::string>& arguments) {
        const auto start = std::chrono::steady_clock::now();
        ProcessResult copy = RunProcess(arguments, 600);
        if (copy.ExitCode != 0) state.SkipWithError(("nbdcopy failed: " + copy.Output).c_str());
        if (HostFileExists(arguments.back())) SyncFile(arguments.back());
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    agent::RestoreOptions force;
    force.Force = true;
    if (state.range(0) == 0) {
        Interleave(
            state, "agent_restore_file_vs_nbdcopy", 2,
            [&] {
                unlink(restored.c_str());  // as nbdcopy's file: a new file each time
                const auto start = std::chrono::steady_clock::now();
                agent::RestoreBackup(repository, 1, restored, force);
                return Seconds(std::chrono::steady_clock::now() - start);
            },
            [&] {
                unlink(copied.c_str());
                return nbdcopy({"nbdcopy", served->Uri(volume), copied});
            });
    } else {
        agent::RestoreBackup(repository, 1, restored, force);
        Interleave(
            state, "agent_restore_export_vs_nbdcopy", 2,
            [&] {
                const auto start = std::chrono::steady_clock::now();
                std::unique_ptr<agent::NbdExport> target = host.OpenExport(other);
                agent::RestoreBackup(repository, 1, *target, force);
                return Seconds(std::chrono::steady_clock::now() - start);
            },
            [&] { return nbdcopy({"nbdcopy", "--flush", restored, served->Uri(other)}); });
    }
    unlink(restored.c_str());
    unlink(copied.c_str());
}
BENCHMARK(BM_RestoreVsNbdcopy)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCH_COUNTER_RATIO("agent_restore_file_vs_nbdcopy", "BM_RestoreVsNbdcopy/0/iterations:1/real_time", "agent_s",
                    "baseline_s",
                    "wall seconds: restoring a full backup of a 1 GiB volume of incompressible data to a file "
                    "(synced) / nbdcopy of the volume's export to a file, synced");
BENCH_COUNTER_RATIO("agent_restore_export_vs_nbdcopy", "BM_RestoreVsNbdcopy/1/iterations:1/real_time", "agent_s",
                    "baseline_s",
                    "wall seconds: restoring that backup onto another volume's export (flushed) / nbdcopy --flush "
                    "of the image file onto that export");

}  // namespace
