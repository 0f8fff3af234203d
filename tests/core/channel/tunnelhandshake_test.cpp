// The channel handshake over a plain stream pair: the request and the "auth" answer the client
// writes, how it reads the server's reply head and lines whatever way they are cut, the "start"
// message, and every way a server's answer ends it.
#include "channel/tunnelhandshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/bondingchannelcontrolconnection.h"
#include "log_capture.h"
#include "loop_call.h"
#include "settings/globalflagregistry.h"
#include "tunnel/bondingtunnel.h"

namespace {

using json = nlohmann::json;

constexpr char kReply[] = "HTTP/1.1 201 Created\r\n\r\n";
constexpr char kAuth[] = "{\"action\":\"auth\",\"challenge\":\"c1\"}\r\n";

// A member given as null is taken out of the default message; others replace a default or are
// added. {"flowGroups", 16} thus overrides the 32, and {"session", nullptr} sends a start without
// a session. The port is a string on purpose, since a number there is refused.
std::string start_line(const json& members = json::object()) {
    json start = {{"action", "start"}, {"session", "S1"},        {"channelSession", "R1"},
                  {"host", "0.0.0.0"}, {"port", "44343"},        {"flowGroups", 32},
                  {"proxyFlows", 1},   {"preferSSL", true},      {"handshake", "h"},
                  {"response", "r"},   {"maxFragmentSize", 1400}};
    for (const auto& [key, value] : members.items()) {
        if (value.is_null())
            start.erase(key);
        else
            start[key] = value;
    }
    return start.dump() + "\r\n";
}

// A tunnel with one channel whose handshake talks to the test over a plain stream pair, on a
// loop thread of its own.
struct Rig {
    // The stream pair is connected from the outset, so onConnected is called by hand to make the
    // handshake write its request. All of it happens on the loop thread, which is already running
    // and would otherwise share these objects with the test thread.
    Rig() {
        EXPECT_TRUE(loop.start());
        call_on_loop(loop, [&] {
            tunnel = std::make_unique<BondingTunnel>(&loop);
            tunnel->name = "t1";
            tunnel->serverHost = "bonding.example";
            tunnel->password = "secret";
            channel = &add(*tunnel);
            channel->interface = "wan0";
            peer = attach(*channel);
            channel->handshake->onConnected();
        });
    }
    // The tunnel goes first, on the loop thread and while that still runs. The peer ends are
    // closed only after the join, so that no handshake sees an end of stream during the teardown.
    ~Rig() {
        call_on_loop(loop, [&] { tunnel.reset(); });
        loop.stop();
        loop.join();
        for (const int fd : peers)
            ::close(fd);
    }

    // The index is the number of channels before the insertion: 0 for the rig's own channel, which
    // the request names as connect/0, then 1 and 2. The channels are held by pointer, so the
    // returned reference outlives a growth of the vector.
    static BondingChannel& add(BondingTunnel& t) {
        t.channels.push_back(std::make_unique<BondingChannel>(&t, uint32_t(t.channels.size())));
        return *t.channels.back();
    }
    // A handshake for the channel, connected to the returned end of a stream pair.
    int attach(BondingChannel& c) {
        c.state = kChannelConnecting;
        c.localChannelSession = std::string(32, 'c');
        // The channel's pointer is null again once the handshake has ended, by failure or by a
        // start; the tests use that as the sign of the end.
        c.handshake = new TunnelHandshake(*tunnel, c);
        int ends[2];
        // SOCK_NONBLOCK holds for both ends. received() depends on it: on a blocking end its last
        // read would wait for ever.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
        EXPECT_TRUE(c.handshake->assignSocket(ends[0]));
        peers.push_back(ends[1]);
        return ends[1];
    }

    // Each piece is written and read by the loop before the next.
    void serve(const std::vector<std::string>& pieces, int to = -1) {
        // The pause after each write keeps the pieces apart, as the stream would otherwise be free
        // to join them into one read. A piece must fit the socket buffer whole, because a short
        // write fails the assertion.
        for (const std::string& piece : pieces) {
            ASSERT_EQ(::write(to == -1 ? peer : to, piece.data(), piece.size()),
                      ssize_t(piece.size()));
            settle();
        }
    }
    // The sleep gives the loop thread time to wake for what was written. The empty call is then
    // run by that same thread, so a pass under way is over before the test looks at the channel.
    void settle() {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        call_on_loop(loop, [] {});
    }
    // Takes the bytes out of the socket, so a second call returns just what was written since the
    // first. It reads the first channel's peer end and not those of channels attached later.
    std::string received() {
        std::string bytes;
        char chunk[65536];
        for (ssize_t n; (n = ::read(peer, chunk, sizeof chunk)) > 0;)
            bytes.append(chunk, size_t(n));
        return bytes;
    }
    // The JSON lines the client wrote after its request.
    std::vector<json> answers() {
        // The request is cut off only if it is still there; a test that has called received()
        // before has already taken it. An unfinished last line is dropped.
        std::string bytes = received();
        if (const size_t head = bytes.find("\r\n\r\n"); head != std::string::npos)
            bytes.erase(0, head + 4);
        std::vector<json> lines;
        for (size_t end; (end = bytes.find("\r\n")) != std::string::npos; bytes.erase(0, end + 2))
            lines.push_back(json::parse(bytes.substr(0, end)));
        return lines;
    }

    EPollThread loop{"main", 1, true};
    std::unique_ptr<BondingTunnel> tunnel;
    BondingChannel* channel = nullptr;
    int peer = -1;
    // The test's end for every attached channel, kept for closing; `peer` is the first of them.
    std::vector<int> peers;
};

// The flags are global to the process and would leak into the tests that follow. Resetting them in
// a destructor also covers a test left early by a failed ASSERT or an exception.
struct GlobalFlags {
    ~GlobalFlags() { global_flags::encryption = global_flags::tapInterface = false; }
};

// Works out the expected answer with OpenSSL directly: SHA-1 over challenge, constant and secret
// in this order, then Base64. Another order gives another digest.
std::string reference_response(const std::string& challenge, const std::string& secret) {
    const std::string text = challenge + TARVIK_AUTH_CONSTANT + secret;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 20 digest bytes make seven Base64 groups of four, 28 characters, and EVP_EncodeBlock
    // adds a terminating zero, which the conversion to a string below relies on.
    unsigned char encoded[29];
    EVP_EncodeBlock(encoded, digest, sizeof digest);
    return reinterpret_cast<char*>(encoded);
}

TEST(TunnelHandshake, RequestNamesTunnelAndChannelAndTheAnswerProvesThePassword) {
    Rig rig;
    EXPECT_EQ(rig.received(),
              "GET /tunnel/t1/connect/0 HTTP/1.1\r\nConnection: Upgrade\r\n"
              "Upgrade: --Tarvik-Tunnel\r\nHost: bonding.example\r\nVersion: 0100\r\n\r\n");
    rig.serve({kReply, kAuth});
    const std::vector<json> answers = rig.answers();
    ASSERT_EQ(answers.size(), 1u);
    const json& a = answers[0];
    EXPECT_EQ(a["response"], reference_response("c1", "secret"));
    EXPECT_EQ(a["response"].get<std::string>().size(), 28u);
    EXPECT_EQ(a["session"], rig.tunnel->localSession);
    EXPECT_EQ(a["channelSession"], std::string(32, 'c'));
    EXPECT_EQ(a["metadata"], json::object());
    // These two limits match the counts that start_line sends by default, so an unchanged start
    // agrees with the offer.
    EXPECT_EQ(a["maxFlowGroups"], 32);
    EXPECT_EQ(a["maxProxyFlows"], 1);
    EXPECT_EQ(a["reverseProxy"], true);
    EXPECT_EQ(a["transportMode"], 0);
    EXPECT_EQ(a["canTap"], false);
    EXPECT_EQ(a["interface"], "wan0");
    EXPECT_EQ(a["maxFragmentSize"], 1400);
    for (const char* absent : {"hmac", "preferSSL", "tunnelSettings", "channelSettings"})
        EXPECT_FALSE(a.contains(absent)) << absent;
}

TEST(TunnelHandshake, TheOfferFollowsSettingsAndFlags) {
    struct Case {
        bool encryptionFlag, preferTCP, preferSSL;
        int hashMode;
        int transportMode;
        json hmac;  // null: absent
        bool sslOffer;
    };
    // The first two rows show preferTCP choosing mode 1 and neither setting choosing mode 0. The
    // third sets the encryption flag together with preferTCP, and mode 2 wins. Of the hash modes
    // used here, 2 is sent as hmac, while 0 and 5 leave the member out.
    const Case cases[] = {
        {false, true, false, 0, 1, nullptr, false},
        {false, false, true, 2, 0, 2, true},
        {true, true, false, 5, 2, nullptr, true},
    };
    GlobalFlags restore;
    for (const Case& c : cases) {
        global_flags::encryption = c.encryptionFlag;
        Rig rig;
        // The request is out by now, but the offer is put together only when the auth message is
        // read, so settings made here still reach it.
        rig.channel->preferTCP = c.preferTCP;
        rig.channel->preferSSL = c.preferSSL;
        rig.channel->hashMode = c.hashMode;
        rig.serve({kReply, kAuth});
        const json a = rig.answers().at(0);
        EXPECT_EQ(a["transportMode"], c.transportMode);
        EXPECT_EQ(a.contains("hmac") ? a["hmac"] : json(), c.hmac);
        EXPECT_EQ(a.contains("preferSSL"), c.sslOffer);
    }
}

TEST(TunnelHandshake, SecretLimitsAndSettingsOfTheOffer) {
    Rig rig;
    rig.tunnel->usesClientCertificate = true;
    // More than 16 bits can count: the offer is cut to 65535, and the tunnel's own field is
    // lowered with it, not just the number sent.
    rig.tunnel->maxFlowCount = 100000;
    rig.tunnel->remoteSettingsValues = {{"x", 1}};
    rig.channel->remoteSettingsValues = json::object();
    rig.serve({kReply, kAuth});
    const json a = rig.answers().at(0);
    EXPECT_EQ(a["response"], reference_response("c1", "t1")) << "the tunnel name is the secret";
    EXPECT_EQ(a["maxFlowGroups"], 65535);
    EXPECT_EQ(rig.tunnel->maxFlowCount, 65535u);
    EXPECT_EQ(a["tunnelSettings"], json({{"x", 1}}));
    EXPECT_FALSE(a.contains("channelSettings")) << "an empty object is left out";
}

TEST(TunnelHandshake, MessagesAreReadWhateverWayTheyAreCut) {
    const std::string auth = kAuth;
    // In turn: all in one read; the auth line cut inside "action" and inside "auth"; the head cut
    // after "HTTP/1.1 2", with its rest arriving together with the first three bytes of the line;
    // and a line ended by a bare newline with a stray carriage return inside a word, which must be
    // dropped for the JSON to be readable.
    const std::vector<std::vector<std::string>> cuts = {
        {std::string(kReply) + auth},
        {kReply, auth.substr(0, 5), auth.substr(5, 9), auth.substr(14)},
        {std::string(kReply, 10), std::string(kReply + 10) + auth.substr(0, 3), auth.substr(3)},
        {kReply, "{\"action\":\"au\rth\",\"challenge\":\"c1\"}\n"},
    };
    for (const auto& pieces : cuts) {
        Rig rig;
        rig.serve(pieces);
        const std::vector<json> answers = rig.answers();
        ASSERT_EQ(answers.size(), 1u) << pieces.size();
        EXPECT_EQ(answers[0]["response"], reference_response("c1", "secret"));
    }
    Rig rig;
    rig.serve({std::string(kReply) + kAuth + kAuth});
    EXPECT_EQ(rig.answers().size(), 2u) << "every auth is answered";
}

// Each reply ends the handshake with one failure; nothing after the ending message is read.
TEST(TunnelHandshake, RepliesThatEndTheHandshake) {
    struct Case {
        std::string reply;
        int32_t failure;
        std::string logged;
    };
    const std::string lines = kReply;
    // The last two rows lie on either side of the line limit. 70000 characters without a newline
    // exceed 65536 and fail as a bad response, while 60000 brackets fit and get as far as the JSON
    // reader, whose error is a failed negotiation. Rows with an auth message behind the ending one
    // check that it stays unanswered.
    const Case cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", kFailureHandshake,
         "t1/wan0 Tunnel handshake failed: Switching Protocols"},
        {"HTTP/1.1 201\r\n\r\n", kFailureBadResponse, "Remote sent an unexpected response"},
        {"nonsense\r\n\r\n", kFailureBadResponse, "Remote sent an unexpected response"},
        {lines + "\r\n" + kAuth, kFailureNegotiation, "Negotiation failed: Error parsing JSON - "},
        {lines + "{\"action\":5}\r\n", kFailureNegotiation, "Error parsing JSON - [json.exception"},
        {lines + "[1]\r\n", kFailureNegotiation, "Error parsing JSON - "},
        {lines + "{\"action\":\"close\"}\r\n", kFailureNegotiation, "Error parsing JSON - "},
        {lines + "{\"action\":\"close\",\"reason\":\"Tunnel disabled\"}\r\n" + kAuth,
         kFailureNegotiation, "Negotiation failed: Tunnel disabled"},
        {lines + "{\"action\":\"ping\"}\n" + kAuth, kFailureNegotiation,
         "Negotiation failed: Remote sent unknown command"},
        {lines + std::string(70000, 'x'), kFailureBadResponse, "Handshake line longer than 65536"},
        {lines + std::string(30000, '[') + std::string(30000, ']') + "\n", kFailureNegotiation,
         "Error parsing JSON - "},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Rig rig;
        // Takes the request out of the socket, so that the empty result expected at the end speaks
        // only of bytes written after the reply.
        rig.received();
        rig.serve({c.reply});
        EXPECT_EQ(rig.channel->lastFailure, c.failure) << c.reply.substr(0, 60);
        EXPECT_TRUE(log.contains(c.logged)) << c.reply.substr(0, 60);
        EXPECT_EQ(rig.channel->state, kChannelDisconnected);
        EXPECT_EQ(rig.channel->handshake, nullptr);
        EXPECT_EQ(rig.received(), "")
            << "nothing answered after the end: " << c.reply.substr(0, 60);
    }
}

TEST(TunnelHandshake, AHeadThatNeverEndsIsCutOffAtTheBuffer) {
    LogCapture log;
    Rig rig;
    // Four pieces make exactly 131072 bytes, and the fifth goes beyond. The loop also stops as
    // soon as the handshake is gone, because a write to a closed connection would fail the
    // assertion in serve.
    const std::string piece(32768, 'h');
    for (int i = 0; i < 5 && rig.channel->handshake != nullptr; ++i)
        rig.serve({piece});
    EXPECT_EQ(rig.channel->lastFailure, kFailureBadResponse);
    EXPECT_TRUE(log.contains("Reply head longer than 131072 bytes"));
}

// Only the head has to fit the buffer: lines that arrive with it beyond its end are read.
TEST(TunnelHandshake, LinesBehindALargeHeadInTheSameReadAreRead) {
    Rig rig;
    // The head takes 22 + 3 + 130000 + 4 = 130029 bytes and fits the 131072. The hundred auth
    // lines of 36 bytes bring the whole to 133629, so a limit applied to all the bytes, not just
    // the head, would fail here.
    std::string bytes = "HTTP/1.1 201 Created\r\nX: " + std::string(130000, 'a') + "\r\n\r\n";
    for (int i = 0; i < 100; ++i)
        bytes += kAuth;
    // Handed to onData directly, since a socket might deliver this much in several reads and the
    // case needs it in one.
    call_on_loop(rig.loop,
                 [&] { rig.channel->handshake->onData(bytes.data(), int(bytes.size())); });
    EXPECT_EQ(rig.answers().size(), 100u);
    EXPECT_EQ(rig.channel->lastFailure, 0);
}

TEST(TunnelHandshake, PeerThatClosesEarlyIsReportedOnce) {
    LogCapture log;
    Rig rig;
    // The stream ends in the middle of the status line. Only the writing side is shut down, so the
    // client meets an end of stream while the test's descriptor stays open.
    rig.serve({"HTTP/1.1 20"});
    ::shutdown(rig.peer, SHUT_WR);
    rig.settle();
    EXPECT_EQ(rig.channel->lastFailure, kFailureClosed);
    EXPECT_EQ(rig.channel->state, kChannelDisconnected);
    EXPECT_TRUE(log.contains("t1/wan0 Connection was closed remotely"));
}

TEST(TunnelHandshake, StartHandsTheConnectionOverWithWhatFollowedIt) {
    Rig rig;
    const std::string text = R"({"a":1})";
    // A response packet made by hand: sequence 9, type 7, the tunnel's index 0xffff and length 7.
    // The braces build the string from single characters, which keeps the zero bytes that a C
    // string would end at.
    std::string response = {0, 9, 7, 0, 0, 0, char(0xff), char(0xff), char(text.size()), 0};
    // One write carries everything, so the packet can already be in the handshake's hands when it
    // reads the start line. It then has to pass these bytes on, or the settings below would stay
    // unset.
    rig.serve({std::string(kReply) + kAuth + start_line() + response + text});
    EXPECT_EQ(rig.channel->state, kChannelConnected);
    EXPECT_EQ(rig.channel->handshake, nullptr);
    EXPECT_NE(rig.channel->controlConnection->descriptor(), -1);
    EXPECT_EQ(rig.tunnel->remoteSettings, json::parse(text)) << "read by the control connection";
    EXPECT_EQ(rig.tunnel->remoteSession, "S1");
    EXPECT_EQ(rig.channel->remoteChannelSession, "R1");
    EXPECT_EQ(rig.tunnel->udpHost, "bonding.example");
    EXPECT_EQ(rig.tunnel->udpPort, "44343");
    std::string bytes = rig.received();
    // The auth answer ends with the last line break in the stream, so what remains is the binary
    // part: the tunnel's request with sequence 0, then that of channel 0 with sequence 1.
    bytes.erase(0, bytes.rfind("\r\n") + 2);
    const std::string tunnelValues = {0, 0, 5, 0, 0, 0, char(0xff), char(0xff)};
    const std::string channelValues = {0, 1, 5, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, tunnelValues + channelValues)
        << "both values requests went out on the taken-over connection";
}

TEST(TunnelHandshake, StartMessagesAndWhatTheyNegotiate) {
    struct Case {
        json members;
        int32_t failure;  // 0: started
        std::string logged;
    };
    // Against the 32 flow groups and 1 proxy flow offered, fewer are accepted with a log line (16)
    // and more are refused (40, or 2 proxy flows). Leaving both out still starts. The default
    // message has no "net", so the null there removes nothing and the row tests the plain start.
    const Case cases[] = {
        {{{"flowGroups", 16}}, 0, "Remote can only handle 16 flow groups, 32 were requested."},
        {{{"flowGroups", 40}}, kFailureNegotiation, "Negotiation failed: Flow group negotiation"},
        {{{"proxyFlows", 2}}, kFailureNegotiation, "Flow group negotiation failed"},
        {{{"flowGroups", nullptr}, {"proxyFlows", nullptr}}, 0, "Legacy endpoint!"},
        {{{"net", nullptr}}, 0, "Legacy endpoint - how did you even get this version?"},
        {{{"maxFragmentSize", 1200}}, 0, "t1 Remote set max fragment size to 1200"},
        {{{"port", 44343}}, kFailureNegotiation, "Error parsing JSON - "},
        {{{"session", nullptr}}, kFailureNegotiation, "Error parsing JSON - "},
        {{{"transportMode", 3}}, kFailureBadResponse, "Remote sent an unexpected response"},
        {{{"transportMode", 2}, {"hmac", 3}},
         kFailureNegotiation,
         "Negotiation failed: Encryption needs a packet hash, not hmac mode 3"},
        {{{"preferSSL", false}}, 0, "t1 starting new session"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Rig rig;
        rig.serve({std::string(kReply) + kAuth + start_line(c.members)});
        EXPECT_EQ(rig.channel->lastFailure, c.failure) << c.members;
        EXPECT_TRUE(log.contains(c.logged)) << c.members;
        EXPECT_EQ(rig.channel->handshake, nullptr);
        if (c.failure != 0) {
            EXPECT_EQ(rig.channel->state, kChannelDisconnected) << c.members;
        }
    }
}

TEST(TunnelHandshake, NewSessionSettlesTheTunnel) {
    GlobalFlags restore;
    Rig rig;
    // Raised so that the server's 4 proxy flows lie within the offer; with the default of 1 they
    // would be refused.
    rig.tunnel->maxProxyFlowCount = 100;
    rig.serve({std::string(kReply) + kAuth +
               start_line({{"maxFragmentSize", 2000},
                           {"useTap", true},
                           {"bondingEnabled", false},
                           {"proxyFlows", 4},
                           {"reverseProxy", true},
                           {"maxBandwidth", 20},
                           {"net",
                            {{"ip", "10.1.0.2"},
                             {"gateway", "10.1.0.1"},
                             {"netmask", "16"},
                             {"dns", "10.1.0.53"},
                             {"routes", {"10.2.0.0/16", "10.3.0.0/16", "10.2.0.0/16"}}}}})});
    const ChannelHost& t = *rig.tunnel;
    EXPECT_EQ(rig.channel->state, kChannelConnected);
    // The server's 2000 does not raise the size above the 1400 that the client offered.
    EXPECT_EQ(t.maxFragmentSize, 1400u);
    EXPECT_FALSE(t.tapFlag) << "only with the tapInterface flag";
    EXPECT_FALSE(t.bondingEnabled);
    EXPECT_EQ(t.ipFlowCount, 32);
    EXPECT_EQ(t.proxyFlowCount, 4);
    EXPECT_TRUE(t.reverseProxy);
    EXPECT_EQ(t.serverBandwidthLimit, 20u);
    EXPECT_EQ(t.clientAddress, "10.1.0.2");
    EXPECT_EQ(t.gateway, "10.1.0.1");
    EXPECT_EQ(t.netmask, "16");
    EXPECT_EQ(t.dns, "10.1.0.53");
    // The route sent twice is kept once, and the order of first appearance stays.
    EXPECT_EQ(t.routes, (std::vector<std::string>{"10.2.0.0/16", "10.3.0.0/16"}));
}

TEST(TunnelHandshake, TooManyFlowsInAllAreRefused) {
    Rig rig;
    rig.tunnel->maxFlowCount = 65535;
    rig.tunnel->maxProxyFlowCount = 100;
    // Each count is within its own offer, 65334 of 65535 and 100 of 100, so neither limit alone
    // explains the refusal.
    rig.serve({std::string(kReply) + kAuth +
               start_line({{"flowGroups", 65334}, {"proxyFlows", 100}, {"reverseProxy", true}})});
    EXPECT_EQ(rig.channel->lastFailure, kFailureNegotiation);
}

// A second channel of the running session joins it; another session while it is in use is
// refused.
TEST(TunnelHandshake, FurtherChannelsJoinTheRunningSessionOnly) {
    Rig rig;
    rig.serve({std::string(kReply) + kAuth + start_line()});
    ASSERT_EQ(rig.channel->state, kChannelConnected);
    // A marker: a start that settles the tunnel anew would overwrite it, so finding it unchanged
    // shows that neither the joining nor the refused channel touched the session's values.
    rig.tunnel->udpHost = "kept";

    for (const auto& [session, failure] :
         {std::pair<std::string, int32_t>{"S1", 0}, {"S2", kFailureSession}}) {
        BondingChannel* second = nullptr;
        int end = -1;
        // Adding a channel changes a tunnel that the loop is already serving, so it is done on the
        // loop thread. onConnected is not called for these channels; the handshake reads the reply
        // without having written a request.
        call_on_loop(rig.loop, [&] {
            second = &Rig::add(*rig.tunnel);
            end = rig.attach(*second);
        });
        rig.serve(
            {std::string(kReply) + kAuth + start_line({{"session", session}, {"host", "other"}})},
            end);
        EXPECT_EQ(second->lastFailure, failure) << session;
        EXPECT_EQ(rig.tunnel->udpHost, "kept") << session;
        EXPECT_EQ(rig.tunnel->remoteSession, "S1");
    }
}

}  // namespace
