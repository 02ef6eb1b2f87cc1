// Control transport over a machine service's control socket.
#include "agent/socket_transport.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "wire/control_frame.h"
#include "wire/unix_socket.h"

namespace agent {

// Carries control requests over a Unix socket, one at a time. Connecting reads an open reply
// first, and only a success status yields a transport, which then owns the descriptor. Each
// request sends a header and the input, then reads a reply header and as much data as that header
// announces. Any failed transfer closes the connection for good, and later requests report the
// device as removed.
NTSTATUS SocketControlTransport::Connect(const std::string& path, std::unique_ptr<SocketControlTransport>* transport,
                                         std::string* error) {
    std::string reason;
    int fd = wire::ConnectUnix(path, &reason);
    uint8_t reply[wire::kControlOpenReplyBytes];
    if (fd >= 0 && !wire::ReadExact(fd, reply, sizeof(reply))) {
        reason = path + ": the service closed the connection";
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (error) *error = reason;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    NTSTATUS status = (NTSTATUS)wire::GetLe32(reply);
    if (!NT_SUCCESS(status)) {
        if (error) *error = path + ": the control device refused the open";
        close(fd);
        return status;
    }
    transport->reset(new SocketControlTransport(fd));
    return STATUS_SUCCESS;
}

// The descriptor is already -1 when a failed request closed it.
SocketControlTransport::~SocketControlTransport() {
    if (fd_ >= 0) close(fd_);
}

NTSTATUS SocketControlTransport::DeviceIoControl(ULONG code, const void* input, size_t inputLength, void* output,
                                                 size_t outputLength, size_t* bytesReturned) {
    if (bytesReturned) *bytesReturned = 0;
    if (inputLength > wire::kControlMaxBufferBytes || outputLength > wire::kControlMaxBufferBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    // A null buffer is accepted only together with a zero length.
    if ((inputLength && !input) || (outputLength && !output)) return STATUS_INVALID_PARAMETER;
    if (fd_ < 0) return STATUS_DEVICE_REMOVED;
    wire::ControlRequestHeader request;
    request.Code = code;
    request.InputLength = (uint32_t)inputLength;
    request.OutputLength = (uint32_t)outputLength;
    uint8_t header[wire::kControlRequestHeaderBytes];
    wire::EncodeControlRequest(request, header);
    uint8_t replyBytes[wire::kControlReplyHeaderBytes];
    bool ok = wire::WriteAll(fd_, header, sizeof(header)) && wire::WriteAll(fd_, input, inputLength) &&
              wire::ReadExact(fd_, replyBytes, sizeof(replyBytes));
    wire::ControlReplyHeader reply;
    if (ok) {
        reply = wire::DecodeControlReply(replyBytes);
        // The status is not tested before this read: data belonging to the reply must be consumed,
        // or the next request would take it for its own reply header.
        ok = wire::ReadExact(fd_, output, (size_t)wire::ControlReplyDataBytes(reply, request.OutputLength));
    }
    // After a partial transfer the position in the stream is unknown, so the connection cannot be
    // reused.
    if (!ok) {
        close(fd_);
        fd_ = -1;
        return STATUS_DEVICE_REMOVED;
    }
    // Set for error statuses too, since the device's status travels separately in the return
    // value.
    if (bytesReturned) *bytesReturned = (size_t)reply.Information;
    return (NTSTATUS)reply.Status;
}

}  // namespace agent
