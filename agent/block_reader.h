// What the agent reads a volume's frozen contents through (a shadow copy read in process or over
// NBD) and what it restores onto (a file or a device). Implementations that can keep several
// requests in flight do so for the extent reads and the writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace agent {

// A failure of the agent's work (a read, the repository, the driver's answer), with its cause.
class AgentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A byte range of a device.
struct Extent {
    uint64_t Offset = 0;
    uint32_t Length = 0;
};

// Takes the bytes of each extent a reader reads; they are valid during the call only. A sink may
// also give the buffers the extents are read into, so that the bytes need no copy: a reader that
// uses them asks for one (BufferFor) for every extent, in order, before it reads the extent, and
// hands that buffer to the sink. Either way the bytes are the extent's.
class ExtentSink {
public:
    using Take = std::function<void(const Extent& extent, const uint8_t* data)>;
    // Extent.Length bytes, valid until the sink has taken the extent or the read has returned
    // (also by a throw).
    using Buffer = std::function<uint8_t*(const Extent& extent)>;

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ExtentSink> &&
                                                      std::is_invocable_v<F&, const Extent&, const uint8_t*>>>
    ExtentSink(F take) : take_(std::move(take)) {}
    ExtentSink(Take take, Buffer buffer) : take_(std::move(take)), buffer_(std::move(buffer)) {}

    void operator()(const Extent& extent, const uint8_t* data) const { take_(extent, data); }
    // The sink's buffer for the extent, or nullptr when the reader brings its own.
    uint8_t* BufferFor(const Extent& extent) const { return buffer_ ? buffer_(extent) : nullptr; }

private:
    Take take_;
    Buffer buffer_;
};
// Takes one range of a device's description: zero when it reads as zeros and need not be read.
using RangeSink = std::function<void(uint64_t offset, uint64_t length, bool zero)>;

class BlockReader {
public:
    virtual ~BlockReader() = default;
    // Size of the device in bytes.
    virtual uint64_t Size() const = 0;
    // Reads exactly length bytes at offset; throws AgentError when it cannot.
    virtual void Read(uint64_t offset, void* buffer, size_t length) = 0;
    // Reads every extent and hands each to sink, in the order given. This one reads them one at a
    // time; a reader that can keeps several in flight.
    virtual void ReadExtents(const std::vector<Extent>& extents, const ExtentSink& sink);
    // Calls range for consecutive ranges that cover [offset, offset + length) in ascending order.
    // A zero range surely reads as zeros; any other may hold data. This one knows of no zeros.
    virtual void DescribeRanges(uint64_t offset, uint64_t length, const RangeSink& range) const;
};

// A device or file a volume image is written onto.
class BlockTarget {
public:
    virtual ~BlockTarget() = default;
    virtual uint64_t Size() const = 0;
    // Writes length bytes at offset; may return before the write is done (Finish waits).
    virtual void Write(uint64_t offset, const void* data, size_t length) = 0;
    // Writes length zero bytes at offset, as Write does; this one writes a buffer of zeros, a
    // target that can zero a range without the bytes does so.
    virtual void WriteZeros(uint64_t offset, uint64_t length);
    // Waits for every write and makes them durable.
    virtual void Finish() = 0;
};

}  // namespace agent
