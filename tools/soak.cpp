// Soak run: a booted machine under load for a set time. Writer threads write random blocks to
// every volume; the agent runs backup cycles on each volume in turn (begin, shadow copy with writes
// of its own, get bitmap with the shadow copy's writes folded in, complete, shadow copy deleted);
// volumes are added while all this runs; now and then a low-resource fault refuses a few pool
// allocations. Every bitmap the agent receives must hold every write that returned before the
// bitmap was asked for and was issued after its base snapshot's begin returned. A watchdog aborts
// when nothing progresses (a deadlock). At the end the machine shuts down with its leak checks.
//
//   druvel_soak [SECONDS] [SEED]     (the seed is printed, so a run can be replayed)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/inprocess/machine_transport.h"
#include "agent/track_client.h"
#include "filter/driver_entry.h"
#include "machine/machine.h"
#include "machine/mount_manager.h"
#include "platform/host.h"
#include "platform/verifier.h"

namespace {

// Stress-tests change tracking by checking the agent's bitmaps against a log of writes ordered by
// one shared tick counter. Writers stamp each write before it is issued and after it returns, then
// file it with its volume. The cycle loop stamps the return of each begin and the moment before
// each bitmap request, and the ticks decide which blocks that bitmap must hold. Cycles, checks and
// volume additions all run on the thread that calls Soak::Run. The first volumes must be added
// before Run, and the totals are read after it.
constexpr ULONG kBlockSize = 4096;
constexpr ULONG64 kVolumeSize = 16ull << 20;
constexpr size_t kMaxVolumes = 6;
// Counted in one-second polls by the watchdog in main, which also derives the per-request limit
// from it: 60 * 1000 / 2 = 30000.
constexpr int kWatchdogSeconds = 60;

std::atomic<uint64_t> g_violations{0};
std::atomic<uint64_t> g_clock{0};     // orders writes and the agent's steps
std::atomic<uint64_t> g_progress{0};  // bumped by every finished write and agent step
// The watchdog thread prints this pointer at an arbitrary moment, so store only string literals,
// which live for the whole program.
std::atomic<const char*> g_step{"boot"};

// Records the violation and lets the run go on; main turns a nonzero count into a failed result at
// the end.
void CountViolation(const VerifierViolation& violation) {
    ++g_violations;
    fprintf(stderr, "verifier: %s in %s: %s\n", violation.Rule.c_str(), violation.Call.c_str(),
            violation.Message.c_str());
}

// One written block. Issued and Returned bracket the real write: it took effect somewhere between
// the two ticks, so only comparisons with the outer ticks prove an order.
struct WriteRecord {
    ULONG64 Block;
    uint64_t Issued;
    uint64_t Returned;
};

// A volume under load: its stack, its name, and the writes that succeeded on it.
struct SoakVolume {
    size_t Index = 0;
    DeviceStack* Stack = nullptr;
    std::u16string Name;
    std::mutex Mutex;
    std::vector<WriteRecord> Writes;  // guarded by Mutex
    uint64_t BaseBegunAt = 0;         // tick after the begin of the base snapshot returned; 0: none
    int Cycles = 0;
};

// Writes is atomic because both writer threads bump it; the plain counters are touched only by the
// thread inside Run. Writes counts calls, so a two-block write adds one here but two records to
// its volume.
struct Totals {
    std::atomic<uint64_t> Writes{0};
    uint64_t Cycles = 0;
    uint64_t BitmapsChecked = 0;
    uint64_t BitmapsUnusable = 0;
    uint64_t ShadowCopies = 0;
    uint64_t VolumesAdded = 0;
    uint64_t FaultWindows = 0;
    uint64_t MissedBlocks = 0;
};

// Unique per cycle because the caller increments the cycle number first: cycle 26 on volume 3
// gives {0000001a-0000-4000-8000-000000000003}.
std::u16string SnapshotGuid(uint64_t cycle, size_t volume) {
    char text[64];
    snprintf(text, sizeof(text), "{%08llx-0000-4000-8000-%012zx}", (unsigned long long)cycle, volume);
    return HostWiden(text);
}

class Soak {
public:
    Soak(Machine& machine, agent::TrackClient& agent, uint64_t seed) : machine_(machine), agent_(agent), random_(seed) {}

    // Also called while writers run, hence the lock around the push. Everything is filled in
    // before that, since a writer may pick the volume as soon as it is listed.
    void AddVolume(size_t index) {
        auto volume = std::make_shared<SoakVolume>();
        volume->Index = index;
        volume->Stack = &machine_.StackAt(index);
        volume->Name = MountVolumeGuidLink(machine_.VolumeAt(index).Config());
        volume->Name[1] = u'\\';
        std::lock_guard<std::mutex> guard(volumesMutex_);
        volumes_.push_back(volume);
    }

    void Writer(uint64_t seed) {
        std::mt19937_64 random(seed);
        std::vector<UCHAR> data(2 * kBlockSize, (UCHAR)seed);
        while (!stop_) {
            std::shared_ptr<SoakVolume> volume = PickVolume(random);
            // 16 MiB holds 4096 blocks, so the remainder by 4095 gives 0 to 4094, and a two-block
            // write from 4094 still ends inside the volume.
            const ULONG64 block = random() % (kVolumeSize / kBlockSize - 1);
            const ULONG length = (random() % 2 + 1) * kBlockSize;
            WriteRecord record{block, g_clock.fetch_add(1), 0};
            // A failed write is not recorded, so no bitmap is required to contain it.
            if (volume->Stack->Write(block * kBlockSize, data.data(), length) != STATUS_SUCCESS) continue;
            record.Returned = g_clock.fetch_add(1);
            std::lock_guard<std::mutex> guard(volume->Mutex);
            volume->Writes.push_back(record);
            if (length > kBlockSize) volume->Writes.push_back({block + 1, record.Issued, record.Returned});
            ++totals_.Writes;
            ++g_progress;
        }
    }

    // One backup cycle of the volume; a low-resource window may cover it.
    void Cycle(SoakVolume& volume) {
        const uint64_t cycle = ++totals_.Cycles;
        const std::u16string guid = SnapshotGuid(cycle, volume.Index);
        const bool faulty = random_() % 4 == 0;
        if (faulty) {
            ++totals_.FaultWindows;
            // Refuses an allocation between the first and the fourth. Any agent call below may
            // then fail, which the cycle tolerates by skipping the steps that depend on it.
            FaultPoolFailNth(1 + random_() % 4);
        }
        g_step = "begin";
        const bool begun = agent_.SnapshotBegin(volume.Name, kVolumeSize, kBlockSize, guid).Ok();
        // Taken after begin returned, so a write that overlaps begin has an earlier Issued tick
        // and is not demanded of the next bitmap.
        const uint64_t begunAt = g_clock.fetch_add(1);
        ++g_progress;
        std::u16string shadow;
        if (begun && random_() % 2 == 0) {
            g_step = "create a shadow copy";
            if (machine_.CreateShadowCopy(volume.Index, ShadowCopyOptions{random_() % 2 == 0}, &shadow) == STATUS_SUCCESS) {
                ++totals_.ShadowCopies;
                std::vector<UCHAR> data(kBlockSize, 0x5C);
                if (DeviceStack* stack = machine_.StackOf(shadow)) {
                    for (int i = 0; i < 3; ++i) stack->Write((random_() % 1024) * kBlockSize, data.data(), kBlockSize);
                }
            } else {
                // An empty name means "no shadow copy" to the bitmap, complete and delete steps
                // below.
                shadow.clear();
            }
            ++g_progress;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 20));
        // BaseBegunAt still belongs to an earlier completed cycle here. A volume's first cycle has
        // no base to compare with, so it only begins and completes.
        if (begun && volume.BaseBegunAt != 0) {
            g_step = "get bitmap";
            agent::GetBitmapOptions options;
            if (!shadow.empty()) options.SnapshotDeviceName = shadow;
            // Taken before the call, so writes that finish while the bitmap is being fetched are
            // not required in it.
            const uint64_t askedAt = g_clock.fetch_add(1);
            agent::ChangeBitmap bitmap;
            if (agent_.GetBitmap(volume.Name, guid, options, bitmap).Ok()) {
                ++totals_.BitmapsChecked;
                CheckBitmap(volume, bitmap, askedAt);
            } else {
                ++totals_.BitmapsUnusable;
            }
            ++g_progress;
        }
        if (begun) {
            g_step = "complete";
            const bool completed =
                agent_.SnapshotComplete(volume.Name, guid,
                                        shadow.empty() ? std::nullopt : std::optional<std::u16string>(shadow))
                    .Ok();
            // Only a completed snapshot becomes the base; after a failure the old base and its
            // write records stay in force. The begin tick is used, not the completion: with begin
            // at 100 and complete at 160, a write issued at 130 must appear in the next bitmap.
            if (completed) volume.BaseBegunAt = begunAt;
            ++g_progress;
        }
        // Ends the fault window before the shadow copy is deleted and before the next cycle.
        if (faulty) FaultInjectReset();
        if (!shadow.empty()) {
            g_step = "delete a shadow copy";
            machine_.DeleteShadowCopy(shadow);
        }
        ++volume.Cycles;
        // Writes that returned before the base began are needed by no later bitmap.
        std::lock_guard<std::mutex> guard(volume.Mutex);
        // With no base yet the bound is 0, so nothing is erased.
        std::erase_if(volume.Writes, [&](const WriteRecord& write) { return write.Returned < volume.BaseBegunAt; });
    }

    void Run(double seconds) {
        std::vector<std::thread> writers;
        for (int i = 0; i < 2; ++i) {
            // Drawn here, before the thread starts, because random_ has no lock; each writer then
            // owns a generator.
            const uint64_t seed = random_();
            writers.emplace_back([this, seed] { Writer(seed); });
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        size_t next = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::shared_ptr<SoakVolume> volume;
            {
                std::lock_guard<std::mutex> guard(volumesMutex_);
                // Round robin. The lock covers only the copy of the pointer, so writers can keep
                // picking volumes during the long cycle.
                volume = volumes_[next++ % volumes_.size()];
            }
            Cycle(*volume);
            if (random_() % 16 == 0 && machine_.VolumeCount() < kMaxVolumes) {
                g_step = "add a volume";
                // Config numbers start at 1 and indexes at 0: with two volumes present, the new
                // one gets number 3 and index 2.
                if (machine_.AddVolume(DefaultVolumeConfig((ULONG)machine_.VolumeCount() + 1, kVolumeSize)) ==
                    STATUS_SUCCESS) {
                    AddVolume(machine_.VolumeCount() - 1);
                    ++totals_.VolumesAdded;
                }
            }
        }
        stop_ = true;
        // The writers use this object through the captured pointer, so they must end before it is
        // destroyed.
        for (std::thread& writer : writers) writer.join();
    }

    const Totals& Result() const { return totals_; }

private:
    std::shared_ptr<SoakVolume> PickVolume(std::mt19937_64& random) {
        std::lock_guard<std::mutex> guard(volumesMutex_);
        return volumes_[random() % volumes_.size()];
    }

    void CheckBitmap(SoakVolume& volume, const agent::ChangeBitmap& bitmap, uint64_t askedAt) {
        std::lock_guard<std::mutex> guard(volume.Mutex);
        for (const WriteRecord& write : volume.Writes) {
            // With the base begun at 100 and the bitmap asked for at 120, a write with ticks 105
            // and 109 must be set; ticks 98 and 103, or 115 and 123, overlap a boundary and prove
            // nothing.
            if (write.Issued > volume.BaseBegunAt && write.Returned < askedAt && !bitmap.IsSet(write.Block)) {
                ++totals_.MissedBlocks;
                fprintf(stderr, "missed: block %llu of %s written between ticks %llu and %llu, base begun at %llu\n",
                        (unsigned long long)write.Block, HostNarrow(volume.Name).c_str(),
                        (unsigned long long)write.Issued, (unsigned long long)write.Returned,
                        (unsigned long long)volume.BaseBegunAt);
            }
        }
    }

    Machine& machine_;
    agent::TrackClient& agent_;
    std::mt19937_64 random_;
    std::mutex volumesMutex_;
    // Shared pointers keep a picked volume at a fixed address when the vector grows. This mutex
    // and a volume's own are never held together.
    std::vector<std::shared_ptr<SoakVolume>> volumes_;  // guarded by volumesMutex_
    std::atomic<bool> stop_{false};
    Totals totals_;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 60;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal seeds.
    const uint64_t seed = argc > 2 ? strtoull(argv[2], nullptr, 0) : std::random_device{}();
    printf("soak: %.0f s, seed %llu (replay: druvel_soak %.0f %llu)\n", seconds, (unsigned long long)seed, seconds,
           (unsigned long long)seed);
    // abort need not flush stdout, so the seed is pushed out now.
    fflush(stdout);
    VerifierSetHandler(CountViolation);
    // A request the driver never completes is named (with its device) before the run ends on it.
    VerifierSetRequestWatchdog(kWatchdogSeconds * 1000 / 2);

    std::atomic<bool> finished{false};
    // Runs from before boot until the machine is destroyed, so a hang in boot or shutdown is
    // caught too.
    std::thread watchdog([&finished] {
        uint64_t seen = g_progress;
        int idle = 0;
        while (!finished) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const uint64_t now = g_progress;
            idle = now == seen ? idle + 1 : 0;
            seen = now;
            if (idle >= kWatchdogSeconds) {
                fprintf(stderr, "watchdog: no progress for %d s during \"%s\": deadlock\n", kWatchdogSeconds,
                        g_step.load());
                // Stuck threads could not be joined, so an orderly exit is not possible here.
                abort();
            }
        }
    });

    const std::string stateDir = HostMakeTempDirectory("druvel-soak");
    MachineConfig config;
    config.Volumes = {DefaultVolumeConfig(1, kVolumeSize), DefaultVolumeConfig(2, kVolumeSize)};
    std::unique_ptr<Machine> machine = Machine::Create(stateDir, config);
    bool ok = machine && machine->Boot({DriverImage{u"Druvel", DriverEntry}}) == STATUS_SUCCESS;
    Totals totals;
    if (ok) {
        std::unique_ptr<agent::MachineControlTransport> transport;
        ok = NT_SUCCESS(agent::MachineControlTransport::Open(machine->UserMode(), CallerIdentity::LocalSystem, &transport));
        if (ok) {
            agent::TrackClient agent(*transport);
            // Agent and soak end with this scope, before Shutdown, with the writers already
            // joined.
            Soak soak(*machine, agent, seed);
            for (size_t i = 0; i < machine->VolumeCount(); ++i) soak.AddVolume(i);
            soak.Run(seconds);
            const Totals& result = soak.Result();
            printf("writes %llu, cycles %llu, bitmaps checked %llu (unusable %llu), shadow copies %llu, volumes added "
                   "%llu, low-resource windows %llu, missed blocks %llu\n",
                   (unsigned long long)result.Writes.load(), (unsigned long long)result.Cycles,
                   (unsigned long long)result.BitmapsChecked, (unsigned long long)result.BitmapsUnusable,
                   (unsigned long long)result.ShadowCopies, (unsigned long long)result.VolumesAdded,
                   (unsigned long long)result.FaultWindows, (unsigned long long)result.MissedBlocks);
            // Unusable bitmaps are reported but do not fail the run, since injected faults can
            // cause them.
            ok = result.MissedBlocks == 0;
        }
        g_step = "shutdown";
        machine->Shutdown();
    } else {
        printf("the machine did not boot\n");
    }
    // Destroyed before its state directory is removed and before the violations are read, so those
    // raised during teardown still count.
    machine.reset();
    HostRemoveTree(stateDir);
    finished = true;
    watchdog.join();
    printf("verifier violations: %llu\n", (unsigned long long)g_violations.load());
    ok = ok && g_violations == 0;
    printf("%s\n", ok ? "soak passed" : "soak FAILED");
    return ok ? 0 : 1;
}
