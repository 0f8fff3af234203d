/*
 * Builds TCP segments by splitting a made-up burst, feeds them one at a time through a
 * CoalescedBurst, and checks what would be written to the device. coalesce() plays the writer: it
 * parses each packet, adds it to the open burst, and takes that burst out when a packet does not
 * parse or does not continue it. The tests then look at the number of writes and the header
 * fields, and split the writes again to compare segments byte for byte.
 */
#include "tunnel/coalescedburst.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "offload_packets.h"

namespace {

using namespace offload_test;

struct Written {
    VnetHeader header;
    Bytes packet;
};

// What the device writes for these packets in this order: bursts where they continue each
// other, the others alone.
std::vector<Written> coalesce(const std::vector<Bytes>& packets) {
    CoalescedBurst burst;
    std::vector<Written> out;
    // Copies the bytes out at once, so the result does not depend on the returned pointer once the
    // burst takes further segments.
    auto take = [&] {
        uint8_t header[VnetHeader::kBytes];
        size_t length = 0;
        const uint8_t* p = burst.take(header, &length);
        out.push_back({VnetHeader::parse(header), Bytes(p, p + length)});
    };
    for (const Bytes& packet : packets) {
        CoalescedBurst::Segment segment;
        if (!CoalescedBurst::parse(packet.data(), packet.size(), segment)) {
            // The open burst goes out before the packet that did not parse, so that packet cannot
            // overtake segments that arrived earlier.
            if (!burst.empty())
                take();
            out.push_back({VnetHeader{}, packet});
        } else if (!burst.add(packet.data(), segment)) {
            // The refused segment is not lost: the gathered burst is written, then the same
            // segment starts the next one.
            take();
            EXPECT_TRUE(burst.add(packet.data(), segment)) << "an empty burst takes any segment";
        }
    }
    // No later packet will push out the last burst, so it is taken here.
    if (!burst.empty())
        take();
    return out;
}

// The segments carry consecutive sequence numbers and valid checksums: 3000 payload bytes at 1000
// a segment give three.
std::vector<Bytes> segments_of(const Burst& b) {
    return split(burst_header(b), burst_packet(b));
}

// IPv4 header and TCP checksums made right again after a change.
void refresh_checksums(Bytes& packet) {
    uint8_t* ip = &packet[kPrefix];
    // The field is zeroed first because the sum runs over the header that contains it. The fixed
    // 20 means this works only for IPv4 headers without options.
    store_be16(ip + 10, 0);
    store_be16(ip + 10, internet_checksum(ip, 20));
    store_be16(ip + 20 + 16, 0);
    store_be16(ip + 20 + 16, transport_check(packet, false, false));
}

class BurstRoundTrip : public ::testing::TestWithParam<Burst> {};

// The kernel splits a burst it forwards as the device splits what it reads: that split gives
// back exactly the segments that went in.
TEST_P(BurstRoundTrip, SegmentsComeBackAsTheyWent) {
    const Burst b = GetParam();
    const std::vector<Bytes> segments = segments_of(b);
    // A lone segment would be written without a split request, and the header checks below would
    // not apply.
    ASSERT_GT(segments.size(), 1u);
    const std::vector<Written> written = coalesce(segments);
    ASSERT_EQ(written.size(), 1u);
    const VnetHeader& h = written[0].header;
    EXPECT_EQ(h.flags, VnetHeader::kNeedsChecksum);
    EXPECT_EQ(h.gsoType, b.ipv6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4);
    EXPECT_EQ(h.segmentBytes, b.segmentBytes);
    EXPECT_EQ(h.headersBytes, ip_header_bytes(b.ipv6) + transport_header_bytes(false));
    EXPECT_EQ(split(h, written[0].packet), segments);
}

// 20000 bytes at 1448 give 13 full segments and a last one of 1176; 1448 * 3 leaves no short tail;
// 1001 at 1000 leaves a tail of one byte.
INSTANTIATE_TEST_SUITE_P(Bursts, BurstRoundTrip,
                         ::testing::Values(Burst{false, false, 1448, 20000, 0x10},
                                           Burst{false, false, 1448, 1448 * 3, 0x18},  // PSH
                                           Burst{true, false, 1428, 9000, 0x18},
                                           Burst{false, false, 1000, 1001, 0x10}));

TEST(CoalescedBurst, OneSegmentIsWrittenUnchanged) {
    const std::vector<Bytes> one = segments_of({false, false, 1448, 1448, 0x18});
    const std::vector<Written> written = coalesce(one);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].header.gsoType, VnetHeader::kGsoNone);
    EXPECT_EQ(written[0].header.flags, 0);
    EXPECT_EQ(written[0].packet, one[0]);
}

// A burst is at most an IPv4 packet's 64 KiB; the rest starts the next one.
TEST(CoalescedBurst, ALongRunBecomesBurstsOfAtMost64KiB) {
    // 1400 * 60 is 84000 payload bytes, more than one 64 KiB packet holds and less than two, hence
    // exactly two writes.
    const std::vector<Bytes> segments = segments_of({false, false, 1400, 1400 * 60, 0x10});
    const std::vector<Written> written = coalesce(segments);
    ASSERT_EQ(written.size(), 2u);
    // The limit counts the IP packet alone, so the prefix in front of it is taken off.
    EXPECT_LE(written[0].packet.size() - kPrefix, CoalescedBurst::kLargestPacketBytes);
    std::vector<Bytes> back = split(written[0].header, written[0].packet);
    const std::vector<Bytes> rest = split(written[1].header, written[1].packet);
    back.insert(back.end(), rest.begin(), rest.end());
    EXPECT_EQ(back, segments);
}

// Only what the receiver would have taken segment by segment, unchanged, joins a burst.
TEST(CoalescedBurst, SegmentsThatDoNotContinueTheBurstAreWrittenApart) {
    struct Case {
        const char* what;
        std::function<void(std::vector<Bytes>&)> change;
        size_t writes;
    };
    constexpr size_t kTcpAt = kPrefix + 20;
    auto tcp = [](Bytes& p) { return &p[kTcpAt]; };
    // With 3 writes, the changed middle segment joins neither neighbour. With 2, the change only
    // ends a burst: PSH on the first segment closes it, so the second and third join each other; a
    // shortened second still joins the first, but nothing may follow it.
    const Case cases[] = {
        {"another port", [&](auto& s) { tcp(s[1])[1] ^= 1; }, 3},
        {"a sequence gap", [&](auto& s) { tcp(s[1])[7] ^= 1; }, 3},
        {"another acknowledgement", [&](auto& s) { tcp(s[1])[11] ^= 1; }, 3},
        {"another window", [&](auto& s) { tcp(s[1])[15] ^= 1; }, 3},
        {"other options", [&](auto& s) { tcp(s[1])[30] ^= 1; }, 3},
        {"FIN", [&](auto& s) { tcp(s[1])[13] |= 0x01; }, 3},
        {"SYN", [&](auto& s) { tcp(s[1])[13] |= 0x02; }, 3},
        {"RST", [&](auto& s) { tcp(s[1])[13] |= 0x04; }, 3},
        {"URG", [&](auto& s) { tcp(s[1])[13] |= 0x20; }, 3},
        {"CWR", [&](auto& s) { tcp(s[1])[13] |= 0x80; }, 3},
        {"another TTL", [](auto& s) { s[1][kPrefix + 8] ^= 1; }, 3},
        {"another ECN mark", [](auto& s) { s[1][kPrefix + 1] |= 3; }, 3},
        {"a fragment", [](auto& s) { s[1][kPrefix + 6] |= 0x20; }, 3},
        {"PSH before", [&](auto& s) { tcp(s[0])[13] |= 0x08; }, 2},
        {"a shorter one before", [](auto& s) { s[1].resize(s[1].size() - 1); }, 2},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> s = segments_of({false, false, 1000, 3000, 0x10});
        c.change(s);
        // With fresh checksums a segment is refused for its changed field and not for a failed
        // sum. The shortened segment waits, because its length field must be set first.
        for (Bytes& packet : s) {
            if (c.what != std::string("a shorter one before"))
                refresh_checksums(packet);
        }
        if (c.what == std::string("a shorter one before")) {
            // A shorter second segment: its lengths and checksum, and the third follows it.
            store_be16(&s[1][kPrefix + 2], uint16_t(s[1].size() - kPrefix));
            refresh_checksums(s[1]);
            // 999 is the payload left after one of the 1000 bytes was cut, so the third segment
            // follows without a gap and only the short length can keep it apart.
            const uint32_t next = load_be32(&s[1][kTcpAt + 4]) + 999;
            for (int i = 0; i < 4; ++i)
                s[2][kTcpAt + 4 + i] = uint8_t(next >> (24 - 8 * i));
            refresh_checksums(s[2]);
        }
        EXPECT_EQ(coalesce(s).size(), c.writes) << c.what;
    }
}

// A segment the kernel would drop is never hidden in a burst: it goes alone, to be dropped.
TEST(CoalescedBurst, ABadChecksumOrNoPayloadStartsNoBurst) {
    std::vector<Bytes> s = segments_of({false, false, 1000, 3000, 0x10});
    // Flips a payload bit and leaves the checksum stale. The first segment is then written, the
    // bad one goes alone, and the third starts anew: three writes.
    s[1][s[1].size() - 1] ^= 1;
    std::vector<Written> written = coalesce(s);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1].packet, s[1]);
    EXPECT_EQ(written[1].header.gsoType, VnetHeader::kGsoNone);

    // Cut down to its headers, with length and checksums corrected, so the missing payload is the
    // one reason left for parse() to refuse it.
    Bytes ack = segments_of({false, false, 1000, 1000, 0x10})[0];
    ack.resize(kPrefix + 20 + 20 + kTcpOptionsBytes);
    store_be16(&ack[kPrefix + 2], uint16_t(ack.size() - kPrefix));
    refresh_checksums(ack);
    CoalescedBurst::Segment segment;
    EXPECT_FALSE(CoalescedBurst::parse(ack.data(), ack.size(), segment));
    const Bytes udp = split(burst_header({false, true, 100, 100, 0}),
                            burst_packet({false, true, 100, 100, 0}))[0];
    EXPECT_FALSE(CoalescedBurst::parse(udp.data(), udp.size(), segment));
}

}  // namespace
