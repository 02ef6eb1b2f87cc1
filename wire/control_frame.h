// The control device's frames on a socket: one request frame per DeviceIoControl, one reply frame
// per request, all integers little-endian.
//
//   open reply   : u32 NTSTATUS of the open (sent once on connecting; an error closes the connection)
//   request      : u32 kControlRequestMagic, u32 control code, u32 input length, u32 output length,
//                  then the input bytes
//   reply        : u32 NTSTATUS, u64 Information, then the output bytes: Information of them (at most
//                  the output length) unless the status is an error, none otherwise
//
// Lengths above kControlMaxBufferBytes or a wrong magic make a frame malformed: the server closes
// the connection without sending the request to the device.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

inline constexpr uint32_t kControlRequestMagic = 0x43525644;  // "DVRC"
inline constexpr uint32_t kControlMaxBufferBytes = 64u << 20;
inline constexpr size_t kControlOpenReplyBytes = 4;
inline constexpr size_t kControlRequestHeaderBytes = 16;
inline constexpr size_t kControlReplyHeaderBytes = 12;

struct ControlRequestHeader {
    uint32_t Code = 0;
    uint32_t InputLength = 0;
    uint32_t OutputLength = 0;
};

struct ControlReplyHeader {
    int32_t Status = 0;
    uint64_t Information = 0;
};

void PutLe32(uint8_t* at, uint32_t value);
void PutLe64(uint8_t* at, uint64_t value);
uint32_t GetLe32(const uint8_t* at);
uint64_t GetLe64(const uint8_t* at);

void EncodeControlRequest(const ControlRequestHeader& header, uint8_t out[kControlRequestHeaderBytes]);
// False for a malformed header (wrong magic, a length above the bound).
bool DecodeControlRequest(const uint8_t in[kControlRequestHeaderBytes], ControlRequestHeader* header);

void EncodeControlReply(const ControlReplyHeader& header, uint8_t out[kControlReplyHeaderBytes]);
ControlReplyHeader DecodeControlReply(const uint8_t in[kControlReplyHeaderBytes]);

// The output bytes that follow a reply header answering a request with OutputLength.
uint64_t ControlReplyDataBytes(const ControlReplyHeader& header, uint32_t outputLength);

}  // namespace wire
