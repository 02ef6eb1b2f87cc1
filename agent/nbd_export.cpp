// NBD exports through libnbd's asynchronous calls: a window of requests in flight, completed in
// the order they were issued; block status through the base:allocation context.
#include "agent/nbd_export.h"

#include <libnbd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "agent/usable_cpus.h"

namespace agent {

namespace {

// How long the server may leave every request in flight unanswered.
constexpr int kAnswerTimeoutMs = 60000;
// The most one block-status or zeroing request covers (the protocol's count is 32 bits).
constexpr uint64_t kMaxRangeBytes = 1ull << 31;

// A zeroed structure has a null function pointer, which libnbd takes as no callback; completions
// are then collected by cookie in Await.
nbd_completion_callback NoCallback() {
    nbd_completion_callback callback{};
    return callback;
}

std::string LastError() { return nbd_get_error() ? nbd_get_error() : "unknown error"; }

// Reads kept in flight: two per CPU this process may run on, from 2 to kWindow. The server is on
// this machine (a Unix socket) and shares its CPUs: requests beyond what they can serve at once
// only wait in its queues, and each one in flight costs the server's threads context switches.
// On one CPU, reading 10 % of a 1 GiB shadow copy's blocks at random (5,405 requests, 517 MiB)
// took 0.32 s with 2 in flight and 0.37 to 0.39 s with 64; every block (1,024 reads of 1 MiB)
// 0.41 s and 0.47 to 0.50 s.
size_t ReadWindow() { return std::clamp<size_t>(2 * (size_t)UsableCpus(), 2, NbdExport::kWindow); }

}  // namespace

NbdExport::NbdExport(const std::string& socketPath, const std::string& name)
    : name_(name), nbd_(nbd_create()), readWindow_(ReadWindow()) {
    if (!nbd_) throw AgentError("cannot create an NBD handle: " + LastError());
    if (nbd_set_export_name(nbd_, name.c_str()) != 0 ||
        nbd_add_meta_context(nbd_, LIBNBD_CONTEXT_BASE_ALLOCATION) != 0 ||
        nbd_connect_unix(nbd_, socketPath.c_str()) != 0) {
        const std::string error = LastError();
        nbd_close(nbd_);
        nbd_ = nullptr;
        throw AgentError("cannot open the export " + name + " on " + socketPath + ": " + error);
    }
    const int64_t size = nbd_get_size(nbd_);
    if (size < 0) Fail("cannot read the size of");
    size_ = (uint64_t)size;
    readOnly_ = nbd_is_read_only(nbd_) == 1;
    blockStatus_ = nbd_can_meta_context(nbd_, LIBNBD_CONTEXT_BASE_ALLOCATION) == 1;
    canZero_ = nbd_can_zero(nbd_) == 1;
}

NbdExport::~NbdExport() {
    if (!nbd_) return;
    // Writes of a restore that failed are abandoned with the connection; their buffers are
    // members, freed only after the handle is closed.
    nbd_shutdown(nbd_, LIBNBD_SHUTDOWN_ABANDON_PENDING);
    nbd_close(nbd_);
}

nbd_handle* NbdExport::Handle() const {
    if (!nbd_) throw AgentError("the connection to " + name_ + " was closed after an earlier failure");
    return nbd_;
}

void NbdExport::Fail(const std::string& what) const { throw AgentError(what + " " + name_ + ": " + LastError()); }

void NbdExport::Await(int64_t cookie) {
    nbd_handle* nbd = Handle();
    for (;;) {
        const int done = nbd_aio_command_completed(nbd, (uint64_t)cookie);
        if (done == 1) return;
        if (done < 0) Fail("a request failed on");
        const int polled = nbd_poll(nbd, kAnswerTimeoutMs);
        if (polled < 0) Fail("lost the connection to");
        if (polled == 0) throw AgentError("no answer from " + name_ + " within " + std::to_string(kAnswerTimeoutMs / 1000) + " s");
    }
}

void NbdExport::Retire(const std::vector<int64_t>& cookies) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    bool answered = nbd_ != nullptr;
    for (const int64_t cookie : cookies) {
        // A request that failed is retired as well: only one still in flight can be written.
        while (answered && nbd_aio_command_completed(nbd_, (uint64_t)cookie) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || nbd_poll(nbd_, (int)left.count()) <= 0) answered = false;
        }
        if (!answered) break;
    }
    if (!answered && nbd_) {
        nbd_close(nbd_);
        nbd_ = nullptr;
    }
}

void NbdExport::Read(uint64_t offset, void* buffer, size_t length) {
    if (nbd_pread(Handle(), buffer, length, offset, 0) != 0) Fail("cannot read");
}

void NbdExport::ReadExtents(const std::vector<Extent>& extents, const ExtentSink& sink) {
    // One request per piece of at most kMaxRequestBytes; an extent is handed on when its last
    // piece is answered.
    struct Piece {
        int64_t Cookie;
        size_t Extent;
        bool Last;
    };
    // An extent with a piece in flight: the buffer it is read into, the sink's or its own.
    struct Reading {
        uint8_t* Data = nullptr;
        std::vector<uint8_t> Own;
    };
    std::deque<Piece> inFlight;
    std::deque<Reading> reading;  // oldest first
    std::vector<std::vector<uint8_t>> spare;
    size_t bytesInFlight = 0;
    size_t next = 0;
    uint32_t nextPiece = 0;  // offset of the next piece in extents[next]
    try {
        while (next < extents.size() || !inFlight.empty()) {
            while (next < extents.size() && inFlight.size() < readWindow_ &&
                   (nextPiece > 0 || inFlight.empty() || bytesInFlight + extents[next].Length <= kWindowBytes)) {
                const Extent& extent = extents[next];
                if (nextPiece == 0) {
                    Reading& read = reading.emplace_back();
                    read.Data = sink.BufferFor(extent);
                    if (read.Data == nullptr) {
                        if (!spare.empty()) {
                            read.Own = std::move(spare.back());
                            spare.pop_back();
                        }
                        read.Own.resize(extent.Length);
                        read.Data = read.Own.data();
                    }
                    bytesInFlight += extent.Length;
                }
                const uint32_t length = std::min(kMaxRequestBytes, extent.Length - nextPiece);
                const int64_t cookie = nbd_aio_pread(Handle(), reading.back().Data + nextPiece, length,
                                                     extent.Offset + nextPiece, NoCallback(), 0);
                if (cookie < 0) Fail("cannot send a read to");
                nextPiece += length;
                const bool last = nextPiece >= extent.Length;
                inFlight.push_back({cookie, next, last});
                if (last) {
                    ++next;
                    nextPiece = 0;
                }
            }
            const Piece oldest = inFlight.front();
            Await(oldest.Cookie);
            inFlight.pop_front();
            if (!oldest.Last) continue;
            Reading done = std::move(reading.front());
            reading.pop_front();
            bytesInFlight -= extents[oldest.Extent].Length;
            sink(extents[oldest.Extent], done.Data);
            if (done.Own.capacity() > 0) spare.push_back(std::move(done.Own));
        }
    } catch (...) {
        std::vector<int64_t> cookies;
        for (const Piece& piece : inFlight) cookies.push_back(piece.Cookie);
        Retire(cookies);  // before `reading` goes, and before the sink's buffers may
        throw;
    }
}

void NbdExport::DescribeRanges(uint64_t offset, uint64_t length, const RangeSink& range) const {
    if (!blockStatus_) {
        BlockReader::DescribeRanges(offset, length, range);
        return;
    }
    // Adjacent ranges of one kind are joined before they are handed on.
    struct Joined {
        uint64_t Offset = 0, Length = 0;
        bool Zero = false;
    } open;
    auto add = [&](uint64_t at, uint64_t bytes, bool zero) {
        if (open.Length > 0 && open.Zero == zero && open.Offset + open.Length == at) {
            open.Length += bytes;
            return;
        }
        if (open.Length > 0) range(open.Offset, open.Length, open.Zero);
        open = {at, bytes, zero};
    };
    const uint64_t end = offset + length;
    uint64_t at = offset;
    while (at < end) {
        const uint64_t ask = std::min(kMaxRangeBytes, end - at);
        uint64_t reached = at;
        std::string error;
        auto onExtents = [&](const char* context, uint64_t first, uint32_t* entries, size_t count) {
            if (std::strcmp(context, LIBNBD_CONTEXT_BASE_ALLOCATION) != 0 || first != at) return;
            for (size_t i = 0; i + 1 < count && reached < at + ask; i += 2) {
                const uint64_t bytes = std::min<uint64_t>(entries[i], at + ask - reached);
                if (bytes == 0) break;
                add(reached, bytes, (entries[i + 1] & LIBNBD_STATE_ZERO) != 0);
                reached += bytes;
            }
        };
        using OnExtents = decltype(onExtents);
        nbd_extent_callback callback{};
        callback.user_data = &onExtents;
        callback.callback = [](void* user, const char* context, uint64_t first, uint32_t* entries, size_t count,
                               int*) -> int {
            (*static_cast<OnExtents*>(user))(context, first, entries, count);
            return 0;
        };
        if (nbd_block_status(Handle(), ask, at, callback, 0) != 0) Fail("cannot read the block status of");
        // A server that answered nothing about this range: what is left is data.
        if (reached == at) {
            add(at, end - at, false);
            break;
        }
        at = reached;
    }
    if (open.Length > 0) range(open.Offset, open.Length, open.Zero);
}

std::vector<uint8_t> NbdExport::SpareBuffer() {
    if (spare_.empty()) return {};
    std::vector<uint8_t> buffer = std::move(spare_.back());
    spare_.pop_back();
    buffer.clear();
    return buffer;
}

void NbdExport::MakeRoom(size_t bytes) {
    while (!writes_.empty() && (writes_.size() >= kWindow || writeBytes_ + bytes > kWindowBytes)) {
        Await(writes_.front().Cookie);
        writeBytes_ -= writes_.front().Data.size();
        if (writes_.front().Data.capacity() > 0) spare_.push_back(std::move(writes_.front().Data));
        writes_.pop_front();
    }
}

void NbdExport::SendPendingWrite() {
    if (pending_.empty()) return;
    MakeRoom(pending_.size());
    Request request;
    request.Data = std::move(pending_);
    request.Cookie = nbd_aio_pwrite(Handle(), request.Data.data(), request.Data.size(), pendingOffset_, NoCallback(), 0);
    if (request.Cookie < 0) Fail("cannot send a write to");
    writeBytes_ += request.Data.size();
    writes_.push_back(std::move(request));
    pending_ = SpareBuffer();
}

void NbdExport::Write(uint64_t offset, const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        if (!pending_.empty() && (offset != pendingOffset_ + pending_.size() || pending_.size() >= kMaxRequestBytes)) {
            SendPendingWrite();
        }
        if (pending_.empty()) pendingOffset_ = offset;
        const size_t take = std::min(length, kMaxRequestBytes - pending_.size());
        pending_.insert(pending_.end(), bytes, bytes + take);
        bytes += take;
        offset += take;
        length -= take;
    }
}

void NbdExport::WriteZeros(uint64_t offset, uint64_t length) {
    if (!canZero_) {
        BlockTarget::WriteZeros(offset, length);
        return;
    }
    SendPendingWrite();  // in the order written
    while (length > 0) {
        const uint64_t count = std::min<uint64_t>(length, kMaxRangeBytes);
        MakeRoom(0);
        Request request;  // no bytes: its window slot only
        request.Cookie = nbd_aio_zero(Handle(), count, offset, NoCallback(), 0);
        if (request.Cookie < 0) Fail("cannot send a zeroing write to");
        writes_.push_back(std::move(request));
        offset += count;
        length -= count;
    }
}

void NbdExport::Finish() {
    SendPendingWrite();
    while (!writes_.empty()) {
        Await(writes_.front().Cookie);
        writeBytes_ -= writes_.front().Data.size();
        writes_.pop_front();
    }
    if (nbd_flush(Handle(), 0) != 0) Fail("cannot flush");
}

}  // namespace agent
