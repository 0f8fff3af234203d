// The control-packet reader behind a channel's control connection: bytes as the server sends
// them, in one read or cut anywhere, and what the tunnel and its channels make of them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/bondingchannel.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "control_bytes.h"
#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "tunnel/bondingtunnel.h"

namespace {

using namespace control_bytes;
using nlohmann::json;

constexpr int kLoopWaitMs = 5;
constexpr int kChannels = 2;
// Slots 0 to 9 are watched, so the packet numbers acknowledged in the cases must stay below 10 to
// be seen.
constexpr int kWatchedSlots = 10;
// Late enough for a first error report to be due, with room to add the report interval without
// wrapping.
constexpr uint64_t kReportTime = uint64_t(1) << 62;

// As the client's tunnel does, the shutdown notice disconnects every channel.
class ClientLikeTunnel : public BondingTunnel {
  public:
    using BondingTunnel::BondingTunnel;
    // After this the descriptors are -1, which is how a case sees the connection closed. The
    // counter shows whether a notice was handled more than once.
    void onRemoteShutdown() override {
        ++shutdowns;
        for (const auto& channel : channels)
            channel->controlConnection->closeIfOpen();
    }
    int shutdowns = 0;
};

// A tunnel with two connected channels whose control connections are one end of a socket pair
// each; the test holds the other ends. The event loop does not run: the test feeds bytes as the
// socket would.
struct Rig {
    Rig() {
        // One setting open to the server and one that is not, so that the cases can tell the
        // remote levels from the local one.
        tunnel.settings.addUint32(&value, "value", "A remote setting", kMaskAll);
        tunnel.settings.addUint32(&localOnly, "localOnly", "Not for the server", kMaskLocal);
        for (int i = 0; i < kChannels; ++i) {
            // The channel must be in the list before connect(), which looks it up by index.
            tunnel.channels.push_back(std::make_unique<BondingChannel>(&tunnel, i));
            connect(i);
            // Slots start in flight so that an acknowledgement leaves a visible change of state.
            for (int n = 0; n < kWatchedSlots; ++n)
                tunnel.channels[size_t(i)]->packetTable[size_t(n)].state =
                    SentPacketSlot::kInFlight;
        }
    }
    ~Rig() {
        // The test closes just its own ends; the other end of each pair was handed to the
        // channel's connection.
        for (int fd : peers)
            if (fd >= 0)
                close(fd);
    }

    BondingChannel& channel(int i) { return *tunnel.channels[size_t(i)]; }

    // Also used to reconnect: the old peer end is closed before the new one takes its place. The
    // fatal assertions need a function returning void, so they stand here and not in the
    // constructor.
    void connect(int i) {
        int pair[2];
        // Both ends are non-blocking, which lets sentOn() stop when the socket is empty instead of
        // hanging.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_TRUE(channel(i).controlConnection->assignSocket(pair[0]));
        if (peers[size_t(i)] >= 0)
            close(peers[size_t(i)]);
        peers[size_t(i)] = pair[1];
        channel(i).state = kChannelConnected;
    }

    // One read of the socket: the data callback, then what waits for its end.
    void read(const uint8_t* bytes, size_t length) {
        // Bytes always arrive on channel 0. A test that feeds another channel calls its connection
        // directly.
        BondingChannelControlConnection& connection = *channel(0).controlConnection;
        if (connection.descriptor() == -1)
            return;  // a closed socket reads nothing more
        connection.onData(reinterpret_cast<const char*>(bytes), int(length));
        tunnel.afterControlRead();
    }

    // Drains the socket, so a second call returns just what was written since the first. The loop
    // ends on the error for an empty socket as well as on a closed one.
    std::string sentOn(int i) {
        std::string wire;
        char buffer[65536];
        ssize_t got;
        while ((got = recv(peers[size_t(i)], buffer, sizeof buffer, 0)) > 0)
            wire.append(buffer, size_t(got));
        return wire;
    }

    EPollThread loop{"main", kLoopWaitMs, false};
    // The settings write through pointers to these two fields, so they are declared before the
    // tunnel and outlive it.
    uint32_t value = 7;
    uint32_t localOnly = 1;
    ClientLikeTunnel tunnel{&loop};
    // -1 marks an end not opened yet; a default of 0 would make connect() close standard input.
    std::array<int, kChannels> peers{-1, -1};
};

// Everything the reader can change, for comparing one read with the same bytes cut up.
struct Outcome {
    std::array<std::string, kChannels> sent;
    std::array<std::vector<uint32_t>, kChannels> slots;
    std::vector<uint16_t> queuedAcks;
    // Types and messages; a packet read again after a cut records its error again.
    std::vector<std::string> errors;
    // Read with takeRestart(), so it tells whether any error in the stream asked for a restart.
    bool restart = false;
    json settings, remote, remoteOfChannel1;
    int shutdowns = 0;
    uint16_t receiveSequence = 0;
    // Bytes of an unfinished or refused packet left in channel 0's buffer.
    int buffered = 0;
    bool open = false;

    // Compares each member, so a field added to this struct takes part in the comparison of cut
    // reads without further work.
    bool operator==(const Outcome&) const = default;
};

// Each call starts from a new rig, so outcomes do not affect one another. The cuts are offsets in
// ascending order within the stream: for 16 bytes, {5, 10} gives reads of 5, 5 and 6 bytes.
Outcome feed(const Bytes& stream, const std::vector<size_t>& cuts = {}) {
    Rig rig;
    size_t from = 0;
    for (size_t to : cuts) {
        rig.read(stream.data() + from, to - from);
        from = to;
    }
    rig.read(stream.data() + from, stream.size() - from);
    // The answers leave with the following ticks.
    for (int pass = 0; pass < 64 && rig.tunnel.pendingAnswers() > 0; ++pass)
        rig.tunnel.sendAnswers(true);

    Outcome outcome;
    for (int i = 0; i < kChannels; ++i) {
        outcome.sent[size_t(i)] = rig.sentOn(i);
        for (int n = 0; n < kWatchedSlots; ++n)
            outcome.slots[size_t(i)].push_back(rig.channel(i).packetTable[size_t(n)].state);
    }
    const BondingChannel& first = rig.channel(0);
    // Only the first pendingAckCount entries are in use; the rest of the array is left out so that
    // stale values cannot make two outcomes differ.
    outcome.queuedAcks.assign(first.pendingAcks.begin(),
                              first.pendingAcks.begin() + first.pendingAckCount);
    if (const auto report = rig.tunnel.errors.takeReport(kReportTime))
        for (const json& entry : json::parse(*report))
            outcome.errors.push_back(std::to_string(entry["type"].get<int>()) + " " +
                                     entry["message"].get<std::string>());
    outcome.restart = rig.tunnel.errors.takeRestart();
    // Read at the local level, so localOnly is visible here, and as plain values:
    // settings["value"] is a number, not an object with a description.
    outcome.settings = rig.tunnel.settings.toJson(kAccessLocal, false);
    outcome.remote = rig.tunnel.remoteSettings;
    outcome.remoteOfChannel1 = rig.channel(1).remoteSettings;
    outcome.shutdowns = rig.tunnel.shutdowns;
    outcome.receiveSequence = rig.tunnel.receiveSequence;
    outcome.buffered = first.controlBufferFill;
    outcome.open = first.controlConnection->descriptor() != -1;
    return outcome;
}

// The one Response each usable channel got.
SentPacket only_response(const Outcome& outcome) {
    // The checks do not stop the caller, because this function returns a value; the empty packet
    // returned at the end keeps a missing response from being indexed.
    const auto responses = read_responses(outcome.sent[0]);
    EXPECT_EQ(responses.size(), 1u);
    EXPECT_EQ(outcome.sent[1], outcome.sent[0]) << "every usable channel gets the same copy";
    return responses.empty() ? SentPacket{} : responses[0];
}

// The first list becomes kAcked, the second kAckedElsewhere, and the other slots stay in flight.
// slots_acked({1}, {4}) therefore also demands that the remaining eight did not change.
std::vector<uint32_t> slots_acked(std::initializer_list<int> withSample,
                                  std::initializer_list<int> withoutSample = {}) {
    std::vector<uint32_t> states(kWatchedSlots, SentPacketSlot::kInFlight);
    for (int n : withSample)
        states[size_t(n)] = SentPacketSlot::kAcked;
    for (int n : withoutSample)
        states[size_t(n)] = SentPacketSlot::kAckedElsewhere;
    return states;
}

const std::vector<uint32_t> kNoneAcked = slots_acked({});

// nested(2) is "[[]]": well-formed JSON, so a refusal can come from the depth alone.
std::string nested(int levels) {
    return std::string(size_t(levels), '[') + std::string(size_t(levels), ']');
}

// Works on a copy. The count must not exceed the packet's size, or resize() would append zeros
// instead of cutting.
Bytes first_bytes(Bytes bytes, size_t count) {
    bytes.resize(count);
    return bytes;
}

// The check sees the outcome of the stream read whole; the cut reads are then compared with that
// outcome.
struct ReaderCase {
    const char* name;
    Bytes stream;
    std::function<void(const Outcome&)> check;
};

// Index 0xffff addresses the tunnel, smaller ones a channel. The sequence cases at the end turn on
// the 16-bit difference: 0x8009 - 10 is 0x7fff and counts as ahead, while 0x800a - 10 is 0x8000
// and counts as behind, as does 9 after 10.
const ReaderCase kReaderCases[] = {
    {"five bytes are no packet yet", first_bytes(values_request(1, 0xffff), 5),
     [](const Outcome& o) {
         // A packet head takes six bytes, so five cannot even tell the type and stay in the
         // buffer.
         EXPECT_EQ(o.buffered, 5);
         EXPECT_TRUE(o.sent[0].empty());
     }},
    {"values request for the tunnel: its settings at the remote read level",
     values_request(1, 0xffff),
     [](const Outcome& o) {
         const SentPacket response = only_response(o);
         EXPECT_EQ(response.type, 7u);
         // The first packet this tunnel sends, so its own sequence starts at 0 whatever the
         // request carried.
         EXPECT_EQ(response.sequence, 0);
         EXPECT_EQ(response.index, 0xffff);
         const json settings = json::parse(response.text);
         EXPECT_EQ(settings["value"]["value"], 7);
         EXPECT_EQ(settings["value"]["description"], "A remote setting");
         EXPECT_FALSE(settings.contains("localOnly"));
         EXPECT_EQ(o.receiveSequence, 1);
         EXPECT_EQ(o.buffered, 0);
     }},
    {"values request for a channel", values_request(2, 1),
     [](const Outcome& o) {
         const SentPacket response = only_response(o);
         EXPECT_EQ(response.index, 1);
         const json settings = json::parse(response.text);
         // The same filter applies to a channel's settings: one name the server may read and one
         // it may not.
         EXPECT_TRUE(settings.contains("priority"));
         EXPECT_FALSE(settings.contains("interface"));
     }},
    {"values request for a channel that does not exist", values_request(2, 5),
     [](const Outcome& o) {
         const SentPacket response = only_response(o);
         // The unknown index is repeated in the answer, so the error can be matched to its
         // request.
         EXPECT_EQ(response.index, 5);
         EXPECT_EQ(response.text, R"({"result":"error"})");
     }},
    {"acknowledgement of three numbers", ack(3, {1, 2, 9}),
     [](const Outcome& o) {
         // A plain acknowledgement concerns the channel that carried it. The same numbers are in
         // flight on channel 1 and stay so.
         EXPECT_EQ(o.slots[0], slots_acked({1, 2, 9}));
         EXPECT_EQ(o.slots[1], kNoneAcked);
         EXPECT_EQ(o.buffered, 0);
     }},
    {"acknowledgement with a number missing", first_bytes(ack(3, {1, 2, 3}), 12),
     [](const Outcome& o) {
         // Numbers 1 and 2 have arrived but are not applied: the packet takes effect as a whole
         // once its last number is there.
         EXPECT_EQ(o.slots[0], kNoneAcked);
         EXPECT_EQ(o.buffered, 12);
     }},
    {"settings applied at the remote write level, answered at the read level",
     text_packet(6, 4, 0xffff, R"({"localOnly":5,"value":42})"),
     [](const Outcome& o) {
         // The two names are treated separately: value is written, while localOnly keeps 1 and
         // does not turn the answer into an error.
         EXPECT_EQ(o.settings["value"], 42);
         EXPECT_EQ(o.settings["localOnly"], 1);
         const json answer = json::parse(only_response(o).text);
         EXPECT_EQ(answer["value"]["value"], 42);
         EXPECT_FALSE(answer.contains("localOnly"));
     }},
    {"settings that cannot be applied", text_packet(6, 4, 0xffff, R"({"value":"many"})"),
     [](const Outcome& o) {
         // This text parses but has the wrong type for a number, so it is answered with an error;
         // text that does not parse, as in the next case, gets no answer.
         EXPECT_EQ(only_response(o).text, R"({"result":"error"})");
         EXPECT_EQ(o.settings["value"], 7);
     }},
    {"settings that are not JSON get no answer", text_packet(6, 4, 0xffff, R"({"value":)"),
     [](const Outcome& o) {
         EXPECT_TRUE(o.sent[0].empty());
         // The packet is consumed all the same, so it cannot block what follows it.
         EXPECT_EQ(o.buffered, 0);
     }},
    {"settings nested too deep get no answer",
     text_packet(6, 4, 0xffff, R"({"value":)" + nested(100) + "}"),
     [](const Outcome& o) {
         EXPECT_TRUE(o.sent[0].empty());
         EXPECT_EQ(o.settings["value"], 7);
     }},
    {"response for the tunnel", text_packet(7, 5, 0xffff, R"({"a":{"type":"uint32","value":1}})"),
     [](const Outcome& o) {
         EXPECT_EQ(o.remote, json::parse(R"({"a":{"type":"uint32","value":1}})"));
         // The tunnel keeps the response in full and shows it among its own settings reduced to
         // names and values.
         EXPECT_EQ(o.settings["remoteSettings"], json::parse(R"({"a":1})"));
         EXPECT_TRUE(o.sent[0].empty());
     }},
    {"response for a channel", text_packet(7, 5, 1, "[1]"),
     [](const Outcome& o) {
         // The index in the packet decides where the response is stored, not the connection it
         // came in on: it arrived on channel 0.
         EXPECT_EQ(o.remoteOfChannel1, json::array({1}));
         EXPECT_TRUE(o.remote.is_null());
     }},
    {"response that is not JSON", text_packet(7, 5, 0xffff, "{"),
     [](const Outcome& o) { EXPECT_EQ(o.remote, json::object()); }},
    {"group acknowledgement for both channels",
     group_ack(6, cat({group_entry(0, 1, 2), group_entry(1, 4, 0)})),
     [](const Outcome& o) {
         // An entry is a channel, a first number and how many more follow it, so (0, 1, 2) covers
         // 1, 2 and 3.
         EXPECT_EQ(o.slots[0], slots_acked({1, 2, 3}));
         EXPECT_EQ(o.slots[1], slots_acked({}, {4})) << "no time sample from another channel";
         EXPECT_TRUE(o.errors.empty());
     }},
    {"group acknowledgement over its size limit", cat({head(6, 8), le16(4097)}),
     [](const Outcome& o) {
         // The number before each message is the error's type. The declared length of 4097 is
         // enough to refuse the packet.
         EXPECT_EQ(o.errors, std::vector<std::string>{"0 Invalid size for group ack packet"});
         EXPECT_TRUE(o.restart);
         EXPECT_EQ(o.buffered, 8) << "refused before its body arrives";
     }},
    {"group acknowledgement naming a channel the tunnel lacks",
     group_ack(6, cat({group_entry(0, 1, 0), group_entry(7, 1, 0)})),
     [](const Outcome& o) {
         EXPECT_EQ(o.errors, std::vector<std::string>{"0 Invalid channel id in group ack data"});
         EXPECT_TRUE(o.restart);
     }},
    {"group acknowledgement entry cut short by its body length",
     cat({group_ack(6, {0, 1, 0}), values_request(7, 0xffff)}),
     [](const Outcome& o) {
         // The body holds three bytes, but an entry takes five, so the entry would run past its
         // packet.
         EXPECT_EQ(o.errors, std::vector<std::string>{"0 Corrupt group ack packet received -1"});
         EXPECT_TRUE(o.sent[0].empty()) << "the next packet is not read";
     }},
    {"error report of 20 bytes, then a values request",
     cat({error_report(8, std::string(20, 'e')), values_request(9, 0xffff)}),
     [](const Outcome& o) {
         // The 20 bytes of the report must be skipped exactly, or the request behind them would be
         // read from the wrong place.
         EXPECT_EQ(only_response(o).index, 0xffff);
         EXPECT_EQ(o.receiveSequence, 9);
     }},
    {"acknowledgement, shutdown and values request",
     cat({ack(10, {4}), shutdown(11), values_request(12, 0xffff)}),
     [](const Outcome& o) {
         // What came before the notice still counts; the request after it is dropped with the
         // buffer.
         EXPECT_EQ(o.slots[0], slots_acked({4}));
         EXPECT_EQ(o.shutdowns, 1);
         EXPECT_TRUE(o.sent[0].empty()) << "nothing after the notice is read";
         EXPECT_EQ(o.buffered, 0);
         EXPECT_FALSE(o.open);
     }},
    {"unknown type after an acknowledgement", cat({ack(10, {5}), head(11, 11), le16(0)}),
     [](const Outcome& o) {
         EXPECT_EQ(o.slots[0], slots_acked({5}));
         EXPECT_EQ(o.errors, std::vector<std::string>{"1 Unknown control packet type"});
         EXPECT_TRUE(o.restart);
         EXPECT_EQ(o.buffered, 8) << "the unknown packet waits for the restart";
         // Packet 11 was not accepted, so the sequence stays at that of the acknowledgement before
         // it.
         EXPECT_EQ(o.receiveSequence, 10);
     }},
    {"ping over TLS with a payload, then a values request",
     cat({ssl_data(0x0102, 0xffff, {1, 2, 3, 4}, 0), values_request(13, 0xffff)}),
     [](const Outcome& o) {
         ASSERT_EQ(o.queuedAcks.size(), 1u);
         // Looked at as bytes, because the value of the uint16_t would depend on the machine's
         // byte order.
         const auto* stored = reinterpret_cast<const uint8_t*>(&o.queuedAcks[0]);
         EXPECT_EQ(stored[0], 0x01) << "queued as it was on the wire";
         EXPECT_EQ(stored[1], 0x02);
         EXPECT_EQ(only_response(o).index, 0xffff);
     }},
    {"data over TLS for a flow the tunnel lacks", cat({ssl_data(3, 7, {9, 9}, 1), ack(14, {6})}),
     [](const Outcome& o) {
         // Nothing is queued to acknowledge this data, yet its payload is skipped correctly, since
         // the acknowledgement behind it is found.
         EXPECT_TRUE(o.queuedAcks.empty());
         EXPECT_EQ(o.slots[0], slots_acked({6}));
     }},
    {"sequence half the range ahead is new", cat({error_report(10, ""), error_report(0x8009, "")}),
     [](const Outcome& o) { EXPECT_EQ(o.receiveSequence, 0x8009); }},
    {"sequence more than half the range ahead is old",
     cat({error_report(10, ""), error_report(0x800a, ""), error_report(9, "")}),
     [](const Outcome& o) { EXPECT_EQ(o.receiveSequence, 10); }},
    {"sequence 0 after a session reset is new", error_report(0, ""),
     [](const Outcome& o) { EXPECT_EQ(o.receiveSequence, 0); }},
};

TEST(ControlPacketReader, EveryTypeInOneReadAndCutAnywhere) {
    for (const ReaderCase& c : kReaderCases) {
        SCOPED_TRACE(c.name);
        const Outcome whole = feed(c.stream);
        c.check(whole);
        // Cuts run from 1 to size - 1, so both reads hold at least one byte. The assertion is
        // fatal to report the first bad cut and not a long series.
        for (size_t cut = 1; cut < c.stream.size(); ++cut)
            ASSERT_EQ(feed(c.stream, {cut}), whole) << "cut at " << cut;
        // From three bytes on, both cuts are above 0 and differ: 8 bytes are cut at 2 and 5.
        if (c.stream.size() >= 3) {
            const std::vector<size_t> thirds{c.stream.size() / 3, 2 * c.stream.size() / 3};
            EXPECT_EQ(feed(c.stream, thirds), whole) << "three reads";
        }
    }
}

// The server sends one packet on every channel; each copy is handled, the sequence moves once.
TEST(ControlPacketReader, CopiesOnTwoChannelsAreBothHandled) {
    Rig rig;
    const Bytes settings = text_packet(6, 0x0203, 0xffff, R"({"value":9})");
    // Fed to each channel's own connection, since rig.read() would put both copies on channel 0.
    for (int i = 0; i < kChannels; ++i) {
        BondingChannelControlConnection& connection = *rig.channel(i).controlConnection;
        connection.onData(reinterpret_cast<const char*>(settings.data()), int(settings.size()));
        rig.tunnel.afterControlRead();
        EXPECT_EQ(rig.tunnel.receiveSequence, 0x0203);
    }
    EXPECT_EQ(rig.value, 9u);
    for (int i = 0; i < kChannels; ++i) {
        // Two copies, each answered on both channels, make two responses per channel, numbered in
        // the order the copies came in.
        const auto responses = read_responses(rig.sentOn(i));
        ASSERT_EQ(responses.size(), 2u) << "both copies answered on every usable channel";
        EXPECT_EQ(responses[0].sequence, 0);
        EXPECT_EQ(responses[1].sequence, 1);
    }
}

// What an answer takes on the wire besides its text.
constexpr size_t kAnswerHeadBytes = 10;

// What the answers before the last one of a pass took of its budget (the last may cross it).
size_t bytes_before_last(const std::vector<SentPacket>& answers) {
    size_t bytes = 0;
    // Written as i + 1 < size() because size() - 1 would wrap to a huge number for an empty list.
    for (size_t i = 0; i + 1 < answers.size(); ++i)
        bytes += kAnswerHeadBytes + answers[i].text.size();
    return bytes;
}

// One loop pass as the tunnel's tick runs it for the control reader: fresh budgets for the
// pass, the answers that waited, then what waited is read (its answers share the budget).
void pass(Rig& rig) {
    rig.tunnel.sendAnswers(true);
    for (int i = 0; i < kChannels; ++i)
        rig.channel(i).resumeControlRead();
    rig.tunnel.afterControlRead();
}

// True while any of the three stages still has work: reading is paused, bytes are held, or answers
// are pending. The tests run passes until it turns false.
bool reader_waits(Rig& rig) {
    BondingChannel& channel = rig.channel(0);
    return channel.controlConnection->readingPaused() || !channel.controlHeld.empty() ||
           rig.tunnel.pendingAnswers() > 0;
}

// Packets beyond one pass's budget wait, with the connection's reading paused, and are read in
// their order over the next passes: the settings packet behind a flood of requests is applied
// only once every request before it was read, and every request is answered once.
TEST(ControlPacketReader, FloodBeyondThePassBudgetIsReadOverTheNextPassesInOrder) {
    Rig rig;
    constexpr int kBudget = BondingChannel::kControlPacketsPerPass;
    // Two and a half budgets: one is spent inside the read, one in the first pass, and the last
    // half with the settings packet in the second. The checks below follow these steps.
    constexpr int kRequests = 2 * kBudget + kBudget / 2;
    Bytes flood;
    for (int i = 0; i < kRequests; ++i) {
        // Each request has its own index, so none is merged with another and the answers can be
        // counted one for one.
        const Bytes request = values_request(uint16_t(i), uint16_t(i));
        flood.insert(flood.end(), request.begin(), request.end());
    }
    const Bytes settings = text_packet(6, 0x7000, 0xffff, R"({"value":9})");
    flood.insert(flood.end(), settings.begin(), settings.end());
    // A packet cut by the read: its second half arrives while the first waits behind the flood.
    const size_t cut = flood.size() - 5;
    rig.read(flood.data(), cut);
    BondingChannel& channel = rig.channel(0);
    EXPECT_TRUE(channel.controlConnection->readingPaused());
    EXPECT_GT(rig.tunnel.pendingAnswers(), 0u) << "one pass's answers leave inside the read";
    EXPECT_LT(rig.tunnel.pendingAnswers(), size_t(kBudget));
    // The rig hands over bytes even while reading is paused, so these must be held behind the ones
    // already waiting and joined to the first half of the packet.
    rig.read(flood.data() + cut, flood.size() - cut);

    pass(rig);
    EXPECT_TRUE(channel.controlConnection->readingPaused()) << "two budgets read, more wait";
    // Still the initial value: the settings packet is last in line and must not overtake the
    // requests.
    EXPECT_EQ(rig.value, 7u);
    pass(rig);
    EXPECT_FALSE(channel.controlConnection->readingPaused()) << "all read";
    EXPECT_EQ(rig.value, 9u);
    EXPECT_TRUE(channel.controlHeld.empty());
    EXPECT_EQ(channel.controlBufferFill, 0);

    std::vector<SentPacket> answers = read_responses(rig.sentOn(0));
    // The limit on the passes turns a reader that never finishes into a failed check instead of an
    // endless loop.
    for (int n = 0; n < 4 * kRequests && reader_waits(rig); ++n) {
        pass(rig);
        const auto sent = read_responses(rig.sentOn(0));
        answers.insert(answers.end(), sent.begin(), sent.end());
    }
    ASSERT_EQ(answers.size(), size_t(kRequests + 1));
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(answers[size_t(i)].index, uint16_t(i)) << "in the order asked";
    EXPECT_EQ(answers.back().index, 0xffff);
}

// A megabyte of values requests in one read costs the reader little: one budget of packets is
// read per pass, a few answers leave per pass and only while the connection takes them, and a
// request repeated while its answer waits is answered once. None is lost.
TEST(ControlPacketReader, RequestFloodIsAnsweredAFewPerPassWithoutLoss) {
    Rig rig;
    // At 8 bytes a request this is 1 MiB, and each of the 4096 indexes is asked for 32 times.
    constexpr int kRequests = 131072;
    constexpr uint16_t kIndexes = 4096;  // all but the first two name no settings
    Bytes flood;
    for (int i = 0; i < kRequests; ++i) {
        const Bytes request = values_request(uint16_t(i), uint16_t(i % kIndexes));
        flood.insert(flood.end(), request.begin(), request.end());
    }
    constexpr size_t kReadBytes = 65536;
    // 16 reads of 8192 requests each. No pass starts in between, so they all share the budget of a
    // single pass.
    for (size_t at = 0; at < flood.size(); at += kReadBytes)
        rig.read(flood.data() + at, std::min(kReadBytes, flood.size() - at));
    // One pass's answers leave inside the read, the rest of its budget waits. The answers a
    // pass gave the connection are counted by their sequence numbers: a full socket holds some
    // back for the next read.
    std::vector<size_t> takenPerPass{rig.tunnel.sendSequence};
    // Holds because the requests of the first budget name different indexes; repeats among them
    // would be merged and leave fewer pending.
    EXPECT_EQ(rig.tunnel.pendingAnswers(),
              BondingChannel::kControlPacketsPerPass - takenPerPass.front());
    std::vector<SentPacket> answers = read_responses(rig.sentOn(0));
    for (int n = 0; n < 4 * kRequests && reader_waits(rig); ++n) {
        const uint16_t before = rig.tunnel.sendSequence;
        pass(rig);
        // The difference is cut to 16 bits, so the count would stay right across a wrap: from
        // 0xfffe to 3 is 5.
        takenPerPass.push_back(uint16_t(rig.tunnel.sendSequence - before));
        const auto sent = read_responses(rig.sentOn(0));  // the peer reads what was written
        answers.insert(answers.end(), sent.begin(), sent.end());
    }
    EXPECT_FALSE(reader_waits(rig));
    // Consecutive numbers prove that no answer the tunnel counted as sent was lost on the way to
    // the peer.
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i].sequence, uint16_t(i));
    std::vector<int> answered(kIndexes, 0);
    for (const SentPacket& answer : answers)
        ++answered[answer.index];
    for (uint16_t index = 0; index < kIndexes; ++index)
        EXPECT_GE(answered[index], 1) << index;
    // Fewer than 65536 answers to 131072 requests; together with the check above, each index was
    // answered but not each repeat.
    EXPECT_LT(answers.size(), size_t(kRequests / 2)) << "repeats of waiting requests merged";

    // From here on the name means this iterator and hides the function pass(). It walks through
    // the answers, cut into groups as the passes sent them.
    auto pass = answers.begin();
    for (const size_t taken : takenPerPass) {
        // Fatal, because the next line would otherwise build a range beyond the end of the
        // answers.
        ASSERT_LE(taken, size_t(answers.end() - pass));
        const std::vector<SentPacket> ofPass(pass, pass + ptrdiff_t(taken));
        // The last answer of a pass may cross the budget, so the ones before it are measured.
        EXPECT_LE(bytes_before_last(ofPass), size_t(BondingTunnel::kAnswerBytesPerPass));
        pass += ptrdiff_t(taken);
    }
    // Keeps the limit from being met by sending next to nothing: more than half of the passes must
    // send over eight answers.
    const size_t fullPasses = size_t(std::count_if(takenPerPass.begin(), takenPerPass.end(),
                                                   [](size_t taken) { return taken > 8; }));
    EXPECT_GT(fullPasses, takenPerPass.size() / 2) << "cheap answers leave many per pass";
}

// Sending. Expected packets are written out byte by byte from the layout.

Bytes wire(const std::string& sent) {
    return Bytes(sent.begin(), sent.end());
}

// queueAck() takes numbers in network byte order, as they arrive, so the tests can write them in
// host order here.
void queue(BondingChannel& channel, std::initializer_list<uint16_t> numbers) {
    for (uint16_t n : numbers)
        channel.queueAck(htons(n));
}

TEST(GroupAck, OnePacketOfEveryChannelsEntriesOnTheConnectedOnes) {
    Rig rig;
    rig.tunnel.sendSequence = 0x0102;
    queue(rig.channel(0), {5, 6, 7});
    // A number whose two bytes differ, so a swapped byte order would show in the expected packet.
    queue(rig.channel(1), {0x0100});
    rig.tunnel.sendGroupAck();
    // The body length is little-endian, two entries of five bytes, while the sequence and packet
    // numbers are big-endian.
    const Bytes expected = {0x01, 0x02, 0x08, 0,    0,    0, 0x0a, 0x00,  // head, body length 10
                            0x00, 0x01, 0x00, 0x05, 0x02,                 // channel 0: 5 and 2 more
                            0x01, 0x01, 0x01, 0x00, 0x00};                // channel 1: 0x0100 alone
    EXPECT_EQ(wire(rig.sentOn(0)), expected);
    EXPECT_EQ(wire(rig.sentOn(1)), expected);
    // Two copies went out but they are one packet, so the sequence moves by one.
    EXPECT_EQ(rig.tunnel.sendSequence, 0x0103);

    rig.tunnel.sendGroupAck();
    EXPECT_TRUE(rig.sentOn(0).empty()) << "nothing pending, nothing sent";
    EXPECT_EQ(rig.tunnel.sendSequence, 0x0103);
}

TEST(GroupAck, StalledChannelsEntriesGoOnTheConnectedList) {
    Rig rig;
    rig.channel(0).state = kChannelStalled;
    // The rig does not run the code that would fill this list, so the test names the connected
    // channel itself.
    rig.tunnel.connectedChannels = {&rig.channel(1)};
    queue(rig.channel(0), {9});
    rig.tunnel.sendGroupAck();
    EXPECT_TRUE(rig.sentOn(0).empty());
    // The entry still names channel 0, where packet 9 was received, although channel 1 carries it.
    EXPECT_EQ(wire(rig.sentOn(1)), (Bytes{0, 0, 0x08, 0, 0, 0, 0x05, 0, 0, 1, 0, 9, 0}));
}

TEST(GroupAck, PacketNoChannelTookGrowsUntilOneDoes) {
    Rig rig;
    for (int i = 0; i < kChannels; ++i) {
        rig.channel(i).controlConnection->closeIfOpen();
        // Set again after the close so that the tunnel still tries these channels and the send
        // itself fails.
        rig.channel(i).state = kChannelConnected;
    }
    queue(rig.channel(0), {1});
    rig.tunnel.sendGroupAck();
    rig.connect(0);
    // 3 does not follow 1 directly, so the two numbers need an entry each and the body grows from
    // 5 to 10 bytes.
    queue(rig.channel(0), {3});
    rig.tunnel.sendGroupAck();
    // The failed attempt used up sequence 0, so the packet that gets through carries 1.
    EXPECT_EQ(wire(rig.sentOn(0)),
              (Bytes{0, 1, 0x08, 0, 0, 0, 0x0a, 0, 0, 1, 0, 1, 0, 0, 1, 0, 3, 0}))
        << "the kept entry, then the new one, under the next sequence";
}

TEST(ErrorReport, SentOnUsableChannelsAtMostEveryThirtyMilliseconds) {
    Rig rig;
    rig.channel(1).state = kChannelConnecting;
    rig.tunnel.sendSequence = 0x0a0b;
    rig.tunnel.now = kReportTime;
    rig.tunnel.addError(3, "A", false);
    rig.tunnel.reportErrors();
    // This text is 42 characters long, the length written into the packet below.
    const std::string report = R"([{"message":"A","repetitions":0,"type":3}])";
    EXPECT_EQ(wire(rig.sentOn(0)), cat({{0x0a, 0x0b, 0x09, 0, 0, 0}, le16(42), text(report)}));
    EXPECT_TRUE(rig.sentOn(1).empty()) << "not while connecting";

    rig.tunnel.addError(3, "B", false);
    // One microsecond short of the interval: the report must wait, and the error must stay in the
    // list.
    rig.tunnel.now += TunnelErrorList::kReportIntervalUs - 1;
    rig.tunnel.reportErrors();
    EXPECT_TRUE(rig.sentOn(0).empty());
    rig.tunnel.now += 1;
    rig.tunnel.reportErrors();
    const std::string later = R"([{"message":"B","repetitions":0,"type":3}])";
    // The sequence is just one higher than in the first report, so the call that sent nothing did
    // not use a number.
    EXPECT_EQ(wire(rig.sentOn(0)), cat({{0x0a, 0x0c, 0x09, 0, 0, 0}, le16(42), text(later)}));
}

}  // namespace
