// Storage of the debugger log and the trace records, readable by tests and echoed by tools.
#include <atomic>
#include <mutex>

#include "platform/sinks_internal.h"
#include "platform/verifier.h"
#include "platform/verifier_internal.h"

namespace {

// Collects debugger lines and trace records in memory and optionally copies them to a stream as
// they arrive. One mutex guards both lists, and readers get copies, so a returned list does not
// change when more output arrives. The echo stream is a separate atomic pointer, read without the
// mutex.
std::mutex g_sinkMutex;
std::vector<std::string> g_debugLines;
std::vector<TraceRecord> g_traceRecords;
std::atomic<FILE*> g_echo{nullptr};

}  // namespace

namespace sinks_internal {

void AppendDebugLine(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Echoing happens before the mutex is taken, so slow stream output does not hold up other
    // threads that store or read lines.
    if (FILE* echo = g_echo.load()) fprintf(echo, "[dbg] %s\n", line.c_str());
    std::lock_guard<std::mutex> guard(g_sinkMutex);
    g_debugLines.push_back(std::move(line));
}

void AppendTrace(ULONG level, const char* function, std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (FILE* echo = g_echo.load()) {
        fprintf(echo, "[trace %s] %s: %s\n", level <= 2 ? "error" : "verbose", function, text.c_str());
    }
    std::lock_guard<std::mutex> guard(g_sinkMutex);
    g_traceRecords.push_back(TraceRecord{level, function ? function : "", std::move(text)});
}

}  // namespace sinks_internal

namespace verifier_internal {

void SinksReset() {
    // Puts the session level back to 2, the highest level that AppendTrace echoes as "error". The
    // echo stream stays as set.
    TraceSetSessionLevel(2);
    std::lock_guard<std::mutex> guard(g_sinkMutex);
    g_debugLines.clear();
    g_traceRecords.clear();
}

}  // namespace verifier_internal

std::vector<std::string> DebugLogLines() {
    std::lock_guard<std::mutex> guard(g_sinkMutex);
    return g_debugLines;
}

void DebugLogClear() {
    std::lock_guard<std::mutex> guard(g_sinkMutex);
    g_debugLines.clear();
}

std::vector<TraceRecord> TraceLogRecords() {
    std::lock_guard<std::mutex> guard(g_sinkMutex);
    return g_traceRecords;
}

void TraceLogClear() {
    std::lock_guard<std::mutex> guard(g_sinkMutex);
    g_traceRecords.clear();
}

void SinksEchoTo(FILE* stream) { g_echo.store(stream); }
