// Fault sweeps over whole scenarios: a clean run of the scenario counts what it does (pool
// allocations, calls of every named fault site, requests of each kind to each volume), and the
// sweep then runs the scenario again once per fault: allocation k refused, every allocation from
// k on refused, call n of a named site failed, request n of a kind failed or cut short by a
// volume. Under `make test` a sample of each family runs; with DRUVEL_SWEEP=full in the
// environment (make sweep) every point does.
#pragma once

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/verifier.h"

namespace fault_sweep {

enum class FaultKind { None, PoolNth, PoolFromNth, SiteNth, LowerFailNth, LowerShortNth };

struct Fault {
    FaultKind Kind = FaultKind::None;
    uint64_t N = 0;                 // the ordinal the fault hits (1 = the first)
    std::string Site;               // SiteNth
    size_t Volume = 0;              // Lower*
    VolumeRequestKind Request = VolumeRequestKind::Read;  // Lower*
    NTSTATUS Status = STATUS_INSUFFICIENT_RESOURCES;     // SiteNth, LowerFailNth
    uint64_t RequestsBefore = 0;    // Lower*: requests of the kind the volume had served when armed

    std::string Describe() const {
        static const char* const kRequests[] = {"read", "write", "device control"};
        switch (Kind) {
            case FaultKind::None:
                return "no fault";
            case FaultKind::PoolNth:
                return "pool allocation " + std::to_string(N) + " refused";
            case FaultKind::PoolFromNth:
                return "every pool allocation from " + std::to_string(N) + " on refused";
            case FaultKind::SiteNth:
                return "call " + std::to_string(N) + " of " + Site + " failed";
            case FaultKind::LowerFailNth:
                return "volume " + std::to_string(Volume) + " " + kRequests[(int)Request] + " " + std::to_string(N) +
                       " failed";
            case FaultKind::LowerShortNth:
                return "volume " + std::to_string(Volume) + " " + kRequests[(int)Request] + " " + std::to_string(N) +
                       " cut short";
        }
        return "?";
    }

    // Arms the fault (counting starts now).
    void Arm(Machine& machine) {
        switch (Kind) {
            case FaultKind::None:
                break;
            case FaultKind::PoolNth:
                FaultPoolFailNth(N);
                break;
            case FaultKind::PoolFromNth:
                FaultPoolFailFromNth(N);
                break;
            case FaultKind::SiteNth:
                FaultSiteFailNth(Site.c_str(), N, Status);
                break;
            case FaultKind::LowerFailNth:
                RequestsBefore = machine.VolumeAt(Volume).RequestCount(Request);
                machine.VolumeAt(Volume).FailNth(Request, N, Status);
                break;
            case FaultKind::LowerShortNth:
                RequestsBefore = machine.VolumeAt(Volume).RequestCount(Request);
                // Half of a sector: no request of the scenario is that short.
                machine.VolumeAt(Volume).ShortenNth(Request, N, 256);
                break;
        }
    }

    // TRUE once the fault has hit.
    bool Fired(Machine& machine) const {
        switch (Kind) {
            case FaultKind::None:
                return false;
            case FaultKind::PoolNth:
            case FaultKind::PoolFromNth:
                return FaultPoolFailureCount() != 0;
            case FaultKind::SiteNth:
                return FaultSiteFailureCount() != 0;
            case FaultKind::LowerFailNth:
            case FaultKind::LowerShortNth:
                return machine.VolumeAt(Volume).RequestCount(Request) >= RequestsBefore + N;
        }
        return false;
    }
};

inline Fault FaultAt(FaultKind kind, uint64_t n) {
    Fault fault;
    fault.Kind = kind;
    fault.N = n;
    return fault;
}

// What a clean run of a scenario (or a part of it) did.
struct CleanRunCounts {
    uint64_t PoolAllocations = 0;
    std::vector<std::pair<std::string, uint64_t>> SiteCalls;
    std::vector<std::array<uint64_t, 3>> VolumeRequests;  // per volume, per VolumeRequestKind
};

// What the process and the machine's volumes have done since the fault counters were reset.
inline CleanRunCounts CountsSoFar(Machine& machine) {
    CleanRunCounts counts;
    counts.PoolAllocations = FaultPoolAllocationCount();
    counts.SiteCalls = FaultSiteCalls();
    for (size_t volume = 0; volume < machine.VolumeCount(); ++volume) {
        std::array<uint64_t, 3> requests{};
        for (int kind = 0; kind < 3; ++kind) {
            requests[kind] = machine.VolumeAt(volume).RequestCount((VolumeRequestKind)kind);
        }
        counts.VolumeRequests.push_back(requests);
    }
    return counts;
}

// What was done between two readings of CountsSoFar.
inline CleanRunCounts CountsBetween(const CleanRunCounts& before, const CleanRunCounts& after) {
    CleanRunCounts counts;
    counts.PoolAllocations = after.PoolAllocations - before.PoolAllocations;
    for (const auto& [site, calls] : after.SiteCalls) {
        uint64_t earlier = 0;
        for (const auto& [beforeSite, beforeCalls] : before.SiteCalls) {
            if (beforeSite == site) earlier = beforeCalls;
        }
        if (calls > earlier) counts.SiteCalls.emplace_back(site, calls - earlier);
    }
    for (size_t volume = 0; volume < after.VolumeRequests.size(); ++volume) {
        std::array<uint64_t, 3> requests = after.VolumeRequests[volume];
        for (int kind = 0; kind < 3; ++kind) {
            if (volume < before.VolumeRequests.size()) requests[kind] -= before.VolumeRequests[volume][kind];
        }
        counts.VolumeRequests.push_back(requests);
    }
    return counts;
}

inline bool FullSweep() {
    const char* mode = getenv("DRUVEL_SWEEP");
    return mode != nullptr && strcmp(mode, "full") == 0;
}

// Ordinals 1..count, all of them in a full sweep, else about `samples` spread evenly from the
// first, with the last when more than one is sampled.
inline std::vector<uint64_t> Ordinals(uint64_t count, uint64_t samples) {
    std::vector<uint64_t> ordinals;
    if (count == 0) return ordinals;
    const uint64_t stride = FullSweep() || count <= samples ? 1 : (count + samples - 1) / samples;
    for (uint64_t n = 1; n <= count; n += stride) ordinals.push_back(n);
    if (ordinals.back() != count && samples > 1) ordinals.push_back(count);
    return ordinals;
}

// How many ordinals of each family a sampled sweep takes (a full sweep takes them all).
struct SweepSamples {
    uint64_t PoolNth = 10;
    uint64_t PoolFromNth = 4;
    uint64_t SiteNth = 1;   // of each named site
    uint64_t LowerNth = 2;  // of each kind of request to each volume
};

// The faults of a sweep over a scenario whose clean run did `counts`.
inline std::vector<Fault> SweepFaults(const CleanRunCounts& counts, const SweepSamples& samples = SweepSamples()) {
    std::vector<Fault> faults;
    for (uint64_t n : Ordinals(counts.PoolAllocations, samples.PoolNth)) faults.push_back(FaultAt(FaultKind::PoolNth, n));
    for (uint64_t n : Ordinals(counts.PoolAllocations, samples.PoolFromNth)) {
        faults.push_back(FaultAt(FaultKind::PoolFromNth, n));
    }
    for (const auto& [site, calls] : counts.SiteCalls) {
        for (uint64_t n : Ordinals(calls, samples.SiteNth)) {
            Fault fault = FaultAt(FaultKind::SiteNth, n);
            fault.Site = site;
            faults.push_back(fault);
        }
    }
    for (size_t volume = 0; volume < counts.VolumeRequests.size(); ++volume) {
        for (int kind = 0; kind < 3; ++kind) {
            for (FaultKind faultKind : {FaultKind::LowerFailNth, FaultKind::LowerShortNth}) {
                if (faultKind == FaultKind::LowerShortNth && kind == (int)VolumeRequestKind::DeviceControl) continue;
                for (uint64_t n : Ordinals(counts.VolumeRequests[volume][kind], samples.LowerNth)) {
                    Fault fault = FaultAt(faultKind, n);
                    fault.Volume = volume;
                    fault.Request = (VolumeRequestKind)kind;
                    fault.Status = STATUS_IO_DEVICE_ERROR;
                    faults.push_back(fault);
                }
            }
        }
    }
    return faults;
}

}  // namespace fault_sweep
