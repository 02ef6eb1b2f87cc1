// The one-at-a-time extent reads of a reader that keeps no requests in flight, and the
// description of a device that knows nothing of its zeros.
#include "agent/block_reader.h"

namespace agent {

void BlockReader::ReadExtents(const std::vector<Extent>& extents, const ExtentSink& sink) {
    std::vector<uint8_t> data;
    for (const Extent& extent : extents) {
        data.resize(extent.Length);
        Read(extent.Offset, data.data(), extent.Length);
        sink(extent, data.data());
    }
}

void BlockReader::DescribeRanges(uint64_t offset, uint64_t length, const RangeSink& range) const {
    if (length > 0) range(offset, length, false);
}

}  // namespace agent
