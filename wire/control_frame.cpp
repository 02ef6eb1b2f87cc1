// Encoding and bounds of the control device's socket frames.
#include "wire/control_frame.h"

namespace wire {

// Converts control request and reply headers between structs and fixed little-endian layouts,
// using shifts so that host byte order and buffer alignment do not matter. Encoders and decoders
// use the same offsets through the Put and Get helpers, so each pair must change together. Nothing
// here does I/O; callers pass buffers of the full header size.
void PutLe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = (uint8_t)(value >> (8 * i));
}

void PutLe64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = (uint8_t)(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t* at) {
    uint32_t value = 0;
    // The cast comes before the shift: a byte of 0x80 or more, promoted to int, would not fit
    // after moving 24 bits.
    for (int i = 0; i < 4; ++i) value |= (uint32_t)at[i] << (8 * i);
    return value;
}

uint64_t GetLe64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= (uint64_t)at[i] << (8 * i);
    return value;
}

void EncodeControlRequest(const ControlRequestHeader& header, uint8_t out[kControlRequestHeaderBytes]) {
    PutLe32(out, kControlRequestMagic);
    PutLe32(out + 4, header.Code);
    PutLe32(out + 8, header.InputLength);
    PutLe32(out + 12, header.OutputLength);
}

bool DecodeControlRequest(const uint8_t in[kControlRequestHeaderBytes], ControlRequestHeader* header) {
    if (GetLe32(in) != kControlRequestMagic) return false;
    header->Code = GetLe32(in + 4);
    header->InputLength = GetLe32(in + 8);
    header->OutputLength = GetLe32(in + 12);
    // The fields are already filled when a length fails here, so callers may use them only after
    // true.
    return header->InputLength <= kControlMaxBufferBytes && header->OutputLength <= kControlMaxBufferBytes;
}

void EncodeControlReply(const ControlReplyHeader& header, uint8_t out[kControlReplyHeaderBytes]) {
    PutLe32(out, (uint32_t)header.Status);
    PutLe64(out + 4, header.Information);
}

ControlReplyHeader DecodeControlReply(const uint8_t in[kControlReplyHeaderBytes]) {
    ControlReplyHeader header;
    header.Status = (int32_t)GetLe32(in);
    header.Information = GetLe64(in + 4);
    return header;
}

uint64_t ControlReplyDataBytes(const ControlReplyHeader& header, uint32_t outputLength) {
    // NT_ERROR: severity bits 11.
    if (((uint32_t)header.Status >> 30) == 3) return 0;
    // Information 100 with an output length of 64 gives 64.
    return header.Information < outputLength ? header.Information : outputLength;
}

}  // namespace wire
