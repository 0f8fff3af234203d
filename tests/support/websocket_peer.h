// The browser's side of WebSocket framing, written apart from the server's code: client frames
// (masked unless asked otherwise) and a reader of the server's frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct PeerFrame {
    uint8_t opcode = 0;
    bool fin = true;
    std::string payload;
};

inline std::string client_frame(uint8_t opcode, const std::string& payload, bool fin = true,
                                bool masked = true) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const uint8_t maskBit = masked ? 0x80 : 0;
    const uint64_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(maskBit | n);
    } else if (n < 65536) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>(n >> shift);
    }
    const char key[4] = {'\x3c', '\x5a', '\x96', '\xe1'};
    if (masked)
        out.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i)
        out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return out;
}

// Takes one whole server frame from the front of `bytes`; none while it is incomplete.
inline std::optional<PeerFrame> take_server_frame(std::string& bytes) {
    if (bytes.size() < 2)
        return std::nullopt;
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    size_t at = 2;
    uint64_t length = byte(1) & 0x7f;
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (bytes.size() < at + extra)
        return std::nullopt;
    if (extra > 0) {
        length = 0;
        for (size_t i = 0; i < extra; ++i)
            length = length << 8 | byte(at + i);
        at += extra;
    }
    if (bytes.size() < at + length)
        return std::nullopt;
    PeerFrame frame{static_cast<uint8_t>(byte(0) & 0x0f), (byte(0) & 0x80) != 0,
                    bytes.substr(at, length)};
    bytes.erase(0, at + length);
    return frame;
}
