// Allocation runs, and a sparse file's as the host reports its holes.
#include "machine/allocation_runs.h"

void AllocationRuns::Add(uint64_t length, bool data) {
    if (full_ || length == 0) return;
    if (!runs_.empty() && runs_.back().Data == data) {
        runs_.back().Length += length;
    } else if (runs_.size() < maxRuns_) {
        runs_.push_back({length, data});
    } else {
        // Once set, this stays set: a later length matching the last run's kind would otherwise
        // join it across the dropped stretch and shift every offset after it.
        full_ = true;
    }
}

bool AddFileAllocation(const HostFile& file, uint64_t offset, uint64_t length, AllocationRuns* runs) {
    for (uint64_t done = 0; done < length && !runs->Full();) {
        bool data = true;
        uint64_t stretch = 0;
        if (!file.Extent(offset + done, length - done, &data, &stretch)) return false;
        runs->Add(stretch, data);
        done += stretch;
    }
    // True also when the bound ended the loop early; only Full() tells a prefix from the whole
    // range.
    return true;
}
