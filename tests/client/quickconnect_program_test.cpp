// Quicksetup codes given to a running meroclient: a quick-connect code in the command file asks
// the test service over HTTPS for the tunnel's data and the client connects to the server it
// names over its two links; a second quick-connect code is refused; direct codes and codes that
// cannot be used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "quickconnect_service.h"
#include "server_network.h"
#include "tunnel_client.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kPassword = "qc-s3cret";
constexpr const char* kInvalid = R"({"result":"error","type":"invalid_quicksetup"})";

// The test's own encoder, so that a fault of the client's decoder cannot cancel out.
std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

json quicksetup(const json& code) {
    return {{"target", "tunnel"}, {"action", "quicksetup"}, {"data", base64(code.dump())}};
}

// The client's system trust store is the test's CA only: the quick-connect context and the
// channels' context both trust it from there.
struct TrustedCa {
    TrustedCa() {
        write_file(dir.file("ca.pem"), ca.pem());
        setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    }
    ~TrustedCa() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
    TempDirectory dir;
    TestCertificateAuthority ca{"Quick Connect Program CA"};
    TestIdentity service = ca.issue("127.0.0.1", "IP:127.0.0.1");
};

TEST(QuickConnectProgramTest, CodeInTheCommandFileConnectsToTheServerTheServiceNames) {
    TrustedCa trust;
    std::unique_ptr<ServerNetwork> network;
    std::unique_ptr<QuickConnectService> service;
    const std::string log = trust.dir.file("client.log");
    TunnelClient client([&](const PrivateNamespace& ns) {
        network = std::make_unique<ServerNetwork>(ns, trust.ca);
        ns.runInside([&] { service = std::make_unique<QuickConnectService>(&trust.service); });
        service->setReply({{"json",
                            {{"result", "ok"},
                             {"server", ServerNetwork::kServiceAddress},
                             {"tunnel", "qt"},
                             {"password", kPassword},
                             {"keepAlive", 1}}}});
        const std::string url = "https://127.0.0.1:" + std::to_string(service->port()) + "/qc";
        return json::array(
            {{{"target", "system"}, {"action", "set-log"}, {"verbosity", 9}, {"file", log}},
             {{"target", "tunnel"},
              {"action", "create-interfaces"},
              {"interfaces", {{"cl0", {{"enabled", true}}}, {"cl1", {{"enabled", true}}}}}},
             {{"target", "tunnel"}, {"action", "set-meta"}, {"info", {{"site", "depot"}}}},
             quicksetup({{"u", url}, {"m", {{"fleet", 7}}}})});
    });
    ASSERT_TRUE(network && network->ready());
    network->server().setScript({{"password", kPassword}});
    ASSERT_TRUE(client.ready()) << client.process().errors();

    const json status = client.waitForConnected(2);
    ASSERT_EQ(status["channelConnected"], 2) << status.dump() << json(service->requests()).dump();
    EXPECT_EQ(status["tunnel"], "qt");
    EXPECT_EQ(status["endpoint"], "10.71.100.1:443");
    const auto requests = service->requests();
    ASSERT_GE(requests.size(), 1u);
    const json body = json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body["action"], "request");
    EXPECT_EQ(body["meta"], json({{"fleet", 7}}));
    EXPECT_EQ(body["info"]["site"], "depot");
    EXPECT_THAT(body["info"]["build"].get<std::string>(), HasSubstr("-"));
    EXPECT_TRUE(network->server().waitFor(
        "request", [](const json& e) { return e["line"] == "GET /tunnel/qt/connect/0 HTTP/1.1"; }));

    // One quick-connect code per process.
    EXPECT_EQ(client.ask(quicksetup({{"u", "https://127.0.0.1:1/other"}})),
              R"({"result":"error"})");
    EXPECT_TRUE(client.process().logged("Can only process one quick connect code"));
    EXPECT_THAT(client.process().errors(), Not(HasSubstr(kPassword)));
    EXPECT_THAT(client.process().errors(), Not(HasSubstr(base64(R"({"u")"))));

    // The manager goes after the lookup thread and before the tunnel it configures.
    client.process().signal(SIGTERM);
    EXPECT_EQ(client.process().exitCode(), 0);
    const std::string text = read_file(log);
    const size_t lookup = text.find("Released the lookup thread");
    const size_t manager = text.find("Released the quick-connect manager");
    const size_t tunnel = text.find("Released the client tunnel");
    EXPECT_TRUE(lookup < manager && manager < tunnel && tunnel != std::string::npos) << text;
}

// A direct code names the tunnel and queues its servers while the command file runs; codes that
// cannot be used change nothing.
TEST(QuickConnectProgramTest, DirectCodesAndCodesThatCannotBeUsed) {
    const json direct = {{"t", "car-9"}, {"p", kPassword}, {"s", "127.0.0.1"}, {"sp", "8443"}};
    TunnelClient client(json::array({quicksetup(direct)}));
    ASSERT_TRUE(client.ready()) << client.process().errors();
    EXPECT_EQ(client.status().find(R"("endpoint":"127.0.0.1:8443")") != std::string::npos, true)
        << client.status();
    const json settings = client.askJson({{"action", "get"}, {"meta", false}})["values"];
    EXPECT_EQ(settings["name"], "car-9");
    EXPECT_EQ(settings["password"], kPassword) << "shown to the local level as designed";

    const json unusable[] = {
        {{"target", "tunnel"}, {"action", "quicksetup"}},
        {{"target", "tunnel"}, {"action", "quicksetup"}, {"data", 5}},
        {{"target", "tunnel"}, {"action", "quicksetup"}, {"data", "not base64 json"}},
        quicksetup(json::array({1})),
        quicksetup({{"t", "x"}, {"p", "y"}}),
        quicksetup({{"t", "x"}, {"p", "y"}, {"s", "h"}, {"sp", 8443}}),
        quicksetup({{"u", "https://h:8443"}}),
    };
    for (const json& request : unusable)
        EXPECT_EQ(client.ask(request), kInvalid) << request.dump();
    EXPECT_EQ(client.askJson({{"action", "get"}, {"meta", false}})["values"]["name"], "car-9");
    EXPECT_THAT(client.process().errors(), Not(HasSubstr(kPassword)));
}

}  // namespace
