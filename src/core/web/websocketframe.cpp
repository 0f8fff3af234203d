/*
 * Translates between the bytes of a WebSocket frame header and its fields, and derives the
 * handshake's accept value. Decoding works on whatever bytes have arrived and can be retried from
 * the same start with more. Longer lengths pass through the two big-endian helpers, which shift
 * whole values and so do not depend on the host's byte order.
 */
#include "web/websocketframe.h"

#include "base/sha1.h"
#include "web/base64.h"

namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kOpcodeBits = 0x0f;
constexpr uint8_t kShortLengthBits = 0x7f;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;
constexpr uint64_t kMaxShortLength = 125;
constexpr uint64_t kMaxLength16 = 65535;
constexpr size_t kMaskBytes = 4;

uint64_t read_big_endian(const uint8_t* at, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

// Fills from the last byte backwards, lowest eight bits first: 300 in two bytes becomes 0x01 0x2c.
void write_big_endian(uint8_t* at, size_t bytes, uint64_t value) {
    for (size_t i = bytes; i-- > 0; value >>= 8)
        at[i] = static_cast<uint8_t>(value);
}

}  // namespace

size_t decode_websocket_header(const uint8_t* data, size_t length, WebSocketFrameHeader& out) {
    if (length < 2)
        return 0;
    out.fin = data[0] & kFinBit;
    out.rsv1 = data[0] & 0x40;
    out.rsv2 = data[0] & 0x20;
    out.rsv3 = data[0] & 0x10;
    out.opcode = data[0] & kOpcodeBits;
    out.masked = data[1] & kMaskBit;
    const uint8_t shortLength = data[1] & kShortLengthBits;
    // The 7-bit length picks the form: up to 125 it is the length itself, 126 announces two more
    // bytes and 127 eight more.
    size_t headerLength = 2;
    if (shortLength == kLength16) {
        headerLength = 4;
    } else if (shortLength == kLength64) {
        headerLength = 10;
    }
    // The flags in out are already overwritten when 0 is returned here, so out is meaningful only
    // after a nonzero result.
    if (length < headerLength)
        return 0;
    out.payloadLength =
        headerLength == 2 ? shortLength : read_big_endian(data + 2, headerLength - 2);
    if (out.masked) {
        if (length < headerLength + kMaskBytes)
            return 0;
        for (size_t i = 0; i < kMaskBytes; ++i)
            out.mask[i] = data[headerLength + i];
        headerLength += kMaskBytes;
    }
    return headerLength;
}

size_t encode_websocket_header(uint8_t opcode, uint64_t payloadLength,
                               uint8_t out[kWebSocketServerHeaderBytes]) {
    out[0] = kFinBit | (opcode & kOpcodeBits);
    if (payloadLength <= kMaxShortLength) {
        out[1] = static_cast<uint8_t>(payloadLength);
        return 2;
    }
    if (payloadLength <= kMaxLength16) {
        out[1] = kLength16;
        write_big_endian(out + 2, 2, payloadLength);
        return 4;
    }
    out[1] = kLength64;
    write_big_endian(out + 2, 8, payloadLength);
    return 10;
}

std::string websocket_accept_key(const std::string& key) {
    const std::string text = key + kAcceptGuid;
    // The raw digest bytes are encoded, not their hex text; 20 bytes give the 28 characters.
    const Sha1Digest digest = sha1(text.data(), text.size());
    return base64_encode(digest.data(), digest.size());
}
