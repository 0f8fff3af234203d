// The shipped page in headless Chromium against the real web interface: the monitor's schema and
// samples, a settings change made through the page's form, and a wrong key refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "web_interface_fixture.h"
#include "webdriver_session.h"

namespace {

using nlohmann::json;

constexpr const char* kStateScript = "return JSON.stringify(window.tarvik.state);";
// What a failure shows.
constexpr const char* kSummaryScript =
    "const s = window.tarvik && window.tarvik.state;"
    "return s ? [s.monitor, s.config, s.samples, s.replies.length].join(' ') : 'no page';";

class BrowserTest : public testing::Test, public WebInterfaceFixture {
  protected:
    void SetUp() override {
        if (access(kChromiumPath, X_OK) != 0 || access(kChromeDriverPath, X_OK) != 0)
            GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/setup "
                            "installs them)";
        std::filesystem::copy_file(TARVIK_WWW_DIR "/index.html", root.file("index.html"));
        port_ = listen();
        ASSERT_NE(port_, 0);
    }

    std::string page(const std::string& key) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/#tunnel=car&key=" + key;
    }
    json pageState(WebDriverSession& browser) {
        return json::parse(browser.execute(kStateScript).get<std::string>());
    }

    uint16_t port_ = 0;
};

TEST_F(BrowserTest, PageShowsTheMonitorAndChangesSettings) {
    WebDriverSession browser;
    browser.navigate(page(kConfigKey));
    ASSERT_TRUE(
        browser.eventually("const s = window.tarvik && window.tarvik.state;"
                           "return !!s && s.samples >= 40 && s.replies.length >= 1;"))
        << browser.execute(kSummaryScript);

    const json state = pageState(browser);
    EXPECT_EQ(state["monitor"], "open");
    EXPECT_EQ(state["config"], "open");
    EXPECT_EQ(state["schema"]["global"].size(), 4u);
    EXPECT_EQ(state["schema"]["channel"].size(), 10u);
    EXPECT_EQ(state["schema"]["names"], json({"lo"}));
    EXPECT_EQ(state["lastSample"].size(), 2u);
    // About 50 ms apart: the tick's interval, stretched a little by a busy machine.
    const json& times = state["sampleTimes"];
    const double mean =
        (times.back().get<double>() - times.front().get<double>()) / double(times.size() - 1);
    EXPECT_GE(mean, 45.0);
    EXPECT_LE(mean, 250.0);
    // A chart per series: 4 for the tunnel, 10 for its one channel.
    EXPECT_EQ(browser.execute("return document.querySelectorAll('#monitor canvas').length;"), 14);
    EXPECT_EQ(state["replies"][0]["action"], "get");

    // The user's way: change a field of the settings form and save it.
    browser.execute(
        "const input = [...document.querySelectorAll('#settings input')]"
        ".find(i => i.dataset.path === '[\"maxConcurrentChannels\"]');"
        "input.value = '2'; document.getElementById('save').click(); return true;");
    ASSERT_TRUE(
        browser.eventually("return window.tarvik.state.replies.some(r => r.action === 'set');"));
    const json reply = pageState(browser)["replies"].back();
    EXPECT_EQ(reply["result"], "ok");
    EXPECT_EQ(reply["values"]["maxConcurrentChannels"]["value"], 2);
    uint32_t applied = 0;
    call_on_loop(main, [&] { applied = main.tunnel.ipQoSGroup.maxConcurrentChannels; });
    EXPECT_EQ(applied, 2u);

    browser.navigate(page("wrong"));
    EXPECT_TRUE(
        browser.eventually("const s = window.tarvik.state;"
                           "return s.monitor === 'refused' && s.config === 'refused';"))
        << browser.execute(kSummaryScript);
    EXPECT_EQ(pageState(browser)["samples"], 0);
}

}  // namespace
