// One table of known answers for everything whose bytes leave the unit or must match the far
// end: packet hashes, Poly1305 (every form built), ChaCha20 under the key blocks, flow records,
// control packets, proxy destinations and settings JSON. The same table runs in the native and
// in the armhf build, so a value that depends on the width of long, size_t or time_t, on
// alignment or on byte order shows up as a row that differs on one of them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "channel/bondingchannel.h"
#include "channel/channelcipherstate.h"
#include "channel/channelkeyblock.h"
#include "channel/datapacketheader.h"
#include "channel/packethash.h"
#include "channel/poly1305.h"
#include "channel/tunnelcontrolpacket.h"
#include "eventloop/epollthread.h"
#include "recording_flow.h"
#include "settings/configurationvalues.h"
#include "tunnel/flowgroup.h"
#include "tunnel/proxypacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t step = 131) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * step + 7);
    return b;
}

Bytes le64_bytes(uint64_t value) {
    Bytes b(8);
    store_le64(b.data(), value);
    return b;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The key block both ends derive for channel 3, with a counter beyond 32 bits.
ChannelKeyBlock key_block(PacketHashFunction hash) {
    ChannelKeyBlock block;
    block.derive(hash, 3, "session-text", "channel-session-text");
    block.setPacketCounter(0x0000000123456789);
    return block;
}

Bytes packet_hash(int mode) {
    const ChannelKeyBlock block = key_block(packet_hash_sha256);
    const Bytes data = pattern(1484);
    return le64_bytes(select_packet_hash(mode)(data.data(), data.size(), block.bytes,
                                               ChannelKeyBlock::kHashKeyLength));
}

Bytes poly1305_tag(Poly1305Auth auth) {
    const Bytes key = pattern(kPoly1305KeySize, 29);
    const Bytes message = pattern(1001);
    Bytes tag(kPoly1305TagSize);
    auth(tag.data(), message.data(), message.size(), key.data());
    return tag;
}

// A datagram sealed as the encrypted transport sends it: tag, clear sequence, ChaCha20 rest. With
// `second`, it is the second that one cipher state seals in turn, under the next counter: its
// context takes only the new vector, and the key stream starts over from it.
Bytes sealed_datagram(bool second) {
    EPollThread loop{"main", 5, false};
    BondingTunnel tunnel(&loop);
    tunnel.localSession = "local-session";
    BondingChannel channel(&tunnel, 3);
    channel.hashFunction = packet_hash_blake3;
    channel.localChannelSession = "local-channel-session";
    channel.sendKeyBlock = key_block(packet_hash_blake3);
    ChannelCipherState cipher(tunnel, channel);
    if (!cipher.setup())
        return {};
    if (second) {
        Bytes first = pattern(1484, 7);
        if (!cipher.seal(first.data(), first.size()))
            return {};
        cipher.sent(channel.sendKeyBlock.packetCounter());
        channel.sendKeyBlock.setPacketCounter(channel.sendKeyBlock.packetCounter() + 1);
    }
    Bytes datagram = pattern(90);
    if (!cipher.seal(datagram.data(), datagram.size()))
        return {};
    return datagram;
}

// Two packets as stream records cut into 64-byte fragments, and one data packet head.
Bytes flow_records() {
    PacketCache cache;
    FlowGroup group;
    ErrorRecordingTunnel tunnel;
    if (!cache.resize(16))
        return {};
    RecordingFlow flow(group, tunnel, cache, 64);
    const Bytes first = pattern(100);
    const Bytes second = pattern(30, 3);
    if (!flow.writePacket(first.data(), first.size(), 0x1234) ||
        !flow.writePacket(second.data(), second.size(), 0xfedc))
        return {};
    flow.flush();
    Bytes stream(DataPacketHeader::kSize);
    DataPacketHeader{0xa1b2, 7, 0xc3d4e5f6}.write(stream.data());
    while (std::optional<FragmentView> fragment = flow.nextFragment())
        stream.insert(stream.end(), fragment->data, fragment->data + fragment->length);
    return stream;
}

Bytes control_packets() {
    Bytes all;
    const auto request = make_values_request(0x1234, TunnelControlPacket::kTunnelIndex);
    all.insert(all.end(), request.begin(), request.end());
    const Bytes settings =
        make_text_packet(ControlPacketType::Settings, 0xfffe, 2, R"({"mtu":1400})");
    all.insert(all.end(), settings.begin(), settings.end());
    const Bytes report = make_error_report(7, "channel 1 down");
    all.insert(all.end(), report.begin(), report.end());
    uint8_t groupAck[TunnelControlPacket::kLengthHeadBytes];
    write_group_ack_head(groupAck, 0x8001, 300);
    all.insert(all.end(), groupAck, groupAck + sizeof groupAck);
    return all;
}

Bytes proxy_destination() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8443);
    inet_pton(AF_INET, "192.0.2.17", &address.sin_addr);
    Bytes bytes(kProxyDestinationBytes);
    store_proxy_destination(bytes.data(), address);
    return bytes;
}

// Every number type at its edges, set from JSON as a peer sends it and written back.
Bytes settings_json() {
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    float f = 0;
    double d = 0;
    bool b = false;
    std::string s;
    ConfigurationValues values;
    values.addEntry({&i32, ConfigurationValue::kInt32, "i32", "", kMaskAll});
    values.addUint32(&u32, "u32", "", kMaskAll);
    values.addEntry({&i64, ConfigurationValue::kInt64, "i64", "", kMaskAll});
    values.addEntry({&u64, ConfigurationValue::kUint64, "u64", "", kMaskAll});
    values.addEntry({&f, ConfigurationValue::kFloat, "f", "", kMaskAll});
    values.addEntry({&d, ConfigurationValue::kDouble, "d", "", kMaskAll});
    values.addBool(&b, "b", "", kMaskAll);
    values.addString(&s, "s", "", kMaskAll);
    const nlohmann::json input = nlohmann::json::parse(
        R"({"i32":-2147483648,"u32":"2147483647","i64":-9223372036854775807,)"
        R"("u64":18446744073709551615,"f":0.1,"d":1e300,"b":"true","s":"tab\tquote\""})");
    values.setValues(input, kAccessLocal);
    return text_bytes(values.toJson(kAccessLocal, false).dump());
}

struct KnownAnswer {
    const char* name;
    std::function<Bytes()> make;
    const char* expected;  // hex, or the text itself for JSON
    bool text = false;
};

constexpr const char* kPoly1305Tag = "0051e9a29b601ba62a3c631555f061a6";

const KnownAnswer kTable[] = {
    {"packet hash sha256", [] { return packet_hash(kHashSha256); }, "d5da909eafa12a33"},
    {"packet hash blake256", [] { return packet_hash(kHashBlake256); }, "f7e805c462b42a77"},
    {"packet hash blake3", [] { return packet_hash(kHashBlake3); }, "cdfbcbd56ce1a057"},
    {"packet hash none", [] { return packet_hash(kHashNone); }, "0000000000000000"},
    {"packet hash simple", [] { return packet_hash(kHashSimple); }, "8f65a786cc58d652"},
    {"packet hash poly1305", [] { return packet_hash(kHashPoly1305); }, "fbff241e42cec4e2"},
    {"key block sha256",
     [] {
         const ChannelKeyBlock block = key_block(packet_hash_sha256);
         return Bytes(block.bytes, block.bytes + ChannelKeyBlock::kSize);
     },
     "24c602c6d9e608108967452301000000551034fcdb532a31551034fcdb532a31"},
    {"poly1305 chosen form", [] { return poly1305_tag(poly1305_auth); }, kPoly1305Tag},
    {"chacha20 sealed datagram", [] { return sealed_datagram(false); },
     "c4d96fba047e53f3e21748bec1eef40537ba81bc88860c62eaeab2abf4771a628e1932eb4ec3fa719d58e79fa3bae"
     "bbc2c438f64aac579827a5a2161283da7b384a62bed956bbcb018daf503949b2007a179a68e5c40aaf892c4"},
    // The key stream checked against a ChaCha20 of its own key and vector, made apart.
    {"chacha20 second datagram sealed in turn", [] { return sealed_datagram(true); },
     "c4d96fba047e53f3e21748bec1eef40537ba452a33751bf4bc42f0b7faad426971dda8dbb6a3a0098a84d0462afc"
     "aa6baf4fd351622932983ac9860dcf52dd40c82ad8a7696a7828fd638e3185b81dc1c70c3636fbdbfd1a1bfe"},
    {"flow records", flow_records,
     "a1b20007c3d4e5f664003412078a0d901396199c1fa225a82bae31b437ba3dc043c649cc4fd255d85bde61e467ea6"
     "df073f679fc7f0285088b0e9114971a9d20a326a92caf32b538bb3ec144c74acd50d356d95cdf62e568eb6ef174f7"
     "7afd800386098c0f9215981b9e21a427aa2db01e00dcfe070a0d101316191c1f2225282b2e3134373a3d404346494"
     "c4f5255585b5e"},
    {"control packets", control_packets,
     "123405000000fffffffe0600000002000c007b226d7475223a313430307d0007090000000e006368616e6e656c203"
     "120646f776e8001080000002c01"},
    {"proxy destination", proxy_destination, "020020fbc00002110000000000000000"},
    {"settings json", settings_json,
     R"({"b":true,"d":1e+300,"f":0.10000000149011612,"i32":-2147483648,"i64":-9223372036854775807,"s":"tab\tquote\"","u32":2147483647,"u64":18446744073709551615})",
     true},
};

TEST(KnownAnswers, SameBytesOnEveryArchitecture) {
    for (const KnownAnswer& row : kTable) {
        const Bytes bytes = row.make();
        EXPECT_EQ(row.text ? std::string(bytes.begin(), bytes.end()) : hex(bytes), row.expected)
            << row.name;
    }
}

// Every form this CPU runs; the chosen one is a row of the table.
TEST(KnownAnswers, Poly1305EveryForm) {
    for (const Poly1305Form& form : poly1305_forms()) {
        if (!form.runs)
            continue;
        EXPECT_EQ(hex(poly1305_tag(form.auth)), kPoly1305Tag) << form.name;
    }
}

}  // namespace
