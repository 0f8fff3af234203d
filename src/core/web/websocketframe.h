// The WebSocket frame header of RFC 6455 section 5.2 and the handshake's accept value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum WebSocketOpcode : uint8_t {
    kWsContinuation = 0,
    kWsText = 1,
    kWsBinary = 2,
    kWsClose = 8,
    kWsPing = 9,
    kWsPong = 10,
};

struct WebSocketFrameHeader {
    bool fin = false;
    bool rsv1 = false, rsv2 = false, rsv3 = false;  // decoded, never checked
    uint8_t opcode = 0;
    bool masked = false;
    uint64_t payloadLength = 0;
    uint8_t mask[4] = {};
};

// The longest header a server frame needs: two bytes and a 64-bit length.
constexpr size_t kWebSocketServerHeaderBytes = 10;

// Decodes the header at the start of [data, data + length); 0 while it is incomplete, else the
// header's length in bytes (2 to 14).
size_t decode_websocket_header(const uint8_t* data, size_t length, WebSocketFrameHeader& out);

// A final, unmasked frame header in the shortest length form; returns its length (2, 4 or 10).
size_t encode_websocket_header(uint8_t opcode, uint64_t payloadLength,
                               uint8_t out[kWebSocketServerHeaderBytes]);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64 of SHA-1 of key + GUID (28 characters).
std::string websocket_accept_key(const std::string& key);
