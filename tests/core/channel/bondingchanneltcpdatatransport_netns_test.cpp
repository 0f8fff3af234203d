// The TCP data transport in a private network namespace, where nftables can hold back what the
// peer sends: frames must leave at once even while the peer's acknowledgements are late.
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <string>

#include "channel/datapacketheader.h"
#include "tcp_peer_fixture.h"

namespace {

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

class TcpNetnsTest : public TcpPeerTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root for a network namespace";
        ASSERT_TRUE(run("ip link set lo up"));
    }
    // Everything the peer sends from now on is dropped, its acknowledgements included.
    bool silencePeer() {
        return run(
            "nft add table ip tcpdata && nft add chain ip tcpdata in "
            "'{ type filter hook input priority 0; }' && "
            "nft add rule ip tcpdata in tcp sport " +
            tunnel.serverPort + " drop");
    }
    // Bytes the kernel took from the connection but has not sent yet.
    int unsentBytes() {
        int bytes = -1;
        ioctl(connection().descriptor(), SIOCOUTQNSD, &bytes);
        return bytes;
    }
};

// Two pings flushed one after the other while the peer acknowledges nothing: the second is
// smaller than a segment and follows one that is not acknowledged, which is where Nagle's
// algorithm would keep it in the kernel until an acknowledgement or a retransmission came.
TEST_F(TcpNetnsTest, FrameLeavesWhileThePeersAcknowledgementIsOutstanding) {
    startPeer("echo");
    int pings = 0;
    int unsent = -1;
    ASSERT_TRUE(connectAndRunUntil([&] {
        if (channel->state != kChannelConnected)
            return false;
        if (pings == 0) {
            EXPECT_TRUE(silencePeer());
        }
        if (pings == 2) {
            // The pass's flush has just written the second one.
            unsent = unsentBytes();
            return true;
        }
        // One ping per pass, so that each is flushed on its own.
        if (channel->sendDataPacket(DataPacketHeader::kNoFlow, 0, nullptr, 0, true))
            ++pings;
        return false;
    }));
    EXPECT_EQ(transport().connection().queuedBytes(), 0u);
    EXPECT_EQ(unsent, 0) << "the second ping waits in the kernel";
    EXPECT_TRUE(wait_until([&] { return record().find("\nframe 1 ") != std::string::npos; }))
        << record();
}

}  // namespace
