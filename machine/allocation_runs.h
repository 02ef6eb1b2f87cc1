// Which stretches of a device may read non-zero, for block status: runs in volume order, each
// data or a hole (reads as zeros), adjacent runs of one kind joined. Reporting data where the
// device holds zeros is always correct; a hole only where the device certainly reads zeros.
// The runs kept are bounded: past the bound they cover a prefix of the stretch asked about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/host.h"

struct AllocationRun {
    uint64_t Length = 0;
    bool Data = true;
    bool operator==(const AllocationRun&) const = default;
};

class AllocationRuns {
public:
    explicit AllocationRuns(size_t maxRuns) : maxRuns_(maxRuns) {}

    // Appends length bytes of this kind; when that needs a run past the bound nothing is added
    // and Full() turns true.
    void Add(uint64_t length, bool data);
    bool Full() const { return full_; }
    const std::vector<AllocationRun>& Runs() const { return runs_; }

private:
    const size_t maxRuns_;
    bool full_ = false;
    std::vector<AllocationRun> runs_;
};

// Appends [offset, offset + length) of a file as its holes and data (up to the bound); false
// when the host refuses.
bool AddFileAllocation(const HostFile& file, uint64_t offset, uint64_t length, AllocationRuns* runs);
