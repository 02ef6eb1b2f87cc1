// The progress of a copy (backup, restore, verify) as the command line shows it: on a terminal one
// line redrawn in place with the blocks done, the rate and the time left; with --json one JSON
// line per second; otherwise nothing. The display is closed before the command's summary, which
// so starts on a line of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "agent/block_copy.h"

namespace agent {

class ProgressDisplay {
public:
    enum class Mode { Off, Terminal, JsonLines };
    // Seconds since some fixed point; the steady clock unless a test gives its own.
    using Clock = std::function<double()>;

    // Json: JsonLines; else Terminal when `out` is a terminal; else Off.
    static Mode ModeFor(bool json, FILE* out);

    ProgressDisplay(std::string what, Mode mode, FILE* out, Clock clock = nullptr);
    ~ProgressDisplay() { Close(); }
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // A callback for the copy, whose blocks are of blockSize bytes; nullptr when the display is off.
    Progress Callback(uint32_t blockSize);
    void Update(uint64_t done, uint64_t total);
    // Ends the terminal's line (when one was drawn). Idempotent.
    void Close();

private:
    void Draw(uint64_t done, uint64_t total, double now);

    const std::string what_;
    const Mode mode_;
    FILE* const out_;
    const Clock clock_;
    uint32_t blockSize_ = 1;
    double start_ = 0;
    double lastShown_ = -1;  // when the last line was drawn or printed; negative: none yet, or the last state
    bool drawn_ = false;     // a terminal line is open
};

}  // namespace agent
