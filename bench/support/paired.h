// Paired measurements: two operations A and B timed in blocks, interleaved A-B-B-A so that drift
// (frequency, cache, a neighbour's load) hits both sides alike, after warm-up pairs that are not
// kept. Each pair gives a ratio (A time / B time of that pair) and a difference per operation; the
// printed line gives the median ratio, the median difference in ns per operation and the
// interquartile range of the per-pair ratios:
//   ratio NAME = MEDIAN (A - B = DIFF ns per op, IQR Q1-Q3 over N pairs; A ns / B ns: what)
// CPU-time measurements keep only the pairs that ran undisturbed (for the measuring thread: wall
// at most 3 x CPU; for a served process, which waits on its client: the two blocks of each side
// within 10 % of each other); when fewer than half of the pairs did, the host starved the run and
// the line says n/a instead.
#pragma once

#include <functional>
#include <string>

#include "bench/support/ratio.h"

enum class PairClock {
    ThreadCpu,  // CPU time of the measuring thread: the work is all on this thread
    Wall,       // wall time: the work hands off to other threads
    ServiceCpu, // CPU time of a serving process, which the side reads: the work is on its threads
                // while the measuring process only drives a client
};

// The time of one measured block, on both clocks.
struct BlockTime {
    double CpuNs = 0;
    double WallNs = 0;
};

// Reads both clocks; Elapsed gives the time since construction (or the last Restart).
class Stopwatch {
public:
    Stopwatch() { Restart(); }
    void Restart();
    BlockTime Elapsed() const;

private:
    double cpuStart_ = 0;
    double wallStart_ = 0;
};

// One side of a pair: runs one block of operations and returns the time of what it measured
// (untimed set-up inside the block is left out by the side itself).
using PairSide = std::function<BlockTime()>;

// A side that times `operations` calls of `op` as one block.
PairSide TimedBlock(std::function<void()> op, int operations);

struct PairedOptions {
    PairClock Clock = PairClock::ThreadCpu;
    int Pairs = 31;          // A-B-B-A rounds kept (before the starved ones are dropped)
    int WarmUpPairs = 3;     // rounds run first and thrown away
    int OperationsPerBlock = 1;  // operations one call of a side makes (for the per-op difference)
};

struct PairedResult {
    bool Starved = true;    // too few undisturbed pairs: no figure
    int PairsKept = 0;
    double MedianRatio = 0;
    double RatioQ1 = 0;
    double RatioQ3 = 0;
    double MedianDiffNs = 0;  // median of (A - B) per operation over the kept pairs
    double MedianANs = 0;     // median per-operation time of each side
    double MedianBNs = 0;
};

PairedResult MeasurePaired(const PairSide& a, const PairSide& b, const PairedOptions& options);

// Warm-up rounds in which each side makes `operations` operations (a round runs each side twice).
// Write benchmarks warm up over every block their writes cycle through: a volume's image is a
// sparse host file, and a first write to a block pays the host's block allocation, several times
// a rewrite, so that the measured rounds all rewrite blocks already written.
constexpr int WarmUpPairsCovering(unsigned long long operations, int operationsPerBlock) {
    return (int)((operations + 2ull * operationsPerBlock - 1) / (2ull * operationsPerBlock));
}

// Keeps a result to be printed as a ratio line after the benchmark program's runs.
void ReportPairedRatio(const std::string& name, const PairedResult& result, const std::string& what);

// Prints the kept lines (bench_main, after the runs); a registered name never reported prints n/a.
void PrintPairedRatios();

// Registers a paired ratio by name so that a run that never reports it still prints its line.
bool RegisterPairedRatio(const std::string& name, const std::string& what);
#define BENCH_PAIRED_RATIO(name, what) \
    static const bool DRUVEL_CONCAT(paired_ratio_registered_, __LINE__) = RegisterPairedRatio((name), (what))
