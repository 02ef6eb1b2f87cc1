// NBD exports through libnbd's asynchronous calls: a window of requests in flight, completed in
// the order they were issued.
#include "agent/nbd_export.h"

#include <libnbd.h>

#include <algorithm>

namespace agent {

namespace {

// How long the server may leave every request in flight unanswered.
constexpr int kAnswerTimeoutMs = 60000;

// A zeroed structure has a null function pointer, which libnbd takes as no callback; completions
// are then collected by cookie in Await.
nbd_completion_callback NoCallback() {
    nbd_completion_callback callback{};
    return callback;
}

}  // namespace

NbdExport::NbdExport(const std::string& socketPath, const std::string& name) : name_(name), nbd_(nbd_create()) {
    if (!nbd_) Fail("cannot create an NBD handle");
    if (nbd_set_export_name(nbd_, name.c_str()) != 0 || nbd_connect_unix(nbd_, socketPath.c_str()) != 0) {
        // The destructor does not run for a constructor that throws, so the handle is closed here;
        // the error text is copied first, before another libnbd call can replace it.
        const std::string error = nbd_get_error() ? nbd_get_error() : "unknown error";
        nbd_close(nbd_);
        nbd_ = nullptr;
        throw AgentError("cannot open the export " + name + " on " + socketPath + ": " + error);
    }
    const int64_t size = nbd_get_size(nbd_);
    if (size < 0) Fail("cannot read the size of");
    size_ = (uint64_t)size;
    readOnly_ = nbd_is_read_only(nbd_) == 1;
}

NbdExport::~NbdExport() {
    if (!nbd_) return;
    // Outstanding writes of a restore that failed are abandoned with the connection.
    nbd_shutdown(nbd_, 0);
    nbd_close(nbd_);
}

void NbdExport::Fail(const std::string& what) const {
    throw AgentError(what + " " + name_ + ": " + (nbd_get_error() ? nbd_get_error() : "unknown error"));
}

void NbdExport::Await(const Request& request) {
    for (;;) {
        // A result of 1 also retires the command in libnbd, so a cookie must not be awaited again
        // after that.
        const int done = nbd_aio_command_completed(nbd_, (uint64_t)request.Cookie);
        if (done == 1) return;
        if (done < 0) Fail("a request failed on");
        // Polling moves every request in flight forward, not just this one. The timeout starts
        // anew with each call, so it limits the server's silence and not the length of the whole
        // request.
        const int polled = nbd_poll(nbd_, kAnswerTimeoutMs);
        if (polled < 0) Fail("lost the connection to");
        if (polled == 0) throw AgentError("no answer from " + name_ + " within " + std::to_string(kAnswerTimeoutMs / 1000) + " s");
    }
}

void NbdExport::Read(uint64_t offset, void* buffer, size_t length) {
    if (nbd_pread(nbd_, buffer, length, offset, 0) != 0) Fail("cannot read");
}

void NbdExport::ReadExtents(const std::vector<Extent>& extents, const ExtentSink& sink) {
    std::deque<Request> inFlight;
    std::vector<std::vector<uint8_t>> spare;
    size_t next = 0;
    while (next < extents.size() || !inFlight.empty()) {
        // Fills the window before waiting, so up to kWindow reads are with the server while the
        // sink works on the oldest.
        while (next < extents.size() && inFlight.size() < kWindow) {
            Request request;
            if (!spare.empty()) {
                // Reuses the buffer of a finished read, so about kWindow buffers serve a list of
                // extents of any length.
                request.Data = std::move(spare.back());
                spare.pop_back();
            }
            request.Data.resize(extents[next].Length);
            request.Index = next;
            request.Cookie = nbd_aio_pread(nbd_, request.Data.data(), extents[next].Length, extents[next].Offset,
                                           NoCallback(), 0);
            if (request.Cookie < 0) Fail("cannot send a read to");
            // Moving the request keeps the vector's heap buffer where it is, so the address given
            // to libnbd stays valid.
            inFlight.push_back(std::move(request));
            ++next;
        }
        // Waits for the oldest even if later reads are done already; this is what keeps the sink's
        // calls in the order of the extents.
        Request& oldest = inFlight.front();
        Await(oldest);
        sink(extents[oldest.Index], oldest.Data.data());
        spare.push_back(std::move(oldest.Data));
        inFlight.pop_front();
    }
}

void NbdExport::Write(uint64_t offset, const void* data, size_t length) {
    if (writes_.size() >= kWindow) {
        Await(writes_.front());
        writes_.pop_front();
    }
    Request request;
    // libnbd may send from the buffer after this call has returned, so the bytes are copied and
    // kept in writes_ until the request is done.
    request.Data.assign((const uint8_t*)data, (const uint8_t*)data + length);
    request.Cookie = nbd_aio_pwrite(nbd_, request.Data.data(), length, offset, NoCallback(), 0);
    if (request.Cookie < 0) Fail("cannot send a write to");
    writes_.push_back(std::move(request));
}

void NbdExport::Finish() {
    while (!writes_.empty()) {
        Await(writes_.front());
        writes_.pop_front();
    }
    // The flush comes after the last wait because it only covers writes the server has already
    // completed.
    if (nbd_flush(nbd_, 0) != 0) Fail("cannot flush");
}

}  // namespace agent
