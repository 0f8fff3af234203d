#include "channel/datapacketheader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "channel/abstractchanneldatatransport.h"

namespace {

TEST(DataPacketHeader, ReadsAndWritesTheWireLayout) {
    // sequence 0x1234, flow 0xbeef, fragment 0x01020304, all big-endian.
    const uint8_t wire[8] = {0x12, 0x34, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
    const DataPacketHeader header = DataPacketHeader::read(wire);
    EXPECT_EQ(header.sequence, 0x1234);
    EXPECT_EQ(header.flowIndex, 0xbeef);
    EXPECT_EQ(header.fragment, 0x01020304u);

    uint8_t written[DataPacketHeader::kSize + 1];
    std::memset(written, 0xaa, sizeof written);
    header.write(written);
    EXPECT_EQ(0, std::memcmp(written, wire, sizeof wire));
    EXPECT_EQ(written[8], 0xaa);
}

TEST(DataPacketHeader, PingPacketIsTheHeaderAlone) {
    uint8_t wire[DataPacketHeader::kSize];
    DataPacketHeader{0xfffe, DataPacketHeader::kNoFlow, 0}.write(wire);
    const uint8_t expected[8] = {0xff, 0xfe, 0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(wire, expected, sizeof wire));
}

// The channel owns its transport through the interface; destroying it must reach the concrete
// transport, which hands its socket back to the event loop.
class RecordingTransport : public AbstractChannelDataTransport {
  public:
    RecordingTransport(BondingChannel& channel, bool& destroyed)
        : AbstractChannelDataTransport(channel), destroyed_(destroyed) {}
    ~RecordingTransport() override { destroyed_ = true; }
    void connect(const std::string&, BondingTunnel&) override {}
    bool sendRaw(const uint8_t*, size_t) override { return true; }
    bool sendDataPacket(uint16_t, uint16_t, uint32_t, const uint8_t*, size_t) override {
        return true;
    }
    void close() override {}
    void flush() override {}
    int onDataReceived(uint8_t*, size_t) override { return 1; }
    void setSocketBuffers(int, int) override {}

  private:
    bool& destroyed_;
};

TEST(AbstractChannelDataTransport, DestroyedThroughTheInterface) {
    bool destroyed = false;
    auto& channel = *reinterpret_cast<BondingChannel*>(&destroyed);  // never used here
    std::unique_ptr<AbstractChannelDataTransport> transport =
        std::make_unique<RecordingTransport>(channel, destroyed);
    transport->handshakeToken = "token";
    transport.reset();
    EXPECT_TRUE(destroyed);
}

}  // namespace
