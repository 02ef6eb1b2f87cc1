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
// serves (a full backup and an incremental over it, 256 MiB of incompressible data; every block
// read is checked against its hash) to null: / wall time of restoring the same backup to a file,
// synced. The reader writes nothing: what it would write costs what nbdcopy's writes cost, not
// what serving costs. A-B-B-A rounds as above.
//
// On a 1 GiB volume of random bytes, wall times, every side synced, each pair run A-B-B-A:
//   agent_full_backup_vs_nbdcopy: a full backup (the whole snapshot cycle) into an empty
//     repository / nbdcopy of the volume's export into a file;
//   agent_incremental_10pct_vs_full: an incremental after 10 % of the blocks were rewritten at
//     random / the full backup before it;
//   agent_restore_file_vs_nbdcopy, agent_restore_export_vs_nbdcopy: restoring the full backup to
//     a file / onto the other volume's export, against nbdcopy of the volume's export to a file /
//     onto the other export.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <filesystem>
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
#include "agent/retention.h"
#include "agent/service_host.h"
#include "bench/support/ratio.h"
#include "tests/support/served_machine.h"

namespace {

constexpr uint32_t kBlockSize = 4096;

double Seconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Runs nbdcopy with these arguments; its wall seconds. nbdcopy sizes its thread pool by the host's
// processors, not by the one CPU the benchmark pins it to (with every other process): it is told
// that it has one.
double TimedNbdcopy(benchmark::State& state, std::initializer_list<std::string> arguments) {
    std::vector<std::string> command = {"nbdcopy", "--threads=1"};
    command.insert(command.end(), arguments);
    const auto start = std::chrono::steady_clock::now();
    ProcessResult copy = RunProcess(command, 600);
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    if (copy.ExitCode != 0) state.SkipWithError(("nbdcopy failed: " + copy.Output).c_str());
    return seconds;
}

// The header of a full backup of a volume of `size` bytes, in blocks of kBlockSize.
agent::Manifest FullHeader(const std::string& volume, uint64_t size) {
    agent::Manifest header;
    header.VolumeName = volume;
    header.VolumeSize = size;
    header.BlockSize = kBlockSize;
    header.SnapshotGuid = "{00000000-0000-0000-0000-000000000000}";
    header.Full = true;
    header.FullReason = "benchmark";
    return header;
}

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

// Runs `a` and `b` A-B-B-A and returns their summed seconds.
std::pair<double, double> Interleaved(const std::function<double()>& a, const std::function<double()>& b) {
    const double a1 = a();
    const double b1 = b() + b();
    return {a1 + a(), b1};
}

// Runs the pair A-B-B-A for `rounds` rounds after a warm-up of both; sets the counters agent_s and
// baseline_s (seconds per run of each side) and prints the per-round ratios.
void Interleave(benchmark::State& state, const char* name, int rounds, const std::function<double()>& a,
                const std::function<double()>& b) {
    double aSeconds = 0, bSeconds = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        a();
        b();
        for (int round = 0; round < rounds; ++round) {
            const auto [as, bs] = Interleaved(a, b);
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
        const agent::Manifest header = FullHeader(volume, device->Size());
        agent::BackupWriter writer(repository, header);
        agent::CopyBlocks(*device, {{0, header.VolumeBlocks()}}, writer);
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    auto nbdcopy = [&] {
        unlink(copyFile.c_str());
        return TimedNbdcopy(state, {served->Uri(shadow), copyFile});
    };
    Interleave(state, "backup_copy_vs_nbdcopy", 5, agentCopy, nbdcopy);
    HostRemoveTree(repoDir);
    unlink(copyFile.c_str());
    host.Ask("shadow-delete " + shadow);
}
BENCHMARK(BM_BackupCopyVsNbdcopy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCH_COUNTER_RATIO("backup_copy_vs_nbdcopy", "BM_BackupCopyVsNbdcopy/iterations:1/real_time", "agent_s", "baseline_s",
                    "wall seconds: the agent's copy of a full backup of a 64 MiB shadow copy (block files, "
                    "checksums) / nbdcopy of its export to a file; neither syncs");

// A repository holding a full backup of `blocks` random blocks and an incremental that rewrote
// every tenth block of it.
void WriteChain(const std::string& repoDir, uint64_t blocks) {
    agent::Repository repository(repoDir);
    agent::Manifest header = FullHeader("\\\\?\\Volume{00000000-0000-0000-0000-000000000027}", blocks * kBlockSize);
    header.SnapshotGuid = "{00000000-0000-0000-0000-000000000001}";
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
    auto served = [&] { return TimedNbdcopy(state, {server->Uri(), "null:"}); };
    auto restore = [&] {
        unlink(target.c_str());
        const auto start = std::chrono::steady_clock::now();
        agent::RestoreBackup(repository, 2, target);
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    Interleave(state, "serve_read_vs_restore", 3, served, restore);
    server.reset();
    HostRemoveTree(dir);
}
BENCHMARK(BM_ServeReadVsRestore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCH_COUNTER_RATIO("serve_read_vs_restore", "BM_ServeReadVsRestore/iterations:1/real_time", "agent_s", "baseline_s",
                    "wall seconds: nbdcopy reading a served backup (full + incremental, 256 MiB) to null: / "
                    "restoring it to a file, synced");

// prune_merge_vs_copy: wall time of pruning the base of a 10-backup chain of a 1 GiB volume (a full
// backup of incompressible blocks, then nine incrementals that each rewrote 1 % of the blocks at
// random), which merges it forward into backup 2 / wall time of copying, synced, the pack data of
// the base that backup 2 goes on referring to (what a merge that moved data would move). Each
// prune works on a fresh copy of the same repository, made before its timing. A-B-B-A rounds
// after a warm-up.
void WriteTenBackupChain(const std::string& repoDir, uint64_t blocks) {
    agent::Repository repository(repoDir);
    agent::Manifest header = FullHeader("\\\\?\\Volume{00000000-0000-0000-0000-000000000028}", blocks * kBlockSize);
    std::mt19937_64 random(28);
    std::vector<uint64_t> data(agent::kMaxExtentBytes / sizeof(uint64_t));
    for (uint64_t backup = 1; backup <= 10; ++backup) {
        header.SnapshotGuid = "{00000000-0000-0000-0000-0000000000" + std::to_string(10 + backup) + "}";
        if (backup > 1) {
            header.Full = false;
            header.FullReason.clear();
            header.Parent = backup - 1;
        }
        agent::BackupWriter writer(repository, header);
        if (backup == 1) {
            for (uint64_t offset = 0; offset < header.VolumeSize; offset += agent::kMaxExtentBytes) {
                for (uint64_t& word : data) word = random();
                writer.AddBlocks(offset / kBlockSize, data.data(), agent::kMaxExtentBytes);
            }
        } else {
            std::vector<uint64_t> rewritten;
            for (uint64_t block = 0; block < blocks; ++block) {
                if (random() % 100 == 0) rewritten.push_back(block);
            }
            for (uint64_t block : rewritten) {
                for (size_t i = 0; i < kBlockSize / sizeof(uint64_t); ++i) data[i] = random();
                writer.AddBlocks(block, data.data(), kBlockSize);
            }
        }
        writer.Commit();
    }
}

void BM_PruneMergeVsCopy(benchmark::State& state) {
    const std::string dir = HostMakeTempDirectory("druvel-prune-bench");
    const std::string templateDir = dir + "/template";
    const std::string workDir = dir + "/work";
    const std::string copyFile = dir + "/copy.bin";
    WriteTenBackupChain(templateDir, (1ull << 30) / kBlockSize);
    const agent::Repository source(templateDir);
    const agent::Manifest base = source.Load(1);
    std::vector<std::string> packs;
    for (const std::string& pack : base.Packs) packs.push_back(source.PackPath(pack));
    const std::set<uint64_t> keep = {2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto prune = [&] {
        std::filesystem::remove_all(workDir);
        std::filesystem::copy(templateDir, workDir, std::filesystem::copy_options::recursive);
        sync();
        agent::Repository repository(workDir);
        const auto start = std::chrono::steady_clock::now();
        const agent::PruneResult result = agent::PruneRepository(repository, keep, /*dryRun=*/false);
        const double seconds = Seconds(std::chrono::steady_clock::now() - start);
        if (result.Removed != std::vector<uint64_t>{1}) state.SkipWithError("the prune did not remove backup 1");
        return seconds;
    };
    auto copy = [&] {
        unlink(copyFile.c_str());
        const auto start = std::chrono::steady_clock::now();
        const int out = open(copyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> buffer(4 << 20);
        for (const std::string& pack : packs) {
            const int in = open(pack.c_str(), O_RDONLY);
            for (ssize_t got; in >= 0 && (got = read(in, buffer.data(), buffer.size())) > 0;) {
                if (write(out, buffer.data(), (size_t)got) != got) state.SkipWithError("cannot write the copy");
            }
            if (in >= 0) close(in);
        }
        fsync(out);
        close(out);
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    Interleave(state, "prune_merge_vs_copy", 2, prune, copy);
    HostRemoveTree(dir);
}
BENCHMARK(BM_PruneMergeVsCopy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCH_COUNTER_RATIO("prune_merge_vs_copy", "BM_PruneMergeVsCopy/iterations:1/real_time", "agent_s", "baseline_s",
                    "wall seconds: pruning the base of a 10-backup chain of a 1 GiB volume (merged forward into "
                    "backup 2) / copying the base's pack data, synced");

}  // namespace

// --- The repository: storing blocks -------------------------------------------------------------
//
// repository_store_vs_write: CPU-bound side of a full backup: 1 GiB of incompressible blocks
// handed to a BackupWriter in 1 MiB extents (hashed, compressed, packed, synced, committed) / the
// same bytes written to a file and synced.

namespace {

constexpr uint64_t kRepositoryBenchBytes = 1ull << 30;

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
        agent::BackupWriter writer(
            repository, FullHeader("\\\\?\\Volume{00000000-0000-0000-0000-000000000001}", kRepositoryBenchBytes));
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

void BM_AgentVsNbdcopy1GiB(benchmark::State& state) {
    auto served = std::make_unique<ServedMachine>(std::vector<std::string>{"--volumes", "2", "--size", "1G"});
    if (!served->Ok()) {
        state.SkipWithError(("druvel-machine failed: " + served->LastResult().Output).c_str());
        return;
    }
    const std::string volume = ServedMachine::VolumePath(1);
    const std::string other = ServedMachine::VolumePath(2);
    agent::ServiceVolumeHost host(served->Dir());
    {
        // What a full backup of the volume, still empty, reads: the export reports it all as zeros.
        std::unique_ptr<agent::NbdExport> device = host.OpenExport(volume);
        const agent::CopyPlan plan = agent::PlanCopy(*device, {{0, device->Size() / kBlockSize}}, kBlockSize, device->Size());
        uint64_t bytes = 0;
        for (const agent::PlannedRead& read : plan.Reads) bytes += read.Bytes.Length;
        printf("full backup of the empty 1 GiB volume: %llu bytes read, %zu zero runs\n", (unsigned long long)bytes,
               plan.ZerosAfter.size());
    }
    FillVolume(host, volume);
    const std::string repoDir = served->Dir() + "/repo";
    const std::string file = served->Dir() + "/copy.img";
    auto timed = [](const std::function<void()>& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    auto nbdcopy = [&](const std::string& destination) {
        if (destination == file) unlink(file.c_str());
        return TimedNbdcopy(state, {"--flush", served->Uri(volume), destination});
    };
    auto fullBackup = [&] {
        HostRemoveTree(repoDir);
        return timed([&] { Backup(host, volume, repoDir); });
    };
    std::mt19937_64 random(13);
    // The agent's read and write paths alone: reading the whole volume as a full backup plans it
    // (nothing stored) against nbdcopy to null:, and writing it as a restore calls Write (a block
    // at a time, joined into large requests) against nbdcopy of a file onto the export.
    auto readAll = [&](const std::vector<agent::BlockRun>& runs) {
        return timed([&] {
            std::unique_ptr<agent::NbdExport> device = host.OpenExport(volume);
            const agent::CopyPlan plan = agent::PlanCopy(*device, runs, kBlockSize, device->Size());
            std::vector<agent::Extent> extents;
            for (const agent::PlannedRead& read : plan.Reads) extents.push_back(read.Bytes);
            uint64_t sum = 0;
            device->ReadExtents(extents, [&](const agent::Extent& extent, const uint8_t* data) { sum += data[extent.Length - 1]; });
            benchmark::DoNotOptimize(sum);
        });
    };
    std::vector<uint8_t> image;
    auto writeAll = [&] {
        return timed([&] {
            std::unique_ptr<agent::NbdExport> target = host.OpenExport(other);
            for (uint64_t offset = 0; offset < image.size(); offset += kBlockSize) {
                target->Write(offset, image.data() + offset, kBlockSize);
            }
            target->Finish();
        });
    };
    for (auto _ : state) {
        const uint64_t volumeBlocks = (1ull << 30) / kBlockSize;
        const auto [read, nbdcopyRead] = Interleaved([&] { return readAll({{0, volumeBlocks}}); },
                                                     [&] { return nbdcopy("null:"); });
        state.counters["read_s"] = read / 2;
        state.counters["nbdcopy_null_s"] = nbdcopyRead / 2;
        {
            std::vector<uint64_t> order(volumeBlocks);
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), std::mt19937_64(17));
            order.resize(volumeBlocks / 10);
            std::sort(order.begin(), order.end());
            std::vector<agent::BlockRun> runs;
            for (uint64_t block : order) {
                if (!runs.empty() && runs.back().First + runs.back().Count == block) {
                    ++runs.back().Count;
                } else {
                    runs.push_back({block, 1});
                }
            }
            const auto [part, whole] = Interleaved([&] { return readAll(runs); }, [&] { return readAll({{0, volumeBlocks}}) / 2; });
            state.counters["read_10pct_s"] = part / 2;
            state.counters["read_full_s"] = whole;
        }
        image.resize(1ull << 30);
        {
            std::unique_ptr<agent::NbdExport> device = host.OpenExport(volume);
            device->Read(0, image.data(), 64 << 20);
            for (uint64_t offset = 64 << 20; offset < image.size(); offset += 64 << 20) {
                std::copy(image.begin(), image.begin() + (64 << 20), image.begin() + (ptrdiff_t)offset);
            }
        }
        {
            FILE* out = fopen(file.c_str(), "wb");
            fwrite(image.data(), 1, image.size(), out);
            fclose(out);
        }
        writeAll();  // warm-up: the rest are rewrites, not the image's first allocation
        const auto [write, nbdcopyWrite] =
            Interleaved(writeAll, [&] { return TimedNbdcopy(state, {"--flush", file, served->Uri(other)}); });
        state.counters["write_s"] = write / 2;
        state.counters["nbdcopy_file_to_export_s"] = nbdcopyWrite / 2;
        image.clear();
        image.shrink_to_fit();

        const auto [full, nbdcopyFull] = Interleaved(fullBackup, [&] { return nbdcopy(file); });
        state.counters["full_s"] = full / 2;
        state.counters["nbdcopy_file_s"] = nbdcopyFull / 2;

        // 10 % of the blocks, distinct, at random, each written on its own; then the incremental.
        const double lastFull = fullBackup();
        std::unique_ptr<agent::NbdExport> device = host.OpenExport(volume);
        const uint64_t blocks = device->Size() / kBlockSize;
        std::vector<uint64_t> order(blocks);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), random);
        order.resize(blocks / 10);
        std::vector<uint64_t> data(kBlockSize / sizeof(uint64_t));
        for (uint64_t block : order) {
            for (uint64_t& word : data) word = random();
            device->Write(block * kBlockSize, data.data(), kBlockSize);
        }
        device->Finish();
        device.reset();
        state.counters["full_before_incremental_s"] = lastFull;
        state.counters["incremental_s"] = timed([&] {
            if (Backup(host, volume, repoDir).Full) state.SkipWithError("expected an incremental backup");
        });

        agent::Repository repository(repoDir);
        agent::RestoreOptions overwrite;
        overwrite.Force = true;  // the file nbdcopy wrote, the other volume
        const auto [toFile, nbdcopyToFile] = Interleaved(
            [&] { return timed([&] { agent::RestoreBackup(repository, 1, file, overwrite); }); }, [&] { return nbdcopy(file); });
        state.counters["restore_file_s"] = toFile / 2;
        state.counters["nbdcopy_restore_file_s"] = nbdcopyToFile / 2;
        const auto [toExport, nbdcopyToExport] = Interleaved(
            [&] {
                return timed([&] {
                    std::unique_ptr<agent::NbdExport> target = host.OpenExport(other);
                    agent::RestoreBackup(repository, 1, *target, overwrite);
                });
            },
            [&] { return nbdcopy(served->Uri(other)); });
        state.counters["restore_export_s"] = toExport / 2;
        state.counters["nbdcopy_export_s"] = nbdcopyToExport / 2;
    }
    HostRemoveTree(repoDir);
    unlink(file.c_str());
}
BENCHMARK(BM_AgentVsNbdcopy1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
constexpr const char* kAgentVsNbdcopy = "BM_AgentVsNbdcopy1GiB/iterations:1/real_time";
BENCH_COUNTER_RATIO("agent_read_pipeline_vs_nbdcopy", kAgentVsNbdcopy, "read_s", "nbdcopy_null_s",
                    "wall seconds: the agent's reads of the whole 1 GiB export as a full backup plans them, "
                    "nothing stored / nbdcopy of the export to null:");
BENCH_COUNTER_RATIO("agent_read_10pct_vs_full_read", kAgentVsNbdcopy, "read_10pct_s", "read_full_s",
                    "wall seconds: the agent's reads of 10% of the blocks at random, as planned / of every block");
BENCH_COUNTER_RATIO("agent_write_pipeline_vs_nbdcopy", kAgentVsNbdcopy, "write_s", "nbdcopy_file_to_export_s",
                    "wall seconds: 1 GiB written onto an export a block per call, flushed / nbdcopy of a file onto it");
BENCH_COUNTER_RATIO("agent_full_backup_vs_nbdcopy", kAgentVsNbdcopy, "full_s", "nbdcopy_file_s",
                    "wall seconds, 1 GiB of random bytes, synced: full backup into an empty repository / nbdcopy "
                    "of the export to a file");
BENCH_COUNTER_RATIO("agent_incremental_10pct_vs_full", kAgentVsNbdcopy, "incremental_s", "full_before_incremental_s",
                    "wall seconds: incremental after 10% of the 1 GiB volume's blocks were rewritten / the full before");
BENCH_COUNTER_RATIO("agent_restore_file_vs_nbdcopy", kAgentVsNbdcopy, "restore_file_s", "nbdcopy_restore_file_s",
                    "wall seconds, 1 GiB, synced: restore of the full backup to a file / nbdcopy of the export to a file");
BENCH_COUNTER_RATIO("agent_restore_export_vs_nbdcopy", kAgentVsNbdcopy, "restore_export_s", "nbdcopy_export_s",
                    "wall seconds, 1 GiB, flushed: restore of the full backup onto an export / nbdcopy export to export");

}  // namespace
