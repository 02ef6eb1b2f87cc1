// Frames of the machine-operations socket: a text command and a text answer, each as
//   u32 kOpsMagic, u32 result (requests: 0; answers: an OpsResult), u32 length, then the UTF-8 text,
// little-endian, the length bounded per direction. A malformed frame closes the connection.
//
// Commands: "status", "status-json", "shadow-list" (a line per shadow copy: device, volume and,
// when it was named, owner), "shadow-create VOLUME [OWNER]" (a volume's GUID path or device name;
// OWNER names who makes it, so that its maker can find it again after dying), "shadow-delete
// DEVICE", "down", "crash"; for workloads driven from outside,
// "file-write VOLUME PATH OFFSET LENGTH SEED" (a pattern written into a file of the volume's file
// system, created or grown as needed), "file-delete VOLUME PATH" and "shadow-write DEVICE OFFSET
// LENGTH SEED" (a pattern written on a shadow copy, as a snapshot provider's recovery does).
#pragma once

#include <cstdint>
#include <string>

namespace wire {

inline constexpr uint32_t kOpsMagic = 0x4F525644;  // "DVRO"
inline constexpr uint32_t kOpsMaxRequestBytes = 4096;
inline constexpr uint32_t kOpsMaxAnswerBytes = 1u << 20;
// A shadow copy's owner: up to 64 letters, digits and ". _ - / :".
inline constexpr size_t kOpsMaxOwnerBytes = 64;
inline bool IsOwnerCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/' || c == ':';
}

enum class OpsResult : uint32_t {
    Ok = 0,
    Failed = 1,      // the operation was tried and failed (the text says why)
    BadCommand = 2,  // unknown command or bad argument
    Refused = 3,     // the caller is not an administrator
};

bool SendOpsMessage(int fd, OpsResult result, const std::string& text);
// False on end of stream, error or a malformed frame (wrong magic, longer than maxBytes).
bool ReceiveOpsMessage(int fd, uint32_t maxBytes, OpsResult* result, std::string* text);

// Connects to the operations socket at Path, sends Command and receives the answer. False when
// the socket cannot be reached (*connectErrno: the connect's errno; *answer: why) or the
// connection ends before the answer, or no answer came within TimeoutSeconds (when not 0)
// (*connectErrno: 0).
bool AskOps(const std::string& path, const std::string& command, OpsResult* result, std::string* answer,
            int* connectErrno, int timeoutSeconds = 0);

}  // namespace wire
