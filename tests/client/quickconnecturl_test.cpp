/*
 * Runs a table of URLs through QuickConnectUrl::parse and compares the fields it fills in, then
 * parses twice with one object to show that no earlier value survives. The table covers the
 * defaults for scheme, port and path as well as the forms that are refused.
 */
#include "quickconnecturl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct UrlCase {
    const char* name;
    std::string url;
    bool valid;
    bool plain;
    std::string host;
    std::string port;
    std::string path;
};

class QuickConnectUrlParse : public testing::TestWithParam<UrlCase> {};

TEST_P(QuickConnectUrlParse, SplitsSchemeHostPortAndPath) {
    const UrlCase& c = GetParam();
    QuickConnectUrl url;
    ASSERT_EQ(url.parse(c.url), c.valid) << c.url;
    // The fields are not compared after a refused parse, so their values in those rows have no
    // effect.
    if (!c.valid)
        return;
    EXPECT_EQ(url.plain, c.plain);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
}

// Without a scheme the URL counts as plain, with port 80. The port is kept as text, so a service
// name passes, and a colon after the first slash belongs to the path. A port needs a path after
// it, though a bare host gets "/".
INSTANTIATE_TEST_SUITE_P(
    Urls, QuickConnectUrlParse,
    testing::Values(
        UrlCase{"HttpsWithQuery", "https://qc.example/qc/get?x=1", true, false, "qc.example", "443",
                "/qc/get?x=1"},
        UrlCase{"HttpWithPort", "http://qc.example:8080/q", true, true, "qc.example", "8080", "/q"},
        UrlCase{"HttpsWithPort", "https://qc.example:8443/", true, false, "qc.example", "8443",
                "/"},
        UrlCase{"NoScheme", "qc.example/q", true, true, "qc.example", "80", "/q"},
        UrlCase{"HttpsNoPath", "https://qc.example", true, false, "qc.example", "443", "/"},
        UrlCase{"ServiceNamePort", "http://10.0.0.1:http/a:b/c", true, true, "10.0.0.1", "http",
                "/a:b/c"},
        // The scheme is case-sensitive: "HTTPS" is a host name here.
        UrlCase{"UpperCaseScheme", "HTTPS://qc.example/", false, true, "", "", ""},
        UrlCase{"PortWithoutPath", "https://qc.example:8443", false, false, "", "", ""},
        UrlCase{"EmptyPort", "https://qc.example:/x", false, false, "", "", ""},
        UrlCase{"EmptyHost", "https:///path", false, false, "", "", ""},
        UrlCase{"EmptyHostWithPort", "http://:80/", false, false, "", "", ""},
        UrlCase{"Empty", "", false, false, "", "", ""}),
    [](const testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

// The second URL names neither scheme nor port, so a leftover plain == false or port "1" would
// show.
TEST(QuickConnectUrl, ParsingAgainForgetsTheEarlierUrl) {
    QuickConnectUrl url;
    ASSERT_TRUE(url.parse("https://a:1/x"));
    ASSERT_TRUE(url.parse("b/y"));
    EXPECT_TRUE(url.plain);
    EXPECT_EQ(url.port, "80");
    EXPECT_EQ(url.host, "b");
}

}  // namespace
