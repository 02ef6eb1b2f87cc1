// Paired A-B-B-A measurements and the ratio lines they print.
#include "bench/support/paired.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {

constexpr double kStarvedWallOverCpu = 3.0;
// A served process waits on its client, so wall time says little about it; what a busy host does
// to it is evict its caches between requests, which shows as the two blocks of one side in a pair
// disagreeing.
constexpr double kDisturbedSideSpread = 1.10;

// Whether the two blocks of one side disagree by more than the host's disturbance allows.
bool SidesDisagree(const BlockTime& first, const BlockTime& second) {
    double low = std::min(first.CpuNs, second.CpuNs);
    return low <= 0 || std::max(first.CpuNs, second.CpuNs) > kDisturbedSideSpread * low;
}

double ClockNs(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}

// Value at fraction q of sorted values (linear between neighbours).
double Quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    double position = q * (double)(values.size() - 1);
    size_t below = (size_t)position;
    size_t above = std::min(below + 1, values.size() - 1);
    double weight = position - (double)below;
    return values[below] * (1 - weight) + values[above] * weight;
}

struct Line {
    std::string What;
    bool Reported = false;
    PairedResult Result;
};

std::map<std::string, Line>& Lines() {
    static std::map<std::string, Line> lines;
    return lines;
}

}  // namespace

void Stopwatch::Restart() {
    cpuStart_ = ClockNs(CLOCK_THREAD_CPUTIME_ID);
    wallStart_ = ClockNs(CLOCK_MONOTONIC);
}

BlockTime Stopwatch::Elapsed() const {
    BlockTime time;
    time.CpuNs = ClockNs(CLOCK_THREAD_CPUTIME_ID) - cpuStart_;
    time.WallNs = ClockNs(CLOCK_MONOTONIC) - wallStart_;
    return time;
}

PairSide TimedBlock(std::function<void()> op, int operations) {
    return [op = std::move(op), operations] {
        Stopwatch watch;
        for (int i = 0; i < operations; ++i) op();
        return watch.Elapsed();
    };
}

PairedResult MeasurePaired(const PairSide& a, const PairSide& b, const PairedOptions& options) {
    std::vector<double> ratios, diffs, aTimes, bTimes;
    const double perOp = 1.0 / std::max(1, options.OperationsPerBlock);
    for (int round = 0; round < options.WarmUpPairs + options.Pairs; ++round) {
        // A-B-B-A: each side once first and once second within the round.
        BlockTime a1 = a();
        BlockTime b1 = b();
        BlockTime b2 = b();
        BlockTime a2 = a();
        if (round < options.WarmUpPairs) continue;
        if (options.Clock == PairClock::ThreadCpu) {
            double cpu = a1.CpuNs + a2.CpuNs + b1.CpuNs + b2.CpuNs;
            double wall = a1.WallNs + a2.WallNs + b1.WallNs + b2.WallNs;
            if (wall > kStarvedWallOverCpu * cpu) continue;  // preempted: the pair measured the host
        } else if (options.Clock == PairClock::ServiceCpu) {
            if (SidesDisagree(a1, a2) || SidesDisagree(b1, b2)) continue;  // disturbed: the pair measured the host
        }
        const bool onCpu = options.Clock != PairClock::Wall;
        double aNs = onCpu ? a1.CpuNs + a2.CpuNs : a1.WallNs + a2.WallNs;
        double bNs = onCpu ? b1.CpuNs + b2.CpuNs : b1.WallNs + b2.WallNs;
        if (bNs <= 0) continue;
        ratios.push_back(aNs / bNs);
        diffs.push_back((aNs - bNs) / 2 * perOp);
        aTimes.push_back(aNs / 2 * perOp);
        bTimes.push_back(bNs / 2 * perOp);
    }
    PairedResult result;
    result.PairsKept = (int)ratios.size();
    if (ratios.empty() || 2 * ratios.size() < (size_t)options.Pairs) return result;
    result.Starved = false;
    result.MedianRatio = Quantile(ratios, 0.5);
    result.RatioQ1 = Quantile(ratios, 0.25);
    result.RatioQ3 = Quantile(ratios, 0.75);
    result.MedianDiffNs = Quantile(diffs, 0.5);
    result.MedianANs = Quantile(aTimes, 0.5);
    result.MedianBNs = Quantile(bTimes, 0.5);
    return result;
}

bool RegisterPairedRatio(const std::string& name, const std::string& what) {
    Lines()[name].What = what;
    return true;
}

void ReportPairedRatio(const std::string& name, const PairedResult& result, const std::string& what) {
    Line& line = Lines()[name];
    line.What = what;
    line.Reported = true;
    line.Result = result;
}

void PrintPairedRatios() {
    for (const auto& [name, line] : Lines()) {
        const PairedResult& r = line.Result;
        if (!line.Reported) {
            printf("ratio %s = n/a (did not run: %s)\n", name.c_str(), line.What.c_str());
        } else if (r.Starved) {
            printf("ratio %s = n/a (starved: %d undisturbed pairs; %s)\n", name.c_str(), r.PairsKept, line.What.c_str());
        } else {
            printf("ratio %s = %.3f (A - B = %+.1f ns per op, IQR %.3f-%.3f over %d pairs; %.1f ns / %.1f ns: %s)\n",
                   name.c_str(), r.MedianRatio, r.MedianDiffNs, r.RatioQ1, r.RatioQ3, r.PairsKept, r.MedianANs,
                   r.MedianBNs, line.What.c_str());
        }
    }
}
