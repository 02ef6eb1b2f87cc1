// The control transport over a machine service's control socket: connecting opens the control
// device (as the caller the service sees from this process's credentials), each DeviceIoControl is
// one request frame and one reply frame.
#pragma once

#include <memory>
#include <string>

#include "agent/track_client.h"

namespace agent {

class SocketControlTransport : public ControlTransport {
public:
    // Connects to the socket at Path and waits for the open's status: STATUS_SUCCESS with the
    // transport, the status the device refused the open with, or STATUS_OBJECT_NAME_NOT_FOUND when
    // the socket cannot be reached or closes before answering (*error says why).
    static NTSTATUS Connect(const std::string& path, std::unique_ptr<SocketControlTransport>* transport,
                            std::string* error = nullptr);
    ~SocketControlTransport() override;
    SocketControlTransport(const SocketControlTransport&) = delete;
    SocketControlTransport& operator=(const SocketControlTransport&) = delete;

    // STATUS_INVALID_PARAMETER for buffers past the frame bound; STATUS_DEVICE_REMOVED once
    // the connection is lost (the service closed it or went away).
    NTSTATUS DeviceIoControl(ULONG code, const void* input, size_t inputLength, void* output, size_t outputLength,
                             size_t* bytesReturned) override;

private:
    explicit SocketControlTransport(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace agent
