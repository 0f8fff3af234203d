// One flow's packets through a channel that reorders, duplicates and loses fragments and
// acknowledgements, to the peer's flow: the same packets and tags must come out, in order, over
// fragment sizes and record sizes that put record and fragment boundaries everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "recording_flow.h"
#include "tunnel/flowgroup.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSenderCacheBuffers = 2000;
constexpr uint32_t kReceiverCacheBuffers = 4000;
constexpr int kMaxPumps = 200000;

// Percent chances per fragment and pump.
constexpr unsigned kHeldBackPercent = 40;
constexpr unsigned kLostPercent = 10;
constexpr unsigned kDuplicatedPercent = 10;
constexpr unsigned kAckLostPercent = 10;

struct InFlight {
    uint32_t number;
    Bytes bytes;
};

// Both ends of one flow and the channel between them.
class LossyLink {
  public:
    // After a write, the group takes its turn with a chance of `turnPercent`; else only when the
    // flow has no room, so that fragments are cut full and records straddle them.
    LossyLink(uint32_t fragmentSize, unsigned turnPercent, uint32_t seed)
        : turnPercent_(turnPercent), random_(seed) {
        EXPECT_TRUE(senderCache_.resize(kSenderCacheBuffers));
        EXPECT_TRUE(receiverCache_.resize(kReceiverCacheBuffers));
        sender_ =
            std::make_unique<RecordingFlow>(senderGroup_, tunnel_, senderCache_, fragmentSize);
        receiver_ = std::make_unique<RecordingFlow>(receiverGroup_, tunnel_, receiverCache_);
    }

    void write(const Bytes& packet, uint16_t tag) {
        for (int i = 0; !sender_->hasRoom(packet.size() + 4); ++i) {
            ASSERT_LT(i, kMaxPumps);
            ASSERT_TRUE(tunnel_.errors.empty()) << tunnel_.errors[0].message;
            pump();
        }
        ASSERT_TRUE(sender_->writePacket(packet.data(), packet.size(), tag));
        if (chance(turnPercent_))
            pump();
    }

    // Until every fragment is acknowledged.
    void finish() {
        for (int i = 0; sender_->sender().backlog().size() > 0 || sender_->partialFill() > 0; ++i) {
            ASSERT_LT(i, kMaxPumps);
            ASSERT_TRUE(tunnel_.errors.empty()) << tunnel_.errors[0].message;
            pump();
        }
    }

    // One turn: the group takes what the flow has, the channel delivers part of what it holds
    // in random order, and what was lost is sent again.
    void pump() {
        while (senderGroup_.activeCount() > 0) {
            sender_->flush();
            std::optional<FragmentView> f = sender_->nextFragment();
            if (!f)
                break;
            inFlight_.push_back({f->number, Bytes(f->data, f->data + f->length)});
        }
        std::shuffle(inFlight_.begin(), inFlight_.end(), random_);
        std::vector<InFlight> kept;
        std::vector<uint32_t> lost;
        for (InFlight& item : inFlight_) {
            if (chance(kHeldBackPercent)) {
                kept.push_back(std::move(item));
                continue;
            }
            if (chance(kLostPercent) || !deliver(item) || chance(kAckLostPercent)) {
                lost.push_back(item.number);
                continue;
            }
            sender_->sender().acknowledge(item.number);
            sender_->sender().release();
            if (chance(kDuplicatedPercent))
                kept.push_back(std::move(item));
        }
        inFlight_ = std::move(kept);
        for (uint32_t n : lost) {
            std::optional<FragmentView> f = sender_->sender().getFragment(n);
            if (f)
                inFlight_.push_back({n, Bytes(f->data, f->data + f->length)});
        }
    }

    RecordingFlow& receivingFlow() { return *receiver_; }
    const ErrorRecordingTunnel& tunnel() const { return tunnel_; }
    const PacketCache& senderCache() const { return senderCache_; }
    const PacketCache& receiverCache() const { return receiverCache_; }

  private:
    bool deliver(const InFlight& item) {
        return receiver_->receiver().receive(item.number, item.bytes.data(), item.bytes.size());
    }
    bool chance(unsigned percent) { return random_() % 100 < percent; }

    unsigned turnPercent_;
    std::mt19937 random_;
    PacketCache senderCache_;
    PacketCache receiverCache_;
    FlowGroup senderGroup_;
    FlowGroup receiverGroup_;
    ErrorRecordingTunnel tunnel_;
    std::unique_ptr<RecordingFlow> sender_;
    std::unique_ptr<RecordingFlow> receiver_;
    std::vector<InFlight> inFlight_;
};

struct Transfer {
    uint32_t fragmentSize;
    std::vector<size_t> packetSizes;  // used in turn
    int packets;
    unsigned turnPercent = 30;
};

class FlowTransfer : public ::testing::TestWithParam<Transfer> {};

TEST_P(FlowTransfer, PacketsAndTagsComeOutExactlyOnceInOrder) {
    const Transfer& t = GetParam();
    LossyLink link(t.fragmentSize, t.turnPercent, 0x5eed + t.fragmentSize);
    std::vector<Bytes> sent;
    std::vector<uint16_t> tags;
    std::mt19937 bytes(7);
    for (int i = 0; i < t.packets; ++i) {
        Bytes packet(t.packetSizes[static_cast<size_t>(i) % t.packetSizes.size()]);
        std::generate(packet.begin(), packet.end(), [&] { return static_cast<uint8_t>(bytes()); });
        sent.push_back(packet);
        tags.push_back(static_cast<uint16_t>(i * 7));
        ASSERT_NO_FATAL_FAILURE(link.write(packet, tags.back()));
    }
    ASSERT_NO_FATAL_FAILURE(link.finish());

    const RecordingFlow& out = link.receivingFlow();
    ASSERT_EQ(out.packets.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(out.packets[i], sent[i]) << "packet " << i;
    EXPECT_EQ(out.tags, tags);
    EXPECT_TRUE(link.tunnel().errors.empty());
    EXPECT_EQ(link.senderCache().inUse(), 0u);  // every fragment acknowledged and released
    EXPECT_EQ(link.receiverCache().inUse(), 0u);
}

// Payloads of 1 to 1518 bytes: records of 5 to 1522 stream bytes, of one fragment exactly, of
// one and a bit, and spanning three or more.
const std::vector<size_t> kMixed = {1, 1392, 5, 1396, 1504, 1514, 1518, 700, 1};

INSTANTIATE_TEST_SUITE_P(Sizes, FlowTransfer,
                         ::testing::Values(Transfer{1400, kMixed, 300}, Transfer{1200, kMixed, 300},
                                           Transfer{600, kMixed, 300}, Transfer{7, kMixed, 60},
                                           Transfer{1400, {1, 5}, 2000},
                                           Transfer{1400, kMixed, 3000, 0},
                                           Transfer{600, kMixed, 3000, 0}),
                         [](const ::testing::TestParamInfo<Transfer>& info) {
                             return "fragment" + std::to_string(info.param.fragmentSize) + "_" +
                                    std::to_string(info.index);
                         });

TEST(FlowTransferInPlace, RecordsOfExactlyOneFragmentAreNeverCopied) {
    LossyLink link(1400, 30, 3);
    for (int i = 0; i < 100; ++i)
        ASSERT_NO_FATAL_FAILURE(link.write(Bytes(1396, static_cast<uint8_t>(i)), 0));
    ASSERT_NO_FATAL_FAILURE(link.finish());
    const std::vector<bool>& inPlace = link.receivingFlow().readInPlace;
    ASSERT_EQ(inPlace.size(), 100u);
    EXPECT_TRUE(std::all_of(inPlace.begin(), inPlace.end(), [](bool b) { return b; }));
}

}  // namespace
