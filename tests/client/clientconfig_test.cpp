// The "tunnel" control target of a running meroclient, through its control link: every action's
// reply, what the actions change, and the tun device and memory actions inside the namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "quickconnect_service.h"
#include "server_network.h"
#include "tunnel_client.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// Replies are compared as exact text, so these constants also fix the order of members: "result"
// comes first in kInvalidCertificate but "message" in kBadName.
constexpr const char* kOk = R"({"result":"ok"})";
constexpr const char* kError = R"({"result":"error"})";
constexpr const char* kJsonFail = R"({"result":"error","type":"json_parse_fail"})";
constexpr const char* kNoInterface = R"({"result":"error","type":"no_interface"})";
constexpr const char* kSetFailed = R"({"result":"error","type":"setValues_failed"})";
constexpr const char* kInvalidCertificate = R"({"result":"error","message":"invalid certificate"})";
constexpr const char* kBadName =
    R"({"message":"'name' must not be empty nor hold blanks, control bytes, '/', '?' or '%'.",)"
    R"("result":"error","type":"invalid_arg"})";

// The first tunnel preset and the channel preset are what a plain "create" applies, while "other"
// takes effect only through "set-preset". The tests recognise each by its number: 2, 20 or 7.
const json kPresets = {
    {"tunnel",
     {{"bonding", {{"name", "Bonding"}, {"values", {{"maxConcurrentChannels", 2}}}}},
      {"other", {{"name", "Other"}, {"values", {{"advancedSettings", {{"maxBandwidth", 7}}}}}}}}},
    {"channel",
     {{"mobileAggressive",
       {{"name", "Mobile"}, {"interface", "LTE"}, {"values", {{"maxBandwidth", 20}}}}}}},
};

// The braces around "lo" make an array of one name. The tunnel thus starts with a single channel
// at index 0, and index 1 is the first that does not exist.
const json kCreate = {{"target", "tunnel"},
                      {"action", "create"},
                      {"name", "t1"},
                      {"password", "pw"},
                      {"interfaces", {"lo"}}};

// One authority with two identities: "client" gives a matching certificate and key, "other" a key
// that does not belong to that certificate. The authority must stay the first member, as the
// initializers of the other two use it.
struct Certificates {
    TestCertificateAuthority ca{"Client Config Test CA"};
    TestIdentity client = ca.issue("cert-tunnel", "DNS:cert-tunnel");
    TestIdentity other = ca.issue("other", "DNS:other");
};

// {"m0": "v", "m1": "v", ...} with `count` members.
json many_members(int count) {
    // Starting from an object makes a count of 0 give {} instead of null.
    json info = json::object();
    for (int i = 0; i < count; ++i)
        info["m" + std::to_string(i)] = "v";
    return info;
}

// With "meta" false the reply holds bare values, so a setting is read directly by name; the
// described form wraps each one in a further "value" member.
json settings_of(TunnelClient& client) {
    return client.askJson({{"action", "get"}, {"meta", false}})["values"];
}

// One client answers the whole table in order, so a case meets the state its predecessors left.
// That is why "delete", which empties the tunnel, comes last.
TEST(ClientConfigTest, EveryActionRepliesAsSpecifiedOverTheControlLink) {
    TunnelClient client(json::array({kCreate}), kPresets);
    ASSERT_TRUE(client.ready()) << client.process().errors();
    const Certificates pki;
    const std::string certificate = client.dir().file("client.pem");
    const std::string otherKey = client.dir().file("other.key");
    // The certificate itself is good, so the cases with a missing or foreign key get past it and
    // fail at the key.
    ASSERT_TRUE(write_file(certificate, pem_of(pki.client.certificate.get())));
    // A key of another kind loads beside the certificate and then fails the pairing check; one of
    // the same kind is refused on loading.
    const PkeyPtr edKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    ASSERT_TRUE(write_file(otherKey, pem_of(edKey.get())));
    const std::string sameKindKey = client.dir().file("same-kind.key");
    ASSERT_TRUE(write_file(sameKindKey, pem_of(pki.other.key.get())));

    // The order matters for "set-meta": three members are accepted first, and later 9 of 70 are
    // refused. So 61 went in, which with the three earlier ones makes the limit of 64. Moving or
    // adding a "set-meta" case changes that 9.
    const struct {
        json request;
        std::string reply;
    } cases[] = {
        {{{"action", "dance"}}, R"({"result":"error","type":"unknown_action"})"},
        {json::object(), kJsonFail},
        {{{"action", "create"}, {"name", 5}},
         R"({"message":"'name' property with type string expected.","result":"error",)"
         R"("type":"invalid_arg"})"},
        {{{"action", "create"}, {"name", "a b"}}, kBadName},
        {{{"action", "create"}, {"name", "t/1"}}, kBadName},
        {{{"action", "create"}, {"name", "t?x"}}, kBadName},
        {{{"action", "create"}, {"name", "t%41"}}, kBadName},
        {{{"action", "create"}, {"name", "t\x01"}}, kBadName},
        {{{"action", "create"}, {"name", ""}}, kBadName},
        {{{"action", "create"},
          {"name", "t1"},
          {"password", "pw"},
          {"values", {{"maxConcurrentChannels", "many"}}}},
         R"({"message":"Could not set one or more properties.","result":"error",)"
         R"("type":"setvalues_failed"})"},
        {{{"action", "set"}, {"values", {{"maxConcurrentChannels", "many"}}}}, kSetFailed},
        {{{"action", "set"}, {"values", {{"maxConcurrentChannels", 3}}}},
         R"({"result":"ok","action":"set"})"},
        {{{"action", "set"}}, kJsonFail},
        {{{"action", "get-interface"}, {"index", 1}}, kNoInterface},
        {{{"action", "get-interface"}, {"index", -1}}, kNoInterface},
        {{{"action", "get-interface"}, {"index", "0"}}, kJsonFail},
        {{{"action", "set-interface"}, {"index", 1}, {"values", json::object()}}, kNoInterface},
        {{{"action", "set-interface"}, {"index", 0}, {"values", {{"priority", "high"}}}},
         kSetFailed},
        {{{"action", "set-interface"}, {"index", 0}, {"values", {{"priority", 4}}}}, kOk},
        {{{"action", "set-remote-interface"}, {"index", 7}}, kNoInterface},
        {{{"action", "set-remote-interface"}, {"index", 0}, {"values", {{"x", 1}}}}, kOk},
        {{{"action", "add-interface"}, {"interface", "lo"}, {"values", {{"priority", "x"}}}},
         kSetFailed},
        {{{"action", "add-interface"}}, kJsonFail},
        {{{"action", "update-interfaces"}, {"interfaces", json::array()}},
         R"({"message":"'interfaces' must be of type object.","result":"error",)"
         R"("type":"invalid_input"})"},
        {{{"action", "create-interfaces"}, {"interfaces", "lo"}},
         R"({"message":"'interfaces' should be of type object.","result":"error",)"
         R"("type":"invalid_input"})"},
        {{{"action", "update-interfaces"}, {"interfaces", {{"lo", 5}}}}, kJsonFail},
        {{{"action", "update-interfaces"}, {"interfaces", {{"lo", {{"upstream", {{"min", 2}}}}}}}},
         R"({"message":"'upstream' needs both 'min' and 'max'; 'max' is missing.",)"
         R"("result":"error","type":"invalid_arg"})"},
        {{{"action", "set-root-ca"}}, kError},
        {{{"action", "set-root-ca"}, {"file", "missing.pem"}}, kInvalidCertificate},
        {{{"action", "set-certificate"}, {"cert", "missing.pem"}, {"key", "missing.key"}},
         kInvalidCertificate},
        {{{"action", "set-certificate"}, {"cert", certificate}, {"key", "missing.key"}},
         R"({"result":"error","message":"invalid keyfile"})"},
        {{{"action", "set-certificate"}, {"cert", certificate}, {"key", sameKindKey}},
         R"({"result":"error","message":"invalid keyfile"})"},
        {{{"action", "set-certificate"}, {"cert", certificate}, {"key", otherKey}},
         R"({"result":"error","message":"key could not be verified"})"},
        {{{"action", "embed-certs"}, {"cert", "junk"}, {"key", "junk"}, {"root", "junk"}}, kError},
        {{{"action", "embed-certs"}, {"cert", "junk"}}, kJsonFail},
        {{{"action", "set-cert-check"}, {"enabled", "yes"}}, kJsonFail},
        {{{"action", "set-cert-check"}, {"enabled", false}}, kOk},
        {{{"action", "add-server"}, {"host", "h"}, {"port", 443}}, kJsonFail},
        {{{"action", "add-server"}, {"host", "h"}}, kOk},
        {{{"action", "set-preset"}, {"preset", "none"}}, kError},
        {{{"action", "set-preset"}, {"preset", "other"}}, kOk},
        {{{"action", "set-meta"}, {"info", {{"build", "x"}, {"site", "A"}, {"n", 1}}}}, kOk},
        {{{"action", "set-meta"}, {"info", json::array()}}, kJsonFail},
        {{{"action", "set-meta"}, {"info", {{"long", std::string(1100, 'x')}}}},
         R"({"message":"1 member(s) of 'info' not added: at most 64 members of at most 1024 )"
         R"(bytes each.","result":"error","type":"invalid_arg"})"},
        {{{"action", "set-meta"}, {"info", many_members(70)}},
         R"({"message":"9 member(s) of 'info' not added: at most 64 members of at most 1024 )"
         R"(bytes each.","result":"error","type":"invalid_arg"})"},
        {{{"action", "enable-layer2"}, {"bridge", "br0"}, {"tapname", "tap9"}}, kOk},
        {{{"action", "set-remote"}, {"values", {{"a", 1}}}}, kOk},
        {{{"action", "set-user-config"}, {"file", client.dir().file("user.json")}}, kOk},
        {{{"action", "reset"}}, kOk},
        {{{"action", "disallow-swap"}}, kOk},
        {{{"action", "update-packetSize"}, {"value", "big"}}, kJsonFail},
        {{{"action", "update-packetSize"}, {"value", 1000}}, kOk},
        {{{"action", "set-ifname"}, {"name", "tvk0"}}, kOk},
        {{{"action", "delete"}}, kOk},
    };
    // A mismatch does not end the loop, so one run shows all the wrong replies, each with its
    // request.
    for (const auto& c : cases)
        EXPECT_EQ(client.ask(c.request), c.reply) << c.request.dump();
    // These replies are a bare error or a general message, so the log has to name the cause.
    EXPECT_TRUE(client.process().logged("Could not parse \"missing.pem\"")) << "set-root-ca";
    EXPECT_TRUE(client.process().logged("Could not read certs embedded in config"));
    // The password is looked for with its quotes, the form it has in a request, so logging a whole
    // request would be caught.
    EXPECT_THAT(client.process().errors(), Not(HasSubstr("\"pw\""))) << "no password logged";
}

// Replies alone do not show what an action did, so the settings are read back after the steps. The
// steps build on each other and on the tunnel from the startup request.
TEST(ClientConfigTest, ActionsChangeTheTunnelAndDeleteEmptiesIt) {
    TunnelClient client(json::array({kCreate}), kPresets);
    ASSERT_TRUE(client.ready()) << client.process().errors();
    json settings = settings_of(client);
    EXPECT_EQ(settings["name"], "t1");
    EXPECT_EQ(settings["maxConcurrentChannels"], 2) << "the default tunnel preset";
    EXPECT_EQ(settings["interfaces"][0]["name"], "lo") << "named after its interface";
    EXPECT_EQ(settings["interfaces"][0]["maxBandwidth"], 20) << "the default channel preset";

    // The packet size is held between 500 and 1400 bytes.
    for (const auto& [asked, applied] : {std::pair{100, 500}, {9000, 1400}, {900, 900}}) {
        // 100 is raised to 500, 9000 is cut to 1400 and 900 is taken as it is. The reply is "ok"
        // each time, so only the settings show the limit. The step from 500 to 1400 also shows
        // that the size may grow here, unlike on a connected tunnel.
        EXPECT_EQ(client.ask({{"action", "update-packetSize"}, {"value", asked}}), kOk);
        EXPECT_EQ(settings_of(client)["advancedSettings"]["maxFragmentSize"], applied) << asked;
    }
    EXPECT_EQ(client.ask({{"action", "set-preset"}, {"preset", "other"}}), kOk);
    EXPECT_EQ(settings_of(client)["advancedSettings"]["maxBandwidth"], 7);

    // A certificate in the request names the tunnel after its common name.
    const Certificates pki;
    // This action takes the PEM texts themselves, where "set-certificate" takes file names. All
    // three parts belong together here, so the name changes from "t1" to "cert-tunnel".
    EXPECT_EQ(client.ask({{"action", "embed-certs"},
                          {"cert", pem_of(pki.client.certificate.get())},
                          {"key", pem_of(pki.client.key.get())},
                          {"root", pki.ca.pem()}}),
              kOk);
    EXPECT_EQ(settings_of(client)["name"], "cert-tunnel");
    // The request carried the private key in clear, so its PEM header would show up here if the
    // request were logged.
    EXPECT_THAT(client.process().errors(), Not(HasSubstr("PRIVATE KEY")));

    // One interface kept, one new name taking over the channel left over, then fewer names.
    EXPECT_EQ(
        client.ask({{"action", "create-interfaces"},
                    {"interfaces", {{"b0", {{"enabled", true}}}, {"lo", "mobileAggressive"}}}}),
        kOk);
    // "lo" is kept and "b0" is no longer named, so "c0" takes over its channel and the count stays
    // at two. A text as the value names a channel preset; an object gives the settings themselves.
    EXPECT_EQ(client.ask({{"action", "update-interfaces"},
                          {"interfaces",
                           {{"lo", "mobileAggressive"},
                            {"c0", {{"name", "new"}, {"values", {{"interface", "c0"}}}}}}}}),
              kOk);
    settings = settings_of(client);
    // Asserted, because the lines below index both entries.
    ASSERT_EQ(settings["interfaces"].size(), 2u) << settings.dump();
    EXPECT_EQ(settings["interfaces"][0]["interface"], "lo");
    EXPECT_EQ(settings["interfaces"][1]["interface"], "c0");
    EXPECT_EQ(settings["interfaces"][1]["name"], "new");
    // No channel preset is called "x". The action still replies "ok" and "lo" stays enabled; only
    // the log tells of the preset.
    EXPECT_EQ(client.ask({{"action", "update-interfaces"}, {"interfaces", {{"lo", "x"}}}}), kOk);
    settings = settings_of(client);
    EXPECT_EQ(settings["interfaces"][0]["enabled"], true);
    EXPECT_EQ(settings["interfaces"][1]["enabled"], false) << "left over, disabled, still listed";
    EXPECT_TRUE(client.process().logged("Could not apply channel preset \"x\""));

    EXPECT_EQ(client.ask({{"action", "delete"}}), kOk);
    // With host, port and address empty only their separators are left: ":" for the endpoint and
    // "/24" for the client address.
    EXPECT_EQ(client.status(),
              R"({"action":"status","build":"B","channelConnected":0,"channels":[],)"
              R"("clientIp":"/24","currentIncoming":0,"currentOutgoing":0,"endpoint":":",)"
              R"("endpointIndex":0,"gatewayIp":"169.254.19.1","result":"ok",)"
              R"("status":"disconnected","totalIncoming":0,"totalOutgoing":0,"tunnel":""})");
}

// Each channel holds megabytes of tables: a request naming thousands of interfaces, by any of
// the actions that make channels, stops at the tunnel's bound and the client serves on.
TEST(ClientConfigTest, RequestsNamingThousandsOfInterfacesStopAtTheChannelBound) {
    TunnelClient client(json::array());
    ASSERT_TRUE(client.ready()) << client.process().errors();
    // The same number of entries in the three forms the actions take: an array of names, an object
    // keyed by name, and an array of settings objects.
    json names = json::array();
    json byName = json::object();
    json items = json::array();
    for (int i = 0; i < 40000; ++i) {
        names.push_back("n" + std::to_string(i));
        byName["m" + std::to_string(i)] = json::object();
        items.push_back(json::object());
    }
    const std::string full =
        R"({"message":"A tunnel holds at most 32 channels.","result":"error","type":"invalid_arg"})";
    const auto channels = [&] { return client.askJson({{"action", "status"}})["channels"].size(); };
    // The refusal undoes nothing: the tunnel exists afterwards with 32 channels, so it has to be
    // deleted before the next action can start from none.
    EXPECT_EQ(client.ask({{"action", "create"}, {"name", "t1"}, {"interfaces", names}}), full);
    EXPECT_EQ(channels(), 32u);
    EXPECT_EQ(client.ask({{"action", "delete"}}), kOk);
    // Forty thousand members of objects: parsed in one linear pass, answered at once.
    EXPECT_EQ(client.ask({{"action", "create-interfaces"}, {"interfaces", byName}}), full);
    // These two meet a tunnel that is full already, the second with just one name, and get the
    // same reply as the request that filled it.
    EXPECT_EQ(client.ask({{"action", "update-interfaces"}, {"interfaces", byName}}), full);
    EXPECT_EQ(client.ask({{"action", "add-interface"}, {"interface", "one-more"}}), full);
    EXPECT_EQ(channels(), 32u);
    EXPECT_EQ(client.ask({{"action", "delete"}}), kOk);
    // The settings list takes what fits and ignores the rest.
    EXPECT_EQ(client.ask({{"action", "set"}, {"values", {{"interfaces", items}}}}),
              R"({"result":"ok","action":"set"})");
    // The reply to "set" was "ok" although 32 of 40000 entries fitted, so the count and the log
    // are what show the bound.
    EXPECT_EQ(channels(), 32u);
    EXPECT_TRUE(client.process().logged("Cannot add a channel: the tunnel has 32 already"));
}

TEST(ClientConfigTest, SetIfnameRenamesTheTunDeviceInsideTheNamespace) {
    TunnelClient client(json::array());
    ASSERT_TRUE(client.ready()) << client.process().errors();
    // Checked first, so that the absence of tun0 further down can only come from the rename.
    ASSERT_EQ(client.inside("ip link show tun0 >/dev/null"), 0);
    EXPECT_EQ(client.ask({{"action", "set-ifname"}, {"name", "tvkmobile0"}}), kOk);
    EXPECT_EQ(client.inside("ip link show tvkmobile0 >/dev/null"), 0);
    // The old name must be gone: the device was renamed, not joined by a second one.
    EXPECT_NE(client.inside("ip link show tun0 >/dev/null 2>&1"), 0);
    // Fifteen characters are refused, and so is a name that is taken.
    EXPECT_EQ(client.ask({{"action", "set-ifname"}, {"name", "abcdefghijklmno"}}), kOk);
    // A veth pair brings a second device into the namespace, so that "taken0" is in use. The
    // kernel itself accepts names of fifteen characters, so the refusal of the one before is the
    // client's own.
    ASSERT_EQ(client.inside("ip link add taken0 type veth peer name taken1"), 0);
    EXPECT_EQ(client.ask({{"action", "set-ifname"}, {"name", "taken0"}}), kOk);
    // Both refused requests were answered with "ok", so the device still having its earlier name
    // and the two log lines are the evidence.
    EXPECT_EQ(client.inside("ip link show tvkmobile0 >/dev/null"), 0);
    EXPECT_TRUE(client.process().logged("longer than 14 characters"));
    EXPECT_TRUE(client.process().logged("Could not rename interface tvkmobile0 to taken0"));
}

// The listener of the first "enable-proxy" moves to the second one's address; without proxy
// flows an accepted connection is closed.
TEST(ClientConfigTest, EnableProxyListensAndASecondOneMovesTheListener) {
    TunnelClient client(json::array({{{"target", "tunnel"},
                                      {"action", "enable-proxy"},
                                      {"host", "127.0.0.1"},
                                      {"port", "7101"}}}));
    ASSERT_TRUE(client.ready()) << client.process().errors();
    // With /dev/null as its input socat sends nothing and ends at once, so its exit status only
    // tells whether the connection was accepted. It runs inside the namespace, where the listener
    // is.
    const auto reaches = [&](const char* port) {
        return client.inside(std::string("socat -u OPEN:/dev/null TCP:127.0.0.1:") + port +
                             " 2>/dev/null") == 0;
    };
    EXPECT_TRUE(reaches("7101"));
    // The client may handle the accepted connection only after socat has ended, hence a wait
    // instead of a single look at the log.
    EXPECT_TRUE(
        client.process().waitForLog("Attempted to create proxy connection, but proxy is disabled"));
    EXPECT_EQ(client.ask({{"action", "enable-proxy"},
                          {"host", "127.0.0.1"},
                          {"port", "7102"},
                          {"interface", "cl0"}}),
              kOk);
    EXPECT_TRUE(reaches("7102"));
    // The old port must refuse by now; otherwise the second request would have added a listener
    // instead of moving the first.
    EXPECT_FALSE(reaches("7101"));
    EXPECT_TRUE(client.process().logged(R"(Proxy listening at "127.0.0.1":"7102")"));
    // The port has to be a text: the number 7103 is refused, where "7102" was taken.
    EXPECT_EQ(client.ask({{"action", "enable-proxy"}, {"host", "127.0.0.1"}, {"port", 7103}}),
              kJsonFail);
}

// The sanitizer's runtime turns mlockall into a no-op, so only a plain build can show the lock.
TEST(ClientConfigTest, DisallowSwapLocksTheProcessMemory) {
#if defined(__SANITIZE_ADDRESS__)  // GCC
    GTEST_SKIP() << "AddressSanitizer ignores mlockall";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)  // clang
    GTEST_SKIP() << "AddressSanitizer ignores mlockall";
#endif
#endif
    TunnelClient client(json::array());
    ASSERT_TRUE(client.ready()) << client.process().errors();
    // Reads the locked memory from the process status in /proc. The 6 skips "VmLck:", and stol
    // passes over the blanks and stops before "kB". A missing line gives -1, which fails both
    // checks below instead of passing for "nothing locked".
    const auto locked_kb = [&] {
        const std::string status =
            read_file("/proc/" + std::to_string(client.process().pid()) + "/status");
        const size_t at = status.find("VmLck:");
        return at == std::string::npos ? -1L : std::stol(status.substr(at + 6));
    };
    // Nothing may be locked beforehand, or the growth below would not prove that the action did
    // it.
    EXPECT_EQ(locked_kb(), 0);
    EXPECT_EQ(client.ask({{"action", "disallow-swap"}}), kOk);
    EXPECT_GT(locked_kb(), 0);
}

// Every number as "N", so that a reply's shape and fixed texts compare as one text.
json shape(const json& value) {
    // Parsed whole numbers from 0 up are unsigned. A negative number or a fraction stays as it is
    // and makes the comparison fail, so the shape also tells that the counters are not negative.
    if (value.is_number_unsigned())
        return "N";
    json out = value;
    // Goes down through objects and arrays and replaces the members in the copy, so the caller's
    // value is unchanged.
    if (value.is_structured())
        for (auto& member : out)
            member = shape(member);
    return out;
}

// The expected status text of one channel, with the same text for every counter, the latencies and
// the uptime. Pass 0 to compare with a raw reply, or N with its quotes to compare with the output
// of shape().
std::string channel_status(const std::string& interface, bool on, const std::string& state,
                           const std::string& counter) {
    const std::string counters = R"({"received":)" + counter + R"(,"receivedLost":)" + counter +
                                 R"(,"sent":)" + counter + R"(,"sentAcked":)" + counter +
                                 R"(,"sentLost":)" + counter + "}";
    return R"({"enabled":)" + std::string(on ? "true" : "false") + R"(,"interface":")" + interface +
           R"(","lastError":"No Error","stats":{"current":)" + counters + R"(,"currentLatency":)" +
           counter + R"(,"idleLatency":)" + counter + R"(,"inTransit":)" + counter +
           R"(,"total":)" + counters + R"(},"status":")" + state + R"(","uptime":)" + counter + "}";
}

// Two channels, each bound to its own link, before and after they reach the test bonding server.
TEST(ClientConfigTest, StatusOfTwoChannelsBeforeAndAfterTheyConnect) {
    // The channels are created disabled, so the first status is taken with nothing under way and
    // all counters at 0. Enabling them later starts the connections.
    ServerAuthority authority;
    TunnelClient client(json::array(
        {authority.trustRequest(),
         ServerNetwork::create_tunnel_request(),
         {{"target", "tunnel"},
          {"action", "create-interfaces"},
          {"interfaces", {{"cl0", {{"enabled", false}}}, {"cl1", {{"enabled", false}}}}}}}));
    ASSERT_TRUE(client.ready()) << client.process().errors();
    // The server side is built in the client's namespace, so the client has to be up first.
    ServerNetwork network(client.ns(), authority);
    ASSERT_TRUE(network.ready());
    network.server().setScript({{"password", "pw"}});

    // The endpoint is known from the startup request before anything connects, while the client
    // address is still empty.
    EXPECT_EQ(client.status(),
              R"({"action":"status","build":"B","channelConnected":0,"channels":[)" +
                  channel_status("cl0", false, "disconnected", "0") + "," +
                  channel_status("cl1", false, "disconnected", "0") +
                  R"(],"clientIp":"/24","currentIncoming":0,"currentOutgoing":0,)"
                  R"("endpoint":"10.71.100.1:443","endpointIndex":0,)"
                  R"("gatewayIp":"169.254.19.1","result":"ok","status":"disconnected",)"
                  R"("totalIncoming":0,"totalOutgoing":0,"tunnel":"t1"})");

    for (int index : {0, 1})
        EXPECT_EQ(
            client.ask(
                {{"action", "set-interface"}, {"index", index}, {"values", {{"enabled", true}}}}),
            kOk);
    json status = client.waitForConnected(2);
    ASSERT_EQ(status["channelConnected"], 2) << status.dump() << client.process().errors();
    // The build text depends on the binary, so a fixed one takes its place. The number of
    // connected channels was checked above, because shape() hides it.
    status["build"] = "B";
    // Only numbers are masked: the addresses, the states and "No Error" must match exactly. Client
    // address and gateway now differ from those before the connection.
    EXPECT_EQ(shape(status).dump(),
              R"({"action":"status","build":"B","channelConnected":"N","channels":[)" +
                  channel_status("cl0", true, "connected", R"("N")") + "," +
                  channel_status("cl1", true, "connected", R"("N")") +
                  R"(],"clientIp":"10.77.0.2/24","currentIncoming":"N","currentOutgoing":"N",)"
                  R"("endpoint":"10.71.100.1:443","endpointIndex":"N","gatewayIp":"10.77.0.1",)"
                  R"("result":"ok","status":"connected","totalIncoming":"N",)"
                  R"("totalOutgoing":"N","tunnel":"t1"})");
    // Each channel's connection is bound to its link and leaves from that link's address.
    for (const char* link : {"10.71.0.2%cl0", "10.71.1.2%cl1"})
        EXPECT_EQ(
            client.inside(std::string("ss -tn | grep -q \"") + link + ":[0-9]* *10.71.100.1:443\""),
            0)
            << link;

    // While connected the packet size only shrinks. (The test server's remote settings carry
    // bare values, which the plain form of "get" cannot convert: the described form is read.)
    const auto packetSize = [&] {
        // In the described form each setting, and the group around it, is an object with its own
        // "value", hence the longer path.
        return client.askJson(
            {{"action", "get"}})["values"]["advancedSettings"]["value"]["maxFragmentSize"]["value"];
    };
    // 1450 is cut to the upper limit of 1400, which is the size in use, so nothing changes. 1300
    // is smaller and is applied, and the log then shows the reduction and the restart.
    EXPECT_EQ(client.ask({{"action", "update-packetSize"}, {"value", 1450}}), kOk);
    EXPECT_EQ(packetSize(), 1400);
    EXPECT_EQ(client.ask({{"action", "update-packetSize"}, {"value", 1300}}), kOk);
    EXPECT_EQ(packetSize(), 1300);
    EXPECT_TRUE(client.process().waitForLog("Reducing maximum packet size from 1400 to 1300"));
    EXPECT_TRUE(client.process().waitForLog("Restarting tunnel t1"));
}

// The search moves on by one character after each hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Without "set-root-ca" the channels check the server against the system's trust store alone:
// a server of an unknown authority is refused before the upgrade request, whose session texts
// key the data transport, is sent. Only "set-cert-check" false lets them connect, and the log
// says so once for both channels.
TEST(ClientConfigTest, ServerOfAnUnknownAuthorityIsRefusedUntilChecksAreTurnedOff) {
    // Unlike in the test above, no request makes this authority known to the client, so its
    // certificate has no trusted root.
    TestCertificateAuthority unknown{"unknown test CA"};
    TunnelClient client(
        json::array({ServerNetwork::create_tunnel_request(),
                     {{"target", "tunnel"},
                      {"action", "create-interfaces"},
                      {"interfaces", {{"cl0", json::object()}, {"cl1", json::object()}}}}}));
    ASSERT_TRUE(client.ready()) << client.process().errors();
    ServerNetwork network(client.ns(), unknown);
    ASSERT_TRUE(network.ready());
    network.server().setScript({{"password", "pw"}});

    json status;
    // True once no listed channel shows another error. The reply is kept in status, so the
    // assertion below can print the last one seen.
    const auto refused = [&] {
        status = client.askJson({{"action", "status"}});
        for (const json& channel : status["channels"])
            if (channel["lastError"] != "Remote certificate could not be validated")
                return false;
        return true;
    };
    ASSERT_TRUE(wait_until(refused, std::chrono::seconds(20))) << status.dump();
    EXPECT_EQ(status["channelConnected"], 0);
    EXPECT_TRUE(network.server().waitFor("tls-failed"));
    // The refusals came before any upgrade request was sent: the server saw TLS fail and counted
    // no request from either channel.
    EXPECT_EQ(network.server().count("request"), 0u);
    EXPECT_TRUE(client.process().logged("Certificate could not be validated"));

    const std::string warning = "without checking its certificate";
    // The warning must be absent while checks are on; only then does the count at the end show
    // that turning them off caused it.
    EXPECT_FALSE(client.process().logged(warning));
    EXPECT_EQ(client.ask({{"action", "set-cert-check"}, {"enabled", false}}), kOk);
    // Nothing but the check was changed, so the refused channels have to try again by themselves.
    status = client.waitForConnected(2, std::chrono::seconds(30));
    ASSERT_EQ(status["channelConnected"], 2) << status.dump() << client.process().errors();
    // Two channels connected without a check, yet the warning may stand in the log only once.
    EXPECT_EQ(occurrences(client.process().errors(), warning), 1u) << client.process().errors();
}

}  // namespace
