// A block export of a served machine over NBD (libnbd): reads and writes with several requests in
// flight, so the server works on the next extents while the agent stores the last, and the
// export's block status (which ranges are holes or zeros) where the server reports it.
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
    // Requests kept in flight at most, and the bytes they may hold together: enough to keep the
    // server's threads busy with small writes, and a few large ones. Reads keep fewer (ReadWindow).
    static constexpr size_t kWindow = 64;
    static constexpr size_t kWindowBytes = 32u << 20;
    // The largest request sent; longer extents and writes are split.
    static constexpr uint32_t kMaxRequestBytes = 4u << 20;

    // Connects to the export Name on the NBD Unix socket at SocketPath; throws AgentError.
    NbdExport(const std::string& socketPath, const std::string& name);
    // Abandons writes still queued (Finish was not reached).
    ~NbdExport() override;
    NbdExport(const NbdExport&) = delete;
    NbdExport& operator=(const NbdExport&) = delete;

    const std::string& Name() const { return name_; }
    bool ReadOnly() const { return readOnly_; }
    uint64_t Size() const override { return size_; }
    void Read(uint64_t offset, void* buffer, size_t length) override;
    // Reads into the sink's buffers where it gives them. Every read sent is answered (or the
    // connection closed) before this returns or throws, also when the sink throws.
    void ReadExtents(const std::vector<Extent>& extents, const ExtentSink& sink) override;
    // The server's base:allocation block status; every range is data when it reports none.
    void DescribeRanges(uint64_t offset, uint64_t length, const RangeSink& range) const override;
    // Queues the write (its bytes are copied); writes that continue the one before are joined
    // into requests of up to kMaxRequestBytes. Waits for the oldest when the window is full.
    void Write(uint64_t offset, const void* data, size_t length) override;
    // Queued as zeroing requests (no bytes sent) in the window of the writes, where the server
    // takes them.
    void WriteZeros(uint64_t offset, uint64_t length) override;
    // Waits for every queued write, then flushes the export.
    void Finish() override;

private:
    // A write in flight: its cookie and the bytes sent.
    struct Request {
        int64_t Cookie = 0;
        std::vector<uint8_t> Data;
    };
    // The connection, or AgentError when an earlier failure closed it.
    nbd_handle* Handle() const;
    [[noreturn]] void Fail(const std::string& what) const;
    // Waits until the request is done; throws when it failed.
    void Await(int64_t cookie);
    // The failure path of requests in flight: waits for each to be answered; when one is not in
    // time, closes the connection, so that no answer lands in a buffer after it is freed.
    void Retire(const std::vector<int64_t>& cookies) noexcept;
    // Sends the joined write bytes, waiting for the oldest writes while the window is full.
    void SendPendingWrite();
    // Waits for the oldest writes until `bytes` more fit in the window.
    void MakeRoom(size_t bytes);
    std::vector<uint8_t> SpareBuffer();

    std::string name_;
    nbd_handle* nbd_ = nullptr;
    uint64_t size_ = 0;
    bool readOnly_ = false;
    bool blockStatus_ = false;  // the server answers base:allocation
    bool canZero_ = false;      // the server zeroes ranges without their bytes
    const size_t readWindow_;   // reads kept in flight at most
    std::deque<Request> writes_;
    size_t writeBytes_ = 0;             // of writes_
    uint64_t pendingOffset_ = 0;        // of pending_, the write being joined, not yet sent
    std::vector<uint8_t> pending_;
    std::vector<std::vector<uint8_t>> spare_;  // buffers of answered writes, reused
};

}  // namespace agent
