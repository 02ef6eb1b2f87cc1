// Progress lines of the command line.
#include "agent/progress_display.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace agent {

namespace {

// A terminal line is redrawn at most this often; a JSON line is printed once per second.
constexpr double kTerminalInterval = 0.1;
constexpr double kJsonInterval = 1.0;
// lastShown_ once the last state was shown.
constexpr double kShownLast = -2;

// Rounds to the nearest second before splitting: 59.6 gives "1:00" and 3725 gives "1:02:05".
std::string Duration(double seconds) {
    const long total = (long)(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        snprintf(text, sizeof(text), "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    } else {
        snprintf(text, sizeof(text), "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

}  // namespace

// JSON wins even on a terminal. Without it, output that goes to a file or pipe gets no progress.
ProgressDisplay::Mode ProgressDisplay::ModeFor(bool json, FILE* out) {
    if (json) return Mode::JsonLines;
    return isatty(fileno(out)) == 1 ? Mode::Terminal : Mode::Off;
}

// The default clock is steady, so changes of the system time do not disturb rates. Elapsed time
// counts from construction, not from the first update.
ProgressDisplay::ProgressDisplay(std::string what, Mode mode, FILE* out, Clock clock)
    : what_(std::move(what)), mode_(mode), out_(out), clock_(clock ? std::move(clock) : Clock([] {
          return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      })) {
    start_ = clock_();
}

// The callback holds a pointer to this display, which must outlive it and stay in place. The block
// size is set here because Draw turns blocks into bytes with it.
Progress ProgressDisplay::Callback(uint32_t blockSize) {
    if (mode_ == Mode::Off) return nullptr;
    blockSize_ = blockSize;
    return [this](uint64_t done, uint64_t total) { Update(done, total); };
}

void ProgressDisplay::Update(uint64_t done, uint64_t total) {
    if (mode_ == Mode::Off) return;
    const double now = clock_();
    const double interval = mode_ == Mode::Terminal ? kTerminalInterval : kJsonInterval;
    // The last state is always shown, once; a terminal shows the first at once, JSON lines come
    // a second apart from the start.
    if (done >= total) {
        // Once the last state is shown, further calls are dropped, whatever they report. A total
        // of 0 counts as finished at once.
        if (lastShown_ == kShownLast) return;
    } else {
        // A negative lastShown_ means no time of a drawing is stored yet. JSON then measures from
        // the start: begun at 10.0, an update at 10.4 is dropped and one at 11.0 printed. A
        // terminal gets the full interval and draws immediately.
        const double since = lastShown_ >= 0 ? now - lastShown_ : mode_ == Mode::JsonLines ? now - start_ : interval;
        if (lastShown_ == kShownLast || since < interval) return;
    }
    lastShown_ = done >= total ? kShownLast : now;
    Draw(done, total, now);
}

void ProgressDisplay::Draw(uint64_t done, uint64_t total, double now) {
    const double elapsed = now - start_;
    const double bytesDone = (double)done * blockSize_;
    const double rate = elapsed > 0 ? bytesDone / elapsed : 0;  // bytes per second
    const bool rateKnown = rate > 0 && done > 0;
    // Capping done at total keeps the unsigned difference from wrapping. After 10 seconds with 100
    // of 400 blocks done, the remaining 300 give 30 seconds.
    const double left = rateKnown ? (double)(total - std::min(done, total)) * blockSize_ / rate : 0;
    if (mode_ == Mode::JsonLines) {
        // The ordered type keeps the keys in this sequence. Rate and time left are null until some
        // progress gives a rate.
        nlohmann::ordered_json line = {{"progress", what_},
                               {"done_blocks", done},
                               {"total_blocks", total},
                               {"block_size", blockSize_},
                               {"elapsed_s", elapsed},
                               {"bytes_per_s", rateKnown ? nlohmann::ordered_json(rate) : nlohmann::ordered_json(nullptr)},
                               {"seconds_left", rateKnown ? nlohmann::ordered_json(left) : nlohmann::ordered_json(nullptr)}};
        fprintf(out_, "%s\n", line.dump().c_str());
        fflush(out_);
        return;
    }
    const int width = 24;
    // Integer division rounds down, so the bar is full only at the end: 300 of 400 blocks fill 18
    // of 24 places.
    const int filled = total ? (int)(width * std::min(done, total) / total) : width;
    const int percent = total ? (int)(100 * std::min(done, total) / total) : 100;
    // The carriage return redraws over the same line; the newline is left to Close.
    fprintf(out_, "\r%s [%s%s] %3d%% %llu/%llu blocks  %.1f MB/s  %s left ", what_.c_str(),
            std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(), percent,
            (unsigned long long)done, (unsigned long long)total, rate / 1e6,
            rateKnown ? Duration(left).c_str() : "--:--");
    fflush(out_);
    drawn_ = true;
}

void ProgressDisplay::Close() {
    // Only a terminal drawing sets drawn_, so JSON output gets no empty line, and neither does a
    // second Close.
    if (drawn_) fprintf(out_, "\n");
    drawn_ = false;
}

}  // namespace agent
