// The receiving side of a packet flow: fragments put back in order, records cut from the stream
// in place or through the reassembly buffer, and bad record heads.
#include "tunnel/packetflowreceiver.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "recording_flow.h"
#include "tunnel/flowgroup.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Below the 200 buffers of the cache, so the window limit can be tested while buffers are still
// free.
constexpr uint32_t kQueueLength = 100;

// One stream record: length and tag little-endian, then `length` bytes counting from `first`.
Bytes record(size_t length, uint16_t tag = 0, uint8_t first = 0) {
    // Low byte first: a length of 1519, 0x05ef, starts with ef 05.
    Bytes b{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8)};
    for (size_t i = 0; i < length; ++i)
        b.push_back(static_cast<uint8_t>(first + i));
    return b;
}

// Drops the 4-byte head, leaving what the flow should deliver for the record.
Bytes payload_of(const Bytes& r) {
    return Bytes(r.begin() + 4, r.end());
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the bytes from `from` up to but not including `to`, so neighbouring slices share their cut
// point.
Bytes slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

struct Receiver : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(cache.resize(200)); }

    // True means the fragment may be acknowledged, not that a record was delivered: it may be
    // waiting, or a duplicate.
    bool receive(uint32_t n, const Bytes& fragment) {
        return flow->receiver().receive(n, fragment.data(), fragment.size());
    }
    const FragmentBacklog& backlog() { return flow->receiver().backlog(); }

    PacketCache cache;
    FlowGroup group;
    ErrorRecordingTunnel tunnel;
    // Declared last because it is built from the three members above, and so it is destroyed
    // before them. It exists before SetUp gives the cache its buffers.
    std::unique_ptr<RecordingFlow> flow =
        std::make_unique<RecordingFlow>(group, tunnel, cache, 1400, kQueueLength);
};

TEST_F(Receiver, FragmentsArrivingOutOfOrderAreDeliveredInOrderAndInPlace) {
    // The payloads start at 0, 50 and 100, so a mix-up shows. Record c with its head fills a
    // fragment of 1400 bytes exactly.
    const Bytes a = record(10, 1, 0), b = record(20, 2, 50), c = record(1396, 3, 100);
    ASSERT_TRUE(receive(0, a));
    EXPECT_EQ(flow->packets.size(), 1u);
    ASSERT_TRUE(receive(2, c));
    EXPECT_EQ(flow->packets.size(), 1u);
    EXPECT_EQ(backlog().base(), 1u);
    // The backlog spans numbers 1 and 2: the missing fragment counts as well as the waiting one.
    EXPECT_EQ(backlog().size(), 2u);
    ASSERT_TRUE(receive(1, b));
    EXPECT_EQ(flow->packets, (std::vector<Bytes>{payload_of(a), payload_of(b), payload_of(c)}));
    EXPECT_EQ(flow->tags, (std::vector<uint16_t>{1, 2, 3}));
    // Each record lies inside one fragment, so none has to pass through the reassembly buffer.
    EXPECT_EQ(flow->readInPlace, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(backlog().base(), 3u);
    EXPECT_EQ(backlog().size(), 0u);
    EXPECT_EQ(cache.inUse(), 0u);
}

TEST_F(Receiver, AcceptsWhatMayBeAcknowledgedAndRefusesWhatMustBeResent) {
    const Bytes r = record(10);
    ASSERT_TRUE(receive(0, r));
    ASSERT_TRUE(receive(3, r));  // waits behind 1 and 2
    std::vector<FragmentBuffer*> held;
    struct Case {
        const char* what;
        uint32_t number;
        size_t length;
        bool accepted;
    };
    // Duplicates are accepted, since a refusal would make the sender repeat what is already here.
    // The base is 1, so with a limit of 100 the number 101 is the first one outside. The lookahead
    // counts from 4, the number after the highest one received.
    const Case cases[] = {
        {"delivered before", 0, r.size(), true},
        {"a waiting duplicate", 3, r.size(), true},
        {"longer than a fragment", 1, kMaxFragmentPayloadBytes + 1, false},
        {"past the limit", kQueueLength + 1, r.size(), false},
        {"past the lookahead", 4 + RecordingFlow::kLookahead, r.size(), false},
    };
    // Starts with the valid record and is one byte longer than a fragment may be, so one buffer
    // serves all cases and only number and length differ.
    Bytes bytes(kMaxFragmentPayloadBytes + 1, 0);
    std::copy(r.begin(), r.end(), bytes.begin());
    for (const Case& c : cases)
        EXPECT_EQ(flow->receiver().receive(c.number, bytes.data(), c.length), c.accepted) << c.what;
    // Fragment 5 has to wait behind 1, which takes a buffer. With none left it must be refused so
    // that it is sent again.
    while (cache.available() > 0)
        held.push_back(cache.take());
    EXPECT_FALSE(receive(5, r));  // the cache is empty
    for (FragmentBuffer* b : held)
        cache.giveBack(b);
    EXPECT_EQ(flow->packets.size(), 1u);
    // Refused fragments are no stream error, so no restart is asked for.
    EXPECT_TRUE(tunnel.errors.empty());
}

TEST_F(Receiver, RecordsCutByFragmentBoundariesComeOutWhole) {
    const Bytes big = record(1504, 7, 3);  // 1508 stream bytes
    ASSERT_TRUE(receive(0, slice(big, 0, 1400)));
    // Only 1396 of the 1504 payload bytes are here, and a record is not delivered in parts.
    EXPECT_TRUE(flow->packets.empty());
    ASSERT_TRUE(receive(1, slice(big, 1400, big.size())));
    ASSERT_EQ(flow->packets.size(), 1u);
    EXPECT_EQ(flow->packets[0], payload_of(big));
    EXPECT_FALSE(flow->readInPlace[0]);

    // The end of one record and the start of the next share a fragment.
    const Bytes first = record(100, 1), second = record(200, 2, 9);
    const Bytes stream = join({first, second});
    // The first record takes 104 bytes, so this fragment holds it whole, readable in place, plus
    // 46 bytes of the second. The other 158 follow in the next fragment.
    ASSERT_TRUE(receive(2, slice(stream, 0, 150)));
    ASSERT_EQ(flow->packets.size(), 2u);
    EXPECT_EQ(flow->packets[1], payload_of(first));
    EXPECT_TRUE(flow->readInPlace[1]);
    ASSERT_TRUE(receive(3, slice(stream, 150, stream.size())));
    ASSERT_EQ(flow->packets.size(), 3u);
    EXPECT_EQ(flow->packets[2], payload_of(second));
    EXPECT_EQ(flow->tags, (std::vector<uint16_t>{7, 1, 2}));
    EXPECT_TRUE(tunnel.errors.empty());
}

// A bad head stops the stream wherever it lies; nothing behind it is read, nothing more is
// delivered, and the tunnel is asked to restart.
TEST_F(Receiver, BadRecordHeadStopsTheStream) {
    const Bytes good = record(10, 1);
    const Bytes tooLong = {0xef, 0x05, 0, 0};  // 1519
    struct Case {
        const char* what;
        std::vector<Bytes> fragments;
        const char* message;
    };
    // The bad head comes whole, split over two fragments, and one byte at a time. In the last case
    // the 14-byte good record is cut at 5, so its remaining 9 bytes share a fragment with the bad
    // head; ff ff must read as 65535, not as a negative length.
    const Case cases[] = {
        {"length 0 alone", {{0, 0, 7, 0}}, "Stream desync, invalid packet size 0"},
        {"length 0 behind a record",
         {join({good, {0, 0, 0, 0, 1, 2}})},
         "Stream desync, invalid packet size 0"},
        {"length 1519",
         {join({tooLong, Bytes(1396, 0)})},
         "Stream desync, invalid packet size 1519"},
        {"head split behind a record",
         {join({good, {0xef, 0x05}}), {0, 0, 1, 2, 3}},
         "Stream desync, invalid packet size 1519"},
        {"head in one-byte fragments",
         {{0xef}, {0x05}, {0}, {0}},
         "Stream desync, invalid packet size 1519"},
        {"bad head in the buffer after a split record",
         {slice(good, 0, 5), join({slice(good, 5, good.size()), {0xff, 0xff, 0, 0}})},
         "Stream desync, invalid packet size 65535"},
    };
    for (const Case& c : cases) {
        // A stopped stream stays stopped, so each case gets its own flow and its own error list.
        ErrorRecordingTunnel t;
        RecordingFlow f(group, t, cache);
        uint32_t n = 0;
        // Even the fragment with the bad head is accepted: it arrived properly, and the fault is
        // reported through the tunnel instead.
        for (const Bytes& fragment : c.fragments)
            EXPECT_TRUE(f.receiver().receive(n++, fragment.data(), fragment.size())) << c.what;
        ASSERT_EQ(t.errors.size(), 1u) << c.what;
        EXPECT_EQ(t.errors[0].message, c.message) << c.what;
        EXPECT_EQ(t.errors[0].type, 0) << c.what;
        EXPECT_TRUE(t.errors[0].restart) << c.what;
        const size_t before = f.packets.size();
        // One case starts with a bad head and others put a good record before it, so zero or one
        // packet is out by now.
        EXPECT_LE(before, 1u) << c.what;
        // A good record after the stop is still accepted, but adds neither a packet nor a second
        // error.
        EXPECT_TRUE(f.receiver().receive(n, good.data(), good.size())) << c.what;
        EXPECT_EQ(f.packets.size(), before) << c.what;
        EXPECT_EQ(t.errors.size(), 1u) << c.what;
    }
}

// Delivery stops at a refused record; the fragments handed on before it are not handed on again,
// and the refused record comes out once, in its place, with the next fragment.
TEST_F(Receiver, RecordRefusedByTheFlowComesOutOnceWithTheNextFragment) {
    const Bytes a = record(10, 0, 1), b = record(10, 0, 2), c = record(10, 0, 3),
                d = record(10, 0, 4);
    // Fragments 1 and 2 wait for 0, so receiving 0 tries to deliver all three in one go.
    ASSERT_TRUE(receive(1, b));
    ASSERT_TRUE(receive(2, c));
    // The flow turns down the record at index 1, which is b, the first time it is offered.
    flow->refuseAt = 1;
    // Still true: fragment 0 itself was delivered, and the refusal of b concerns only what stands
    // behind it.
    ASSERT_TRUE(receive(0, a));
    EXPECT_EQ(flow->packets, std::vector<Bytes>{payload_of(a)});
    EXPECT_EQ(backlog().base(), 1u);  // 0 is done with; 1 waits at the front
    // The arrival of 3 starts delivery again from the front, so b, c and d come out in that order.
    ASSERT_TRUE(receive(3, d));
    EXPECT_EQ(flow->packets,
              (std::vector<Bytes>{payload_of(a), payload_of(b), payload_of(c), payload_of(d)}));
    EXPECT_EQ(backlog().size(), 0u);
    EXPECT_TRUE(tunnel.errors.empty());
}

}  // namespace
