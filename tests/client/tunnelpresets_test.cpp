// Presets through real files: the loader's format rules and reference chains, and what applying
// a preset does to a tunnel and its channels.
#include "tunnelpresets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "settings/jsonutilities.h"
#include "temp_directory.h"
#include "tunnel/bondingtunnel.h"

namespace {

using nlohmann::json;

// Members are built in the order they stand: the tunnel takes the address of the loop, so the loop
// must be declared before it and is destroyed after it.
struct Presets : ::testing::Test {
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the loader opens the file. Another call replaces the earlier text.
    void load(const std::string& text) {
        std::ofstream(dir.file("presets.json")) << text;
        presets.load(dir.file("presets.json"));
    }

    TempDirectory dir;
    LogCapture log;
    TunnelPresets presets;
    EPollThread loop{"main", 5, false};
    BondingTunnel tunnel{&loop};
};

// The loader accepts all of this, odd parts included: "alias" reaches "lte" in two steps through
// "middle" and its own name is not used, and "other" is not an object. "empty", "novalues" and
// "broken" have no usable values and are refused only when applied. "mobileAggressive" is what
// configureChannel takes when the request names no preset.
constexpr const char* kPresetFile = R"({
  "channel": {
    "lte": {"name": "Mobile", "interface": "LTE", "description": "fast",
            "values": {"maximumLatency": 400}},
    "plain": {"name": "Mobile", "values": {"maximumLatency": 300},
              "remoteValues": {"mode": "x"}},
    "fixed": {"name": "Wired", "values": {"priority": 7}},
    "mobileAggressive": {"name": "Aggressive", "values": {"maximumLatency": 500}},
    "alias": {"reference": "middle", "name": "dropped"},
    "middle": {"reference": "lte"},
    "empty": {"name": "Nothing"}
  },
  "tunnel": {
    "default": {"name": "Default", "values": {"encryption": true, "unknownSetting": 1},
                "remoteValues": {"serverSide": 2}},
    "novalues": {"name": "None"},
    "broken": {"name": "Broken", "values": [1]}
  },
  "other": 5
})";

TEST_F(Presets, ReferenceChainsStoreTheEndPresetUnderTheReferringKey) {
    load(kPresetFile);
    ASSERT_EQ(presets.channelPresets().size(), 7u);
    ASSERT_EQ(presets.tunnelPresets().size(), 3u);
    const TunnelPreset& alias = presets.channelPresets().at("alias");
    EXPECT_EQ(alias.name, "Mobile");
    EXPECT_EQ(alias.interface, "LTE");
    EXPECT_EQ(alias.description, "fast");
    EXPECT_EQ(alias.values, json({{"maximumLatency", 400}}));
    // Without "remoteValues" the remote side gets the same content as "values", here the latency
    // of 400.
    EXPECT_EQ(alias.remoteValues, alias.values);
    const TunnelPreset& plain = presets.channelPresets().at("plain");
    EXPECT_EQ(plain.interface, "Mobile");  // no "interface": the name
    EXPECT_EQ(plain.remoteValues, json({{"mode", "x"}}));
    EXPECT_TRUE(presets.channelPresets().at("empty").values.is_null());
    // The name stands in for a missing interface in a channel preset; a tunnel preset keeps it
    // empty.
    EXPECT_TRUE(presets.tunnelPresets().at("default").interface.empty());
}

// Any format error empties both tables, also of what was stored before it.
TEST_F(Presets, BrokenFilesEmptyBothTablesWithOneLogLine) {
    // A valid section to set beside a broken one: were it kept after the error, the tunnel table
    // would not be empty. The last case turns this round with a good channel section, so the
    // result does not hang on which section is read first.
    const std::string good = R"("tunnel": {"t": {"name": "T", "values": {}}})";
    const struct {
        const char* what;
        std::string text;
        const char* logged;
    } cases[] = {
        {"empty file", "", "Error: "},
        {"not JSON", "{\"channel\": ", "Error: "},
        {"root is an array", "[]", "does not hold a JSON object"},
        {"section is a scalar", "{" + good + ", \"channel\": 3}", "section \"channel\""},
        {"section is a non-empty array", "{" + good + ", \"channel\": [1]}", "section \"channel\""},
        {"preset is not an object", "{" + good + ", \"channel\": {\"a\": 1}}", "is not an object"},
        {"name missing", "{" + good + ", \"channel\": {\"a\": {\"values\": {}}}}", "name"},
        {"name not a text", "{" + good + ", \"channel\": {\"a\": {\"name\": 1}}}", "type must be"},
        {"interface not a text",
         "{" + good + ", \"channel\": {\"a\": {\"name\": \"A\", \"interface\": 1}}}",
         "type must be"},
        {"unknown reference", "{" + good + ", \"channel\": {\"a\": {\"reference\": \"zz\"}}}",
         "refers to \"zz\", which does not exist"},
        {"reference not a text", "{" + good + ", \"channel\": {\"a\": {\"reference\": 2}}}",
         "type must be"},
        {"reference to itself", "{" + good + ", \"channel\": {\"a\": {\"reference\": \"a\"}}}",
         "refers in a circle"},
        {"reference cycle",
         "{\"channel\": {\"b\": {\"name\": \"B\"}, \"c\": {\"reference\": \"d\"}, "
         "\"d\": {\"reference\": \"c\"}}, " +
             good + "}",
         "refers in a circle"},
        {"broken tunnel section after a good channel section",
         R"({"channel": {"a": {"name": "A"}}, "tunnel": {"t": {"reference": "u"}}})",
         "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        load(c.text);
        EXPECT_TRUE(presets.channelPresets().empty());
        EXPECT_TRUE(presets.tunnelPresets().empty());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Error processing presets file at " +
                                         dir.file("presets.json") + ". Error: "))
            << lines[0];
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    }
}

// A missing file is logged and leaves the tables empty. A section given as an empty array counts
// as one without presets, while [1] in the test above is an error. A preset needs no values to be
// stored.
TEST_F(Presets, MissingFileOrSectionsMeanNoPresets) {
    presets.load(dir.file("presets.json"));
    EXPECT_TRUE(log.contains("Could not find preset file " + dir.file("presets.json")));
    EXPECT_TRUE(presets.channelPresets().empty());
    load(R"({"channel": [], "tunnel": {"t": {"name": "T"}}})");
    EXPECT_TRUE(presets.channelPresets().empty());
    EXPECT_EQ(presets.tunnelPresets().size(), 1u);
    EXPECT_FALSE(presets.applyTunnelPreset("none", tunnel));
}

TEST_F(Presets, TunnelPresetSetsValuesAndReplacesTheRemoteSettings) {
    load(kPresetFile);
    // The refusals of "novalues" and "broken" must leave this value alone, and the accepted preset
    // must drop it.
    tunnel.remoteSettingsValues = {{"old", 1}};
    EXPECT_FALSE(presets.applyTunnelPreset("novalues", tunnel));
    EXPECT_FALSE(presets.applyTunnelPreset("broken", tunnel));
    EXPECT_EQ(tunnel.remoteSettingsValues, json({{"old", 1}}));
    EXPECT_FALSE(presets.applyTunnelPreset("missing", tunnel));
    ASSERT_TRUE(presets.applyTunnelPreset("default", tunnel));
    EXPECT_TRUE(tunnel.encryption);
    // Replaced, not merged: "old" is gone. "encryption" is not there either, since the preset has
    // "remoteValues" of its own.
    EXPECT_EQ(tunnel.remoteSettingsValues, json({{"serverSide", 2}}));
}

// The display name is the preset's interface followed by the name given to addChannel in brackets,
// and a channel that already has a name keeps it. Name and priority are also written into the
// remote settings, on top of the preset's remote values.
TEST_F(Presets, ChannelPresetGivesTheDisplayNameAndTheRemoteValues) {
    load(kPresetFile);
    BondingChannel& wwan = *tunnel.addChannel("wwan0");
    // "alias" ends at "lte", whose interface "LTE" gives "LTE (wwan0)". That preset has no
    // priority, so the argument 3 is used, here and on the remote side.
    ASSERT_TRUE(presets.applyChannelPreset(wwan, "alias", 3));
    EXPECT_EQ(wwan.name, "LTE (wwan0)");
    EXPECT_EQ(wwan.maximumLatency, 400u);
    EXPECT_EQ(wwan.priority, 3);
    EXPECT_EQ(wwan.remoteSettingsValues,
              json({{"maximumLatency", 400}, {"name", "LTE (wwan0)"}, {"priority", 3}}));

    BondingChannel& eth = *tunnel.addChannel("eth0");
    eth.name = "uplink";
    ASSERT_TRUE(presets.applyChannelPreset(eth, "fixed", 3));
    EXPECT_EQ(eth.name, "uplink");
    EXPECT_EQ(eth.priority, 7);  // the preset's own priority wins over the argument
    EXPECT_EQ(eth.remoteSettingsValues, json({{"priority", 7}, {"name", "uplink"}}));

    BondingChannel& usb = *tunnel.addChannel("usb0");
    // This preset's own "remoteValues" are used, so its maximumLatency of 300 is not among the
    // remote settings. A negative priority is accepted.
    ASSERT_TRUE(presets.applyChannelPreset(usb, "plain", -2));
    EXPECT_EQ(usb.name, "Mobile (usb0)");
    EXPECT_EQ(usb.remoteSettingsValues,
              json({{"mode", "x"}, {"name", "Mobile (usb0)"}, {"priority", -2}}));

    // Emptied first so that anything a refused call writes would show: "empty" exists but has no
    // values, "unknown" does not exist.
    usb.remoteSettingsValues = json::object();
    EXPECT_FALSE(presets.applyChannelPreset(usb, "empty", 1));
    EXPECT_FALSE(presets.applyChannelPreset(usb, "unknown", 1));
    EXPECT_EQ(usb.remoteSettingsValues, json::object());
}

// Where preset and request both set a member, the request's value remains: the latency of 400 from
// "lte" ends as 600 through the request's "values".
TEST_F(Presets, ConfigureChannelAppliesThePresetBeforeTheRequestsMembers) {
    load(kPresetFile);
    BondingChannel& plainConfig = *tunnel.addChannel("wwan0");
    // Switched off so that the true below must come from configureChannel, which enables a channel
    // unless the request says otherwise.
    plainConfig.enabled = false;
    presets.configureChannel(plainConfig, json(), kAccessLocal);
    EXPECT_EQ(plainConfig.maximumLatency, 500u);  // the default preset
    EXPECT_EQ(plainConfig.priority, 0);
    EXPECT_EQ(plainConfig.name, "Aggressive (wwan0)");
    EXPECT_TRUE(plainConfig.enabled);

    BondingChannel& full = *tunnel.addChannel("eth0");
    presets.configureChannel(full,
                             {{"name", "Fibre"},
                              {"preset", "lte"},
                              {"priority", 4},
                              {"upstream", {{"min", 1}, {"max", 20}}},
                              {"downstream", {{"min", 2}, {"max", 30}}},
                              {"enabled", false},
                              {"values", {{"maximumLatency", 600}}}},
                             kAccessLocal);
    EXPECT_EQ(full.name, "Fibre");
    EXPECT_EQ(full.priority, 4);
    EXPECT_EQ(full.maximumLatency, 600u);
    // Upstream limits land in the channel's own bandwidth fields, downstream limits in the remote
    // ones.
    EXPECT_EQ(full.minBandwidth, 1u);
    EXPECT_EQ(full.maxBandwidth, 20u);
    EXPECT_EQ(full.minRemoteBandwidth, 2u);
    EXPECT_EQ(full.maxRemoteBandwidth, 30u);
    EXPECT_FALSE(full.enabled);
    EXPECT_EQ(full.remoteSettingsValues["name"], "Fibre");

    log.clear();
    BondingChannel& missing = *tunnel.addChannel("usb0");
    // An unknown preset is only logged: nothing is thrown and the channel is still enabled.
    presets.configureChannel(missing, {{"preset", "unknown"}}, kAccessLocal);
    EXPECT_TRUE(log.contains("Could not apply channel preset"));
    EXPECT_TRUE(missing.enabled);
}

// A block with one of "min" and "max" names the missing one and takes neither; the preset stays
// applied.
TEST_F(Presets, ConfigureChannelRefusesAHalfBandwidthBlock) {
    load(kPresetFile);
    BondingChannel& channel = *tunnel.addChannel("wwan0");
    const struct {
        json config;
        const char* message;
    } cases[] = {
        {{{"upstream", {{"min", 2}}}}, "'upstream' needs both 'min' and 'max'; 'max' is missing."},
        {{{"upstream", {{"max", 2}}}}, "'upstream' needs both 'min' and 'max'; 'min' is missing."},
        {{{"downstream", {{"max", 3}}}},
         "'downstream' needs both 'min' and 'max'; 'min' is missing."},
        {{{"downstream", json::object()}},
         "'downstream' needs both 'min' and 'max'; 'min' is missing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        try {
            presets.configureChannel(channel, c.config, kAccessLocal);
            ADD_FAILURE() << "accepted";
        } catch (const RequestError& e) {
            EXPECT_EQ(e.type(), "invalid_arg");
            EXPECT_STREQ(e.what(), c.message);
        }
        // The 500 comes from the default preset, applied before the block was refused: a
        // configureChannel that throws does not undo its earlier steps.
        EXPECT_EQ(channel.maximumLatency, 500u);
        EXPECT_EQ(channel.minBandwidth, 0u);
        EXPECT_EQ(channel.maxBandwidth, 0u);
        EXPECT_EQ(channel.minRemoteBandwidth, 0u);
        EXPECT_EQ(channel.maxRemoteBandwidth, 0u);
    }
}

// A member of the wrong JSON type comes out as the library's own type_error, not as RequestError,
// so a caller has to expect both.
TEST_F(Presets, ConfigureChannelPassesTypeErrorsOn) {
    load(kPresetFile);
    BondingChannel& channel = *tunnel.addChannel("wwan0");
    // Below zero, above the 4294967295 that 32 bits hold, a number written as text, and a
    // fraction: none is cut, converted or rounded.
    for (const json& bad : {json(-1), json(5000000000), json("3"), json(1.5)}) {
        SCOPED_TRACE(bad.dump());
        // "min" is given so that the check for a complete pair passes and only the type of "max"
        // can be at fault.
        EXPECT_THROW(presets.configureChannel(channel, {{"downstream", {{"max", bad}, {"min", 0}}}},
                                              kAccessLocal),
                     json::type_error);
    }
    EXPECT_THROW(presets.configureChannel(channel, {{"upstream", 5}}, kAccessLocal),
                 json::type_error);
    EXPECT_EQ(channel.maximumLatency, 500u);
    EXPECT_THROW(presets.configureChannel(channel, {{"enabled", "yes"}}, kAccessLocal),
                 json::type_error);
}

TEST_F(Presets, WithoutPresetsTheDefaultIsReportedMissing) {
    presets.load(dir.file("presets.json"));
    BondingChannel& channel = *tunnel.addChannel("wwan0");
    // The failed default preset does not stop the call: no display name is made, but the channel
    // ends up enabled.
    presets.configureChannel(channel, json(), kAccessLocal);
    EXPECT_TRUE(log.contains("Could not apply default channel preset"));
    EXPECT_TRUE(channel.name.empty());
    EXPECT_TRUE(channel.enabled);
}

}  // namespace
