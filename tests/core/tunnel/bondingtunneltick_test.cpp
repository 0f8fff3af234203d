// The tunnel tick with channels whose control connections are socket pairs and event scripts
// that record their calls: coming up, going down, the endpoint rotation and the user
// configuration file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/eventscript.h"
#include "base/utilities.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "temp_directory.h"
#include "tunnel/bondingtunnel.h"
#include "tunnel/serveraddress.h"

namespace {

using nlohmann::json;

// The constructor writes one recording script for each name here; an event without a script would
// leave no trace in calls().
constexpr const char* kEvents[] = {"tunnel-connect",      "tunnel-disconnect",   "tunnel-setdns",
                                   "tunnel-revertdns",    "tunnel-addroute",     "tunnel-delroute",
                                   "enable-bondingproxy", "disable-bondingproxy"};
// The time-out test sleeps for twice this, 60 ms, so the wait is surely over at its second tick.
constexpr uint32_t kShortTimeoutMs = 30;

// Runs a tunnel whose event scripts each append one line to a shared record file, which calls()
// reads back. Channels go up through connect() and down through disconnect(), and tests call
// tick() by hand, so nothing happens between the steps.
struct Tick : ::testing::Test {
    Tick() {
        cache.resize(1024);
        const std::string recorder =
            "#!/bin/sh\n{ printf '%s' \"${0##*/}\"; for a; do printf ' [%s]' "
            "\"$a\"; done; echo; } >> '" +
            record() + "'\n";
        for (const char* event : kEvents) {
            const std::string path = scripts.file(std::string(event) + ".sh");
            EXPECT_TRUE(write_file(path, recorder));
            chmod(path.c_str(), 0755);
        }
        // The script directory is state outside the fixture; the old value is kept so that the
        // destructor can put it back for later tests.
        previousScripts = scriptDirectory;
        set_script_directory(scripts.path());
        tunnel.name = "t";
        tunnel.clientAddress = "169.254.19.2";
        tunnel.dns = "10.0.0.53 10.0.0.54";
        tunnel.routes = {"10.1.0.0/16", "192.168.5.0/24"};
        // Without a server host the channels make no connection attempts of their own.
        for (const char* name : {"a", "b"})
            tunnel.addChannel(name);
    }
    // This body runs before the members are destroyed: the script directory is already put back
    // and the peer sockets closed when the tunnel itself ends.
    ~Tick() override {
        set_script_directory(previousScripts);
        for (const int fd : peers)
            ::close(fd);
    }

    std::string record() const { return scripts.file("record"); }
    // Returns the events since the previous call, one line each in the order they ran, and deletes
    // the record, so each check sees only its own step. Tests read it right after a tick, which
    // relies on the scripts having finished by then.
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::string text = read_file(record());
        // The condition finds the end of the line before the body uses it: "a\nb\n" gives ends 1
        // and 3, then the search from 4 finds nothing. Text without a closing newline is not
        // returned.
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(text.substr(start, end - start));
        ::unlink(record().c_str());
        return lines;
    }

    // Puts a channel into the connected state without a handshake. One end of the pair goes to the
    // control connection, the other stays open in "peers", since closing it would look like the
    // server hanging up. A failed ASSERT leaves only this helper, not the calling test.
    void connect(size_t index) {
        BondingChannel& channel = *tunnel.channels[index];
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
        ASSERT_TRUE(channel.controlConnection->assignSocket(ends[0]));
        peers.push_back(ends[1]);
        // All three times start at the tunnel's present, so the next tick sees a channel with
        // recent traffic rather than a silent one.
        channel.lastAckTime = channel.lastReceiveTime = channel.lastSendTime = tunnel.now;
        channel.state = kChannelConnected;
    }
    void disconnect(size_t index) { tunnel.channels[index]->setState(kChannelDisconnected); }

    // Members are destroyed in reverse order: the tunnel goes before the cache and the loop it
    // points to, and the script directory is removed last.
    TempDirectory scripts;
    std::string previousScripts;
    EPollThread loop{"main", 5, false};
    PacketCache cache;
    BondingTunnel tunnel{&loop, &cache};
    std::vector<int> peers;
};

TEST_F(Tick, FirstChannelBringsTheTunnelUpAndTheTimeOutTakesItDown) {
    tunnel.tunnelTimeout = kShortTimeoutMs;
    tunnel.tick();
    EXPECT_TRUE(calls().empty());

    connect(0);
    tunnel.tick();
    EXPECT_EQ(tunnel.connectionState, kTunnelUp);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "tunnel-connect.sh [] [169.254.19.2/24]",
                           "tunnel-setdns.sh [10.0.0.53] [10.0.0.54]",
                           "tunnel-addroute.sh [10.1.0.0/16] [169.254.19.1]",
                           "tunnel-addroute.sh [192.168.5.0/24] [169.254.19.1]",
                       }));
    connect(1);
    tunnel.tick();
    EXPECT_TRUE(calls().empty()) << "a second channel changes nothing";

    // Back within the time-out: nothing was undone, nothing is redone.
    disconnect(0);
    // Now no channel is connected. The tunnel only starts its time-out and leaves address, DNS and
    // routes in place, which is why a quick return needs no scripts.
    disconnect(1);
    tunnel.tick();
    EXPECT_EQ(tunnel.connectionState, kTunnelLosing);
    connect(0);
    tunnel.tick();
    EXPECT_EQ(tunnel.connectionState, kTunnelUp);
    EXPECT_TRUE(calls().empty());

    disconnect(0);
    // A value to lose: the session reset at the end of the time-out must clear it.
    tunnel.remoteSession = "s1";
    const std::string session = tunnel.localSession;
    // Kept only to compare addresses later; the flow behind it is gone once the session is reset.
    const Flow* flow = tunnel.flowAt(0);
    // This tick notices the loss and starts the time-out; the one after the sleep finds it expired
    // and takes the tunnel down.
    tunnel.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kShortTimeoutMs));
    tunnel.tick();
    EXPECT_EQ(tunnel.connectionState, kTunnelDown);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "tunnel-delroute.sh [10.1.0.0/16] [169.254.19.1]",
                           "tunnel-delroute.sh [192.168.5.0/24] [169.254.19.1]",
                           "tunnel-revertdns.sh [10.0.0.53] [10.0.0.54]",
                           "tunnel-disconnect.sh []",
                       }));
    EXPECT_NE(tunnel.localSession, session);
    EXPECT_EQ(tunnel.remoteSession, "");
    ASSERT_NE(tunnel.flowAt(0), nullptr);
    EXPECT_NE(tunnel.flowAt(0), flow) << "the flows are rebuilt";
}

// Takes every packet; counts the flushes the passes ask of it.
class CountingTransport : public AbstractChannelDataTransport {
  public:
    using AbstractChannelDataTransport::AbstractChannelDataTransport;
    void connect(const std::string&, ChannelHost&) override {}
    bool sendRaw(const uint8_t*, size_t) override { return true; }
    bool sendDataPacket(uint16_t, uint16_t, uint32_t, const uint8_t*, size_t) override {
        return true;
    }
    void close() override {}
    void flush() override { ++flushes; }
    int onDataReceived(uint8_t*, size_t) override { return 1; }
    void setSocketBuffers(int, int) override {}
    int flushes = 0;
};

// Connected channels with nothing to do (send tokens full, nothing in flight, no numbers to
// acknowledge) are not visited by the passes before their next timed work, however many there
// are; work arriving for one brings a visit to that one alone.
TEST_F(Tick, IdleChannelsCostThePassesNoVisits) {
    // All 50 passes must fit into one rate step of 50 ms, as the end of a step visits the channels
    // even when they are idle.
    constexpr int kPasses = 50;
    constexpr auto kRateStep = std::chrono::milliseconds(50);
    // One channel and eight must give the same numbers, which shows that the cost of a pass does
    // not grow with the channels.
    for (const size_t count : {size_t(1), size_t(8)}) {
        SCOPED_TRACE(count);
        // From before the channels exist: their rate steps start as they are set up.
        const auto start = std::chrono::steady_clock::now();
        // A new tunnel for each count, so that its visit counter starts at zero.
        BondingTunnel idle{&loop, &cache};
        idle.redundantAcks = false;
        std::vector<CountingTransport*> transports;
        for (size_t i = 0; i < count; ++i) {
            BondingChannel& channel = *idle.addChannel("c" + std::to_string(i));
            int ends[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
            ASSERT_TRUE(channel.controlConnection->assignSocket(ends[0]));
            peers.push_back(ends[1]);
            auto transport = std::make_unique<CountingTransport>(channel);
            // The channel takes ownership on the next line; the plain pointer stays valid for
            // reading the flush count while the tunnel lives.
            transports.push_back(transport.get());
            channel.dataTransport = std::move(transport);
            channel.lastAckTime = channel.lastReceiveTime = channel.lastSendTime = idle.now;
            channel.setState(kChannelConnected);
        }
        idle.tick();
        EXPECT_EQ(idle.channelVisits, count) << "each new channel is visited once";
        for (int pass = 0; pass < kPasses; ++pass)
            idle.tick();
        // The first tick's visits, one for each channel, are taken off, so only those of the 50
        // idle passes remain.
        const uint64_t idleVisits = idle.channelVisits - count;

        // Sequence numbers are queued in network byte order. Only the last channel gets work.
        idle.channels.back()->queueAck(htons(7));
        idle.tick();
        // With eight channels the counter reads 8 after the first tick, still 8 after the idle
        // passes and 9 here: 9 - 8 - 0 = 1.
        const uint64_t wokenVisits = idle.channelVisits - count - idleVisits;
        // Checked before the expectations, so a slow machine skips the test instead of failing it.
        // The skip leaves the whole test, including a count still to come.
        if (std::chrono::steady_clock::now() - start >= kRateStep)
            GTEST_SKIP() << "the passes took longer than a rate step, whose end visits all";
        EXPECT_EQ(idleVisits, 0u);
        EXPECT_EQ(wokenVisits, 1u);
        EXPECT_EQ(idle.channels.back()->pendingAckCount, 0) << "its acknowledgement went out";
        // The first tick flushes every transport once. A lone channel is first and last at once,
        // so the acknowledgement flushes it again; among eight the first one is left alone.
        EXPECT_EQ(transports.front()->flushes, count == 1 ? 2 : 1);
    }
}

// At the tunnel's end DNS is reverted before the routes are removed; the tick and the session
// reset above revert it after them.
TEST_F(Tick, DestructorRevertsDnsBeforeTheRoutes) {
    // Held by pointer so that the test can end the tunnel while the recording scripts are still in
    // place, and read the record afterwards.
    auto ending = std::make_unique<BondingTunnel>(&loop, &cache);
    ending->clientAddress = tunnel.clientAddress;
    ending->dns = "10.0.0.53";
    ending->routes = {"10.1.0.0/16"};
    // The same steps as connect(), which serves only the fixture's own tunnel.
    BondingChannel& channel = *ending->addChannel("c");
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    ASSERT_TRUE(channel.controlConnection->assignSocket(ends[0]));
    peers.push_back(ends[1]);
    channel.lastAckTime = channel.lastReceiveTime = channel.lastSendTime = ending->now;
    channel.state = kChannelConnected;
    ending->tick();
    ASSERT_EQ(ending->connectionState, kTunnelUp);
    // Throws away the events of coming up, so that the next call returns only those of the
    // destructor.
    calls();
    ending.reset();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "tunnel-revertdns.sh [10.0.0.53]",
                           "tunnel-delroute.sh [10.1.0.0/16] [169.254.19.1]",
                           "tunnel-disconnect.sh []",
                       }));
}

// What the server sends reaches the scripts only as plain IPv4 text; the proxy is switched off
// only where it was switched on.
TEST_F(Tick, HostileAddressingIsLeftOutOfTheScripts) {
    // The list is judged word by word: the first address passes, while the shell text, the address
    // with a tail and the IPv6 address are left out without spoiling it.
    tunnel.dns = "10.0.0.53 $(reboot) 1.2.3.4;x ::1";
    // Two entries pass, the /16 network and the bare address. The shell tail, the prefix above 32
    // and the empty text are dropped.
    tunnel.routes = {"10.2.0.0/16", "10.0.0.0/8; reboot", "10.3.0.0/33", "", "10.4.0.1"};
    tunnel.bondingProxyPort = "8080";  // without proxy flows: no proxy events
    LogCapture log;
    connect(0);
    tunnel.tick();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "tunnel-connect.sh [] [169.254.19.2/24]",
                           "tunnel-setdns.sh [10.0.0.53]",
                           "tunnel-addroute.sh [10.2.0.0/16] [169.254.19.1]",
                           "tunnel-addroute.sh [10.4.0.1] [169.254.19.1]",
                       }));
    EXPECT_TRUE(log.contains("Ignoring route"));

    // What was added is removed, even if the server's texts changed meanwhile.
    tunnel.gateway = "bad gateway";
    // With the list empty and the gateway unusable, the removals expected below can come only from
    // what the tunnel remembered when it added the routes.
    tunnel.routes.clear();
    disconnect(0);
    tunnel.resetSession();
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "tunnel-delroute.sh [10.2.0.0/16] [169.254.19.1]",
                           "tunnel-delroute.sh [10.4.0.1] [169.254.19.1]",
                           "tunnel-revertdns.sh [10.0.0.53]",
                           "tunnel-disconnect.sh []",
                       }));

    tunnel.clientAddress = "169.254.19.2 && reboot";
    connect(0);
    tunnel.tick();
    // The address fails the check, so no connect event runs, and the routes were cleared above.
    // DNS does not depend on either and is still set.
    EXPECT_EQ(calls(), std::vector<std::string>{"tunnel-setdns.sh [10.0.0.53]"});
}

TEST(ServerAddress, OnlyPlainIPv4TextPasses) {
    for (const char* good : {"10.0.0.1", "0.0.0.0/0", "192.168.1.0/24", "1.2.3.4/32"})
        EXPECT_TRUE(is_ipv4_network(good)) << good;
    // The near misses matter here: a slash without a number, a prefix one too high, a trailing
    // blank, a second slash, and "008", which a lenient number parser would read as 8.
    for (const char* bad : {"", "10.0.0", "10.0.0.1/", "10.0.0.1/33", "10.0.0.1/-1", "::1",
                            "10.0.0.1 ", "a.b.c.d", "10.0.0.1/8/8", "10.0.0.1/008"})
        EXPECT_FALSE(is_ipv4_network(bad)) << bad;
    EXPECT_FALSE(is_ipv4_address(std::string("10.0.0.1\0x", 10)));
    // A netmask may be a prefix length from 0 to 32 or dotted text.
    for (const char* good : {"24", "0", "32", "255.255.0.0"})
        EXPECT_TRUE(is_ipv4_netmask(good)) << good;
    for (const char* bad : {"33", "", "24 x", "-1"})
        EXPECT_FALSE(is_ipv4_netmask(bad)) << bad;

    // Forty good addresses separated by tabs: only the limit of 16 shortens the result, not the
    // check of each address.
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += "10.0.0." + std::to_string(i) + "\t";
    EXPECT_EQ(valid_dns_servers(many).size(), 16u);
}

// Each route runs a script on the main loop: a flood of routes is cut short.
TEST_F(Tick, RouteFloodIsBounded) {
    tunnel.dns.clear();
    tunnel.routes.clear();
    for (int i = 0; i < 300; ++i)
        tunnel.routes.push_back("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                                ".0/24");
    connect(0);
    tunnel.tick();
    // One connect event and 256 routes; the other 44 are left out. DNS was cleared, so it adds no
    // line.
    EXPECT_EQ(calls().size(), 1 + 256u);
}

TEST_F(Tick, ResetSessionIsRefusedWhileAChannelIsConnected) {
    connect(0);
    // Values a reset would not leave behind; finding them unchanged shows that it was refused
    // before it touched anything.
    tunnel.sendBudget = 7;
    tunnel.sendSequence = 9;
    const Flow* flow = tunnel.flowAt(0);
    LogCapture log;
    tunnel.resetSession();
    EXPECT_TRUE(log.contains("t Cannot reset session with active channels"));
    EXPECT_EQ(tunnel.sendBudget, 7);
    EXPECT_EQ(tunnel.sendSequence, 9);
    EXPECT_EQ(tunnel.flowAt(0), flow);
    tunnel.useAlternativeEndpoint();
    EXPECT_TRUE(tunnel.serverHost.empty());
}

TEST_F(Tick, EndpointsRotateOnceEveryChannelRestsAfterTheCycle) {
    for (const auto& channel : tunnel.channels)
        channel->enabled = false;  // no connection attempts towards the endpoints
    tunnel.serverEndpoints = {{"10.0.0.1", "443"}, {"10.0.0.2", "8443"}};
    tunnel.backupCycleDuration = 0;  // as 1 s
    tunnel.tick();
    EXPECT_TRUE(tunnel.serverHost.empty()) << "no connection attempt yet";
    // A backoff above zero tells the tunnel that a connection attempt was made. That condition is
    // now met, and only the cycle's length still holds the switch back.
    tunnel.channels[0]->reconnectBackoff = 3;
    tunnel.tick();
    EXPECT_TRUE(tunnel.serverHost.empty()) << "within the cycle";

    LogCapture log;
    // The rotation begins with the second endpoint, as the first counts as the one in use, and
    // wraps around after the last.
    const char* expected[] = {"10.0.0.2:8443", "10.0.0.1:443", "10.0.0.2:8443"};
    for (const char* endpoint : expected) {
        tunnel.channels[0]->reconnectBackoff = 3;  // a switch starts the count anew
        // Moves the start back by 1001 ms, just past the cycle of 1 s, instead of waiting for it.
        tunnel.startTime -= 1001;
        tunnel.tick();
        EXPECT_EQ(tunnel.serverHost + ":" + tunnel.serverPort, endpoint);
        EXPECT_TRUE(log.contains(std::string("Using alternative endpoint server at ") + endpoint));
    }

    // A channel still on its way holds the switch back until it rests.
    tunnel.channels[1]->state = kChannelConnecting;
    tunnel.channels[0]->reconnectBackoff = 3;
    tunnel.startTime -= 1001;
    tunnel.tick();
    EXPECT_TRUE(tunnel.endpointSwitchPending);
    EXPECT_EQ(tunnel.serverHost, "10.0.0.2");
    tunnel.channels[1]->state = kChannelDisconnected;
    // The pending switch needs neither a new backoff nor another cycle: it happens as soon as no
    // channel is on its way.
    tunnel.tick();
    EXPECT_FALSE(tunnel.endpointSwitchPending);
    EXPECT_EQ(tunnel.serverHost, "10.0.0.1");

    // The remote shutdown's switch: a new session towards the next server.
    tunnel.remoteSession = "s";
    // Called directly, the switch waits for no cycle, and it renews the session as well.
    const std::string session = tunnel.localSession;
    tunnel.useAlternativeEndpoint();
    EXPECT_EQ(tunnel.serverHost, "10.0.0.2");
    EXPECT_EQ(tunnel.remoteSession, "");
    EXPECT_NE(tunnel.localSession, session);

    tunnel.serverEndpoints.resize(1);
    tunnel.channels[0]->reconnectBackoff = 3;
    tunnel.startTime -= 5000;
    tunnel.tick();
    EXPECT_EQ(tunnel.serverHost, "10.0.0.2") << "one endpoint never rotates";
}

TEST_F(Tick, UserConfigurationIsSavedPrivatelyAndRestoresTheTunnel) {
    const std::string path = scripts.file("user.json");
    tunnel.userConfigurationPath = path;
    tunnel.password = "secret";
    tunnel.remoteSettings = {{"mtu", {{"type", "uint32"}, {"value", 1400}}}};
    tunnel.channels[1]->remoteSettings = {{"weight", {{"type", "uint32"}, {"value", 2}}}};
    ASSERT_TRUE(
        tunnel.settings.setValues({{"advancedSettings", {{"maxBandwidth", 40}}}}, kAccessLocal));
    LogCapture log;
    tunnel.tick();
    EXPECT_TRUE(log.contains("t: Wrote user configuration"));
    EXPECT_FALSE(log.contains("secret"));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask strips the file type. Only the owner may read or write, as the file holds the
    // password in plain text.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const json document = json::parse(read_file(path));
    EXPECT_EQ(document, tunnel.buildUserConfiguration());
    EXPECT_EQ(document.at("remote"), tunnel.remoteSettings);
    // The first channel has no remote settings and is saved as null, which keeps each entry at the
    // index of its channel.
    EXPECT_EQ(document.at("remoteChannels"),
              json::array({nullptr, tunnel.channels[1]->remoteSettings}));

    BondingTunnel restored{&loop};
    // The "config" part alone brings back the password, the bandwidth and both channels; the new
    // tunnel had no channels before.
    ASSERT_TRUE(restored.settings.setValues(document.at("config"), kAccessLocal));
    EXPECT_EQ(restored.password, "secret");
    EXPECT_EQ(restored.maxBandwidth, 40u);
    ASSERT_EQ(restored.channels.size(), 2u);
    EXPECT_EQ(restored.channels[1]->interface, "b");

    // A write that fails keeps the old file, and waits for the next change.
    std::filesystem::create_directory(path + ".tmp");
    // A directory under the temporary file's name makes the write fail even for root, whom file
    // permissions would not stop.
    tunnel.password = "changed";
    // The password was assigned straight to its field, so the change is flagged by hand to make
    // the tick try a write.
    tunnel.settings.changed = true;
    tunnel.tick();
    EXPECT_TRUE(log.contains("t: Could not save user-config to " + path));
    EXPECT_EQ(json::parse(read_file(path)).at("config").at("password"), "secret");
}

TEST(TunnelDefaults, NewTunnelWithoutChannelsDocumentsItsDefaults) {
    EPollThread loop{"main", 5, false};
    BondingTunnel tunnel{&loop};
    const json document = tunnel.buildUserConfiguration();
    // The key must be present with a null value: at() throws when it is missing.
    EXPECT_EQ(document.at("remote"), nullptr);
    // An empty array, which does not compare equal to null.
    EXPECT_EQ(document.at("remoteChannels"), json::array());
    EXPECT_EQ(document.at("config"), tunnel.settings.toJson(kAccessLocal, false));
}

}  // namespace
