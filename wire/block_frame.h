// Frames of the block socket, between the machine's process and the NBD server processes it
// starts (one per block client): a request, then its reply, on one connection at a time.
//
//   request : u32 kBlockRequestMagic, u32 BlockOp, u64 offset, u32 length, u32 flags, then the
//             payload (Open: the export's name, Length bytes; Write: the data)
//   reply   : u32 kBlockReplyMagic, u32 errno (0: done), u64 value (Open: the export's size),
//             u32 length, u32 flags (Open: kBlockReadOnly), then the payload (Read: the data;
//             List: the export list; Status: extents)
//
// Status asks which stretches of [offset, offset + length) may read non-zero: its answer is
// extents of u32 length, u32 flags (kBlockExtentHole: reads as zeros), in order, covering a
// prefix of the range that holds at least its first byte (one extent with kBlockStatusOne), at
// most kBlockMaxExtents of them.
//
// A connection begins with Open (then serves I/O on that export until it closes) or List (one
// answer: a line "NAME\tDESCRIPTION" per export). Lengths above their bound or a wrong magic make a
// frame malformed: the connection is closed. Little-endian throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wire {

inline constexpr uint32_t kBlockRequestMagic = 0x42525644;  // "DVRB"
inline constexpr uint32_t kBlockReplyMagic = 0x62525644;    // "DVRb"
inline constexpr size_t kBlockHeaderBytes = 24;
inline constexpr uint32_t kBlockMaxNameBytes = 4096;
// The largest read or write: nbdkit's own bound on a request.
inline constexpr uint32_t kBlockMaxDataBytes = 64u << 20;
inline constexpr uint32_t kBlockMaxListBytes = 1u << 20;

enum class BlockOp : uint32_t { Open = 1, List = 2, Read = 3, Write = 4, Flush = 5, Trim = 6, Status = 7 };

inline constexpr uint32_t kBlockFua = 1;        // request flag of Write: flush before replying
inline constexpr uint32_t kBlockStatusOne = 1;  // request flag of Status: one extent is enough
inline constexpr uint32_t kBlockReadOnly = 1;   // reply flag of Open
inline constexpr uint32_t kBlockExtentHole = 1;  // extent flag: a hole, reads as zeros
inline constexpr uint32_t kBlockExtentBytes = 8;
inline constexpr uint32_t kBlockMaxExtents = 1u << 16;

struct BlockRequest {
    BlockOp Op = BlockOp::Read;
    uint64_t Offset = 0;
    uint32_t Length = 0;
    uint32_t Flags = 0;
};

struct BlockReply {
    uint32_t Error = 0;
    uint64_t Value = 0;
    uint32_t Length = 0;
    uint32_t Flags = 0;
};

struct BlockExtent {
    uint32_t Length = 0;
    uint32_t Flags = 0;
};

// Whether a request of this kind carries Length bytes of payload.
inline bool BlockRequestHasPayload(BlockOp op) { return op == BlockOp::Open || op == BlockOp::Write; }

void EncodeBlockRequest(const BlockRequest& request, uint8_t out[kBlockHeaderBytes]);
// False for a malformed header: wrong magic, unknown op, a length above its bound.
bool DecodeBlockRequest(const uint8_t in[kBlockHeaderBytes], BlockRequest* request);
void EncodeBlockReply(const BlockReply& reply, uint8_t out[kBlockHeaderBytes]);
// False for a wrong magic or a payload longer than maxLength.
bool DecodeBlockReply(const uint8_t in[kBlockHeaderBytes], uint32_t maxLength, BlockReply* reply);

// The payload of a Status reply.
std::vector<uint8_t> EncodeBlockExtents(const std::vector<BlockExtent>& extents);
// False for a malformed answer to a Status request of `requested` bytes: not whole extents, none,
// an empty one, unknown flags, more than kBlockMaxExtents or longer than the range.
bool DecodeBlockExtents(const uint8_t* in, uint32_t bytes, uint32_t requested, std::vector<BlockExtent>* extents);

// One request and its reply on a connected socket: sends the header and Payload (Request.Length
// bytes, for Open and Write), then receives the reply header and up to Capacity bytes of its
// payload into Answer. False when the connection fails or the reply is malformed.
bool ExchangeBlockRequest(int fd, const BlockRequest& request, const void* payload, BlockReply* reply, void* answer,
                          uint32_t capacity);

}  // namespace wire
