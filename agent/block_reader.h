// What the agent reads a volume's frozen contents through: a shadow copy read in-process or over
// the network. Reads of several blocks may be kept in flight by an implementation that can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace agent {

// A failure of the agent's work (a read, the repository, the driver's answer), with its cause.
class AgentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BlockReader {
public:
    virtual ~BlockReader() = default;
    // Size of the device in bytes.
    virtual uint64_t Size() const = 0;
    // Reads exactly length bytes at offset; throws AgentError when it cannot.
    virtual void Read(uint64_t offset, void* buffer, size_t length) = 0;
};

}  // namespace agent
