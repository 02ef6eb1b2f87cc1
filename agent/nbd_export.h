// A block export of a served machine over NBD (libnbd): reads and writes with several requests in
// flight, so the server works on the next extents while the agent stores the last.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "agent/block_reader.h"

struct nbd_handle;

namespace agent {

class NbdExport : public BlockReader, public BlockTarget {
public:
    // Requests kept in flight at most.
    static constexpr size_t kWindow = 16;
    // Connects to the export Name on the NBD Unix socket at SocketPath; throws AgentError.
    NbdExport(const std::string& socketPath, const std::string& name);
    ~NbdExport() override;
    NbdExport(const NbdExport&) = delete;
    NbdExport& operator=(const NbdExport&) = delete;

    const std::string& Name() const { return name_; }
    bool ReadOnly() const { return readOnly_; }
    uint64_t Size() const override { return size_; }
    void Read(uint64_t offset, void* buffer, size_t length) override;
    void ReadExtents(const std::vector<Extent>& extents, const ExtentSink& sink) override;
    // Queues the write (its bytes are copied); waits for the oldest when the window is full.
    void Write(uint64_t offset, const void* data, size_t length) override;
    // Waits for every queued write, then flushes the export.
    void Finish() override;

private:
    struct Request {
        int64_t Cookie = 0;
        std::vector<uint8_t> Data;
        size_t Index = 0;  // of the extent a read is for
    };
    [[noreturn]] void Fail(const std::string& what) const;
    // Waits until the request is done; throws when it failed.
    void Await(const Request& request);

    std::string name_;
    nbd_handle* nbd_ = nullptr;
    uint64_t size_ = 0;
    bool readOnly_ = false;
    std::deque<Request> writes_;
};

}  // namespace agent
