// Encoding and bounds of the block socket's frames.
#include "wire/block_frame.h"

#include "wire/control_frame.h"
#include "wire/unix_socket.h"

namespace wire {

namespace {

// The largest Length a request of this kind may carry.
uint32_t LengthBound(BlockOp op) {
    switch (op) {
        case BlockOp::Open:
            return kBlockMaxNameBytes;
        case BlockOp::Read:
        case BlockOp::Write:
            return kBlockMaxDataBytes;
        case BlockOp::Trim:
        case BlockOp::Status:
            return UINT32_MAX;
        case BlockOp::List:
        case BlockOp::Flush:
            return 0;
    }
    return 0;
}

}  // namespace

void EncodeBlockRequest(const BlockRequest& request, uint8_t out[kBlockHeaderBytes]) {
    PutLe32(out, kBlockRequestMagic);
    PutLe32(out + 4, (uint32_t)request.Op);
    PutLe64(out + 8, request.Offset);
    PutLe32(out + 16, request.Length);
    PutLe32(out + 20, request.Flags);
}

bool DecodeBlockRequest(const uint8_t in[kBlockHeaderBytes], BlockRequest* request) {
    const uint32_t op = GetLe32(in + 4);
    if (GetLe32(in) != kBlockRequestMagic || op < (uint32_t)BlockOp::Open || op > (uint32_t)BlockOp::Status) return false;
    request->Op = (BlockOp)op;
    request->Offset = GetLe64(in + 8);
    request->Length = GetLe32(in + 16);
    request->Flags = GetLe32(in + 20);
    return request->Length <= LengthBound(request->Op);
}

void EncodeBlockReply(const BlockReply& reply, uint8_t out[kBlockHeaderBytes]) {
    PutLe32(out, kBlockReplyMagic);
    PutLe32(out + 4, reply.Error);
    PutLe64(out + 8, reply.Value);
    PutLe32(out + 16, reply.Length);
    PutLe32(out + 20, reply.Flags);
}

bool DecodeBlockReply(const uint8_t in[kBlockHeaderBytes], uint32_t maxLength, BlockReply* reply) {
    if (GetLe32(in) != kBlockReplyMagic) return false;
    reply->Error = GetLe32(in + 4);
    reply->Value = GetLe64(in + 8);
    reply->Length = GetLe32(in + 16);
    reply->Flags = GetLe32(in + 20);
    return reply->Length <= maxLength;
}

std::vector<uint8_t> EncodeBlockExtents(const std::vector<BlockExtent>& extents) {
    std::vector<uint8_t> out(extents.size() * kBlockExtentBytes);
    for (size_t i = 0; i < extents.size(); ++i) {
        PutLe32(out.data() + i * kBlockExtentBytes, extents[i].Length);
        PutLe32(out.data() + i * kBlockExtentBytes + 4, extents[i].Flags);
    }
    return out;
}

bool DecodeBlockExtents(const uint8_t* in, uint32_t bytes, uint32_t requested, std::vector<BlockExtent>* extents) {
    if (bytes == 0 || bytes % kBlockExtentBytes != 0 || bytes / kBlockExtentBytes > kBlockMaxExtents) return false;
    extents->clear();
    uint64_t covered = 0;
    for (uint32_t at = 0; at < bytes; at += kBlockExtentBytes) {
        const BlockExtent extent{GetLe32(in + at), GetLe32(in + at + 4)};
        covered += extent.Length;
        if (extent.Length == 0 || (extent.Flags & ~kBlockExtentHole) != 0 || covered > requested) return false;
        extents->push_back(extent);
    }
    return true;
}

bool ExchangeBlockRequest(int fd, const BlockRequest& request, const void* payload, BlockReply* reply, void* answer,
                          uint32_t capacity) {
    uint8_t header[kBlockHeaderBytes];
    EncodeBlockRequest(request, header);
    const size_t payloadBytes = BlockRequestHasPayload(request.Op) ? request.Length : 0;
    if (!WriteAllGathered(fd, header, sizeof(header), payload, payloadBytes)) return false;
    return ReadExact(fd, header, sizeof(header)) && DecodeBlockReply(header, capacity, reply) &&
           ReadExact(fd, answer, reply->Length);
}

}  // namespace wire
