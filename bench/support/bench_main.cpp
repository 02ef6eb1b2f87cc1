// Benchmark runner: pins the process to one CPU, runs the registered benchmarks, then prints the
// registered ratio and throughput lines from the same run's results.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "bench/support/paired.h"
#include "bench/support/ratio.h"

namespace {

struct Ratio {
    std::string Name, A, B, What;
};
struct CounterRatio {
    std::string Name, Benchmark, A, B, What;
};
struct Throughput {
    std::string Name, Benchmark;
};

std::vector<Ratio>& Ratios() {
    static std::vector<Ratio> ratios;
    return ratios;
}
std::vector<CounterRatio>& CounterRatios() {
    static std::vector<CounterRatio> ratios;
    return ratios;
}
std::vector<Throughput>& Throughputs() {
    static std::vector<Throughput> throughputs;
    return throughputs;
}

struct Result {
    double NanosPerIteration = 0;
    double BytesPerSecond = 0;
    std::map<std::string, double> Counters;
};

// Console output, and the per-iteration time of every run kept by name.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Without colours, so every ratio line starts with "ratio".
    RecordingReporter() : ConsoleReporter(OO_Tabular) {}

    std::map<std::string, Result> Results;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            Result result;
            // Benchmarks that ask for wall time (real or manual) are compared on it; the others
            // on the CPU time of their thread, which a busy host does not inflate.
            bool wall = !run.run_name.time_type.empty();
            result.NanosPerIteration = (wall ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) *
                                       benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                       benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end()) result.BytesPerSecond = bytes->second.value;
            for (const auto& [counter, value] : run.counters) result.Counters[counter] = value.value;
            Results[run.benchmark_name()] = result;
        }
    }
};

}  // namespace

bool RegisterRatio(const std::string& name, const std::string& a, const std::string& b, const std::string& what) {
    Ratios().push_back({name, a, b, what});
    return true;
}

bool RegisterCounterRatio(const std::string& name, const std::string& benchmark, const std::string& counterA,
                          const std::string& counterB, const std::string& what) {
    CounterRatios().push_back({name, benchmark, counterA, counterB, what});
    return true;
}

bool RegisterThroughput(const std::string& name, const std::string& benchmark) {
    Throughputs().push_back({name, benchmark});
    return true;
}

// Pins the process (and every thread it starts later) to one CPU, so that the work and the threads
// it hands off to share one core instead of depending on which vCPU the scheduler picks: the CPU in
// DRUVEL_BENCH_CPU, else the highest one this process may run on.
void PinToOneCpu() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
    int cpu = -1;
    if (const char* chosen = getenv("DRUVEL_BENCH_CPU")) {
        cpu = atoi(chosen);
    } else {
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (CPU_ISSET(i, &allowed)) cpu = i;
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (cpu < 0 || sched_setaffinity(0, sizeof(one), &one) != 0) {
        printf("pinning to CPU %d failed: figures depend on the scheduler\n", cpu);
        return;
    }
    printf("pinned to CPU %d\n", cpu);
}

int main(int argc, char** argv) {
    PinToOneCpu();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const Ratio& ratio : Ratios()) {
        auto a = reporter.Results.find(ratio.A);
        auto b = reporter.Results.find(ratio.B);
        if (a == reporter.Results.end() || b == reporter.Results.end() || b->second.NanosPerIteration <= 0) {
            printf("ratio %s = n/a (%s or %s did not run)\n", ratio.Name.c_str(), ratio.A.c_str(), ratio.B.c_str());
            continue;
        }
        printf("ratio %s = %.3f (%.1f ns / %.1f ns: %s)\n", ratio.Name.c_str(),
               a->second.NanosPerIteration / b->second.NanosPerIteration, a->second.NanosPerIteration,
               b->second.NanosPerIteration, ratio.What.c_str());
    }
    for (const CounterRatio& ratio : CounterRatios()) {
        auto it = reporter.Results.find(ratio.Benchmark);
        double a = 0, b = 0;
        if (it != reporter.Results.end()) {
            a = it->second.Counters[ratio.A];
            b = it->second.Counters[ratio.B];
        }
        if (b <= 0) {
            printf("ratio %s = n/a (%s did not run)\n", ratio.Name.c_str(), ratio.Benchmark.c_str());
            continue;
        }
        printf("ratio %s = %.3f (%.1f ns / %.1f ns: %s)\n", ratio.Name.c_str(), a / b, a, b, ratio.What.c_str());
    }
    PrintPairedRatios();
    for (const Throughput& line : Throughputs()) {
        auto it = reporter.Results.find(line.Benchmark);
        if (it == reporter.Results.end()) {
            printf("throughput %s = n/a (%s did not run)\n", line.Name.c_str(), line.Benchmark.c_str());
            continue;
        }
        printf("throughput %s = %.2f GB/s (%s)\n", line.Name.c_str(), it->second.BytesPerSecond / 1e9,
               line.Benchmark.c_str());
    }
    fflush(stdout);
    return 0;
}
