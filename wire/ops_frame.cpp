// Encoding of the machine-operations frames.
#include "wire/ops_frame.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "wire/control_frame.h"
#include "wire/unix_socket.h"

namespace wire {

// Carries one text command and one text answer per connection, each as a 12-byte header followed
// by the text. The asking side connects, sends its command with result Ok, reads a single answer
// and closes. Sending and receiving use the same layout, so both directions share these two
// functions, and the first failed step ends the exchange.
bool SendOpsMessage(int fd, OpsResult result, const std::string& text) {
    uint8_t header[12];
    PutLe32(header, kOpsMagic);
    PutLe32(header + 4, (uint32_t)result);
    PutLe32(header + 8, (uint32_t)text.size());
    return WriteAll(fd, header, sizeof(header)) && WriteAll(fd, text.data(), text.size());
}

bool ReceiveOpsMessage(int fd, uint32_t maxBytes, OpsResult* result, std::string* text) {
    uint8_t header[12];
    if (!ReadExact(fd, header, sizeof(header)) || GetLe32(header) != kOpsMagic) return false;
    uint32_t length = GetLe32(header + 8);
    // Checked before the text is sized, so a peer's length cannot demand more than maxBytes of
    // memory; a length equal to maxBytes passes.
    if (length > maxBytes) return false;
    *result = (OpsResult)GetLe32(header + 4);
    text->assign(length, '\0');
    return ReadExact(fd, text->data(), length);
}

bool AskOps(const std::string& path, const std::string& command, OpsResult* result, std::string* answer,
            int* connectErrno, int timeoutSeconds) {
    int fd = ConnectUnix(path, answer);
    *connectErrno = fd < 0 ? errno : 0;
    if (fd < 0) return false;
    if (timeoutSeconds > 0) {
        const timeval timeout{timeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    }
    // A timed-out read or send fails like any other error, so it ends up here as false.
    bool answered = SendOpsMessage(fd, OpsResult::Ok, command) && ReceiveOpsMessage(fd, kOpsMaxAnswerBytes, result, answer);
    close(fd);
    if (!answered) *answer = path + ": the service closed the connection";
    return answered;
}

}  // namespace wire
