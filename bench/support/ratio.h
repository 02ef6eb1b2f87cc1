// Comparisons printed after a benchmark program's runs: one line per ratio,
//   ratio NAME = VALUE (A / B: what A and B are)
// where A and B are the time per iteration of two benchmarks of the same run, and throughput
// lines from a benchmark's bytes per second.
#pragma once

#include <string>

// Registers a ratio of benchmark `a` over benchmark `b` (full run names, e.g. "BM_Record/threads:2").
bool RegisterRatio(const std::string& name, const std::string& a, const std::string& b, const std::string& what);
// Registers a ratio of two counters (state.counters) of one benchmark run: for measurements that
// interleave A and B in one loop so that a busy host slows both alike.
bool RegisterCounterRatio(const std::string& name, const std::string& benchmark, const std::string& counterA,
                          const std::string& counterB, const std::string& what);
// Registers a throughput line, in GB/s, of a benchmark that calls SetBytesProcessed.
bool RegisterThroughput(const std::string& name, const std::string& benchmark);

#define DRUVEL_CONCAT_INNER(a, b) a##b
#define DRUVEL_CONCAT(a, b) DRUVEL_CONCAT_INNER(a, b)
#define BENCH_RATIO(name, a, b, what) \
    static const bool DRUVEL_CONCAT(ratio_registered_, __LINE__) = RegisterRatio((name), (a), (b), (what))
#define BENCH_COUNTER_RATIO(name, benchmark, a, b, what) \
    static const bool DRUVEL_CONCAT(counter_ratio_registered_, __LINE__) = \
        RegisterCounterRatio((name), (benchmark), (a), (b), (what))
#define BENCH_THROUGHPUT(name, benchmark) \
    static const bool DRUVEL_CONCAT(throughput_registered_, __LINE__) = RegisterThroughput((name), (benchmark))
