// The one-at-a-time extent reads of a reader that keeps no requests in flight, the description of
// a device that knows nothing of its zeros, and zeros written as bytes.
#include "agent/block_reader.h"

#include <algorithm>

namespace agent {

void BlockReader::ReadExtents(const std::vector<Extent>& extents, const ExtentSink& sink) {
    std::vector<uint8_t> own;
    for (const Extent& extent : extents) {
        uint8_t* data = sink.BufferFor(extent);
        if (data == nullptr) {
            own.resize(extent.Length);
            data = own.data();
        }
        Read(extent.Offset, data, extent.Length);
        sink(extent, data);
    }
}

void BlockReader::DescribeRanges(uint64_t offset, uint64_t length, const RangeSink& range) const {
    if (length > 0) range(offset, length, false);
}

void BlockTarget::WriteZeros(uint64_t offset, uint64_t length) {
    constexpr uint64_t kChunk = 1 << 20;
    static const std::vector<uint8_t> zeros(kChunk, 0);
    for (uint64_t done = 0; done < length; done += kChunk) {
        Write(offset + done, zeros.data(), (size_t)std::min(kChunk, length - done));
    }
}

}  // namespace agent
