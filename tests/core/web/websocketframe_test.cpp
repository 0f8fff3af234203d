/*
 * Checks the pure functions beneath the WebSocket connection against fixed byte values: Base64,
 * the accept key of the handshake, and the frame header in both directions. Encoded headers are
 * fed back to the decoder, so the two must agree on each length form.
 */
#include "web/websocketframe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "web/base64.h"

namespace {

TEST(Base64Encode, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe", "//4="},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(base64_encode(in.data(), in.size()), out) << in;
}

TEST(WebSocketAcceptKey, Rfc6455Example) {
    EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A SHA-1 digest has 20 bytes whatever the key's length: six groups of three and two bytes
    // over, so 7 * 4 = 28 characters, the last one padding.
    const std::string keyless = websocket_accept_key("");
    EXPECT_EQ(keyless.size(), 28u);
    EXPECT_EQ(keyless.back(), '=');
}

TEST(WebSocketHeader, ServerFramesUseTheShortestLengthForm) {
    struct Case {
        uint64_t length;
        std::vector<uint8_t> header;
    };
    // The lengths sit on both sides of each switch: 125 is the last to fit the second byte, 126
    // there announces two length bytes and 127 eight, most significant byte first.
    const Case cases[] = {
        {0, {0x81, 0}},
        {125, {0x81, 125}},
        {126, {0x81, 126, 0, 126}},
        {65535, {0x81, 126, 0xff, 0xff}},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
        {0x0102030405060708, {0x81, 127, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        uint8_t out[kWebSocketServerHeaderBytes];
        const size_t length = encode_websocket_header(kWsText, c.length, out);
        ASSERT_EQ(std::vector<uint8_t>(out, out + length), c.header);
        // What the server writes, it reads back.
        WebSocketFrameHeader header;
        ASSERT_EQ(decode_websocket_header(out, length, header), length);
        EXPECT_EQ(header.payloadLength, c.length);
        EXPECT_TRUE(header.fin);
        EXPECT_EQ(header.opcode, kWsText);
        EXPECT_FALSE(header.masked);
    }
}

TEST(WebSocketHeader, DecodesBitsAndWaitsForTheWholeHeader) {
    // FIN clear, three reserved bits set, opcode 2; then masked with a 16-bit length of 0x0100 =
    // 256 and four mask bytes: 2 + 2 + 4 = 8.
    const uint8_t frame[] = {0x70 | 0x2, 0x80 | 126, 0x01, 0x00, 0xa1, 0xb2, 0xc3, 0xd4};
    // Each shorter prefix must give 0, which tells the caller to keep the bytes and try again with
    // more.
    for (size_t cut = 0; cut < sizeof frame; ++cut) {
        WebSocketFrameHeader header;
        EXPECT_EQ(decode_websocket_header(frame, cut, header), 0u) << cut;
    }
    WebSocketFrameHeader header;
    ASSERT_EQ(decode_websocket_header(frame, sizeof frame, header), 8u);
    EXPECT_FALSE(header.fin);
    EXPECT_TRUE(header.rsv1 && header.rsv2 && header.rsv3);
    EXPECT_EQ(header.opcode, kWsBinary);
    EXPECT_TRUE(header.masked);
    EXPECT_EQ(header.payloadLength, 256u);
    EXPECT_EQ(header.mask[0], 0xa1);
    EXPECT_EQ(header.mask[3], 0xd4);
}

}  // namespace
