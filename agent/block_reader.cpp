// The one-at-a-time extent reads of a reader that keeps no requests in flight.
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

}  // namespace agent
