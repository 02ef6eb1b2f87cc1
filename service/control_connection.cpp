// Control-device requests from a socket.
#include "service/control_connection.h"

#include <memory>
#include <vector>

#include "agent/inprocess/machine_transport.h"
#include "wire/control_frame.h"
#include "wire/unix_socket.h"

namespace service {

// Ties one socket to one device handle and runs its requests strictly one after another: each turn
// reads a header and its input, issues the request, then writes a reply header and its data. A
// request the device fails is still answered, with its status in the reply, and the loop goes on.
// Once the open succeeds, only a failed read or write or an undecodable header ends the loop.
void ServeControlConnection(int fd, UserModeDevices& devices, CallerIdentity caller) {
    std::unique_ptr<agent::MachineControlTransport> handle;
    NTSTATUS status = agent::MachineControlTransport::Open(devices, caller, &handle);
    uint8_t openReply[wire::kControlOpenReplyBytes];
    wire::PutLe32(openReply, (uint32_t)status);
    // The status is sent before it is tested, so a caller whose open failed still gets the reason.
    if (!wire::WriteAll(fd, openReply, sizeof(openReply)) || !NT_SUCCESS(status)) return;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    for (;;) {
        uint8_t headerBytes[wire::kControlRequestHeaderBytes];
        wire::ControlRequestHeader request;
        if (!wire::ReadExact(fd, headerBytes, sizeof(headerBytes)) ||
            !wire::DecodeControlRequest(headerBytes, &request)) {
            return;
        }
        input.resize(request.InputLength);
        if (!wire::ReadExact(fd, input.data(), input.size())) return;
        // The vector is reused between requests, so it is zeroed here; otherwise bytes of an
        // earlier reply would remain wherever the device writes nothing.
        output.assign(request.OutputLength, 0);
        size_t returned = 0;
        wire::ControlReplyHeader reply;
        reply.Status = handle->DeviceIoControl(request.Code, input.empty() ? nullptr : input.data(), input.size(),
                                               output.empty() ? nullptr : output.data(), output.size(), &returned);
        reply.Information = returned;
        uint8_t replyBytes[wire::kControlReplyHeaderBytes];
        wire::EncodeControlReply(reply, replyBytes);
        if (!wire::WriteAll(fd, replyBytes, sizeof(replyBytes)) ||
            !wire::WriteAll(fd, output.data(), (size_t)wire::ControlReplyDataBytes(reply, request.OutputLength))) {
            return;
        }
    }
}

}  // namespace service
