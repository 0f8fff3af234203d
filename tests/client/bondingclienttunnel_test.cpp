// Reading the tunnel's user configuration back from a real file over what a command file set,
// and emptying the tunnel.
#include "bondingclienttunnel.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utilities.h"
#include "eventloop/epollthread.h"
#include "temp_directory.h"

namespace {

using nlohmann::json;

// A tunnel as a command file would leave it, with a name and two channels, and a path for the user
// configuration in a temporary directory. Each test gets a fresh one.
struct UserConfiguration : ::testing::Test {
    UserConfiguration() {
        tunnel.name = "fromCommandFile";
        tunnel.addChannel("wwan0");
        tunnel.addChannel("eth0");
        tunnel.userConfigurationPath = dir.file("user.json");
    }
    // Writes the text as the user file and loads it into the same tunnel, so several reads in one
    // test build on each other's state.
    bool read(const std::string& text) {
        write_file(tunnel.userConfigurationPath, text);
        return tunnel.readUserConfiguration();
    }

    // The tunnel holds a pointer to the loop, so it is declared last and destroyed first.
    TempDirectory dir;
    EPollThread loop{"main", 5, false};
    BondingClientTunnel tunnel{&loop};
};

TEST_F(UserConfiguration, SavedValuesOverrideTheCommandFile) {
    // Neither the unknown member nor the third entry of "remoteChannels", for which there is no
    // channel, makes the read fail.
    ASSERT_TRUE(read(R"({"config": {"name": "saved", "encryption": true, "unknown": 1},
                         "remote": {"tree": 1},
                         "remoteChannels": [{"c": 0}, {"c": 1}, {"c": 2}]})"));
    EXPECT_EQ(tunnel.name, "saved");
    EXPECT_TRUE(tunnel.encryption);
    EXPECT_EQ(tunnel.remoteSettings, json({{"tree", 1}}));
    EXPECT_EQ(tunnel.channels[0]->remoteSettings, json({{"c", 0}}));
    EXPECT_EQ(tunnel.channels[1]->remoteSettings, json({{"c", 1}}));  // the third has no channel
    EXPECT_FALSE(tunnel.settings.changed);                            // nothing new to save
}

// What was applied before the fault stays; the rest keeps the command file's values.
TEST_F(UserConfiguration, BrokenFilesKeepTheCommandFilesConfiguration) {
    const struct {
        const char* what;
        const char* text;
        // Whether "remote" is expected to be applied although the read fails: yes as soon as the
        // text is a JSON object that holds it.
        bool remoteApplied;
    } cases[] = {
        {"not JSON", R"({"config": )", false},
        {"empty file", "", false},
        {"not an object", "[1, 2]", false},
        {"no config", R"({"remote": {"tree": 1}, "remoteChannels": [{"c": 0}]})", true},
        {"config not an object", R"({"remote": {"tree": 1}, "config": 5})", true},
        {"remoteChannels an object",
         R"({"remote": {"tree": 1}, "remoteChannels": {"a": 1}, "config": {"name": "x"}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so that a tree applied by the case before cannot pass for this
        // one's.
        tunnel.remoteSettings = nullptr;
        EXPECT_FALSE(read(c.text));
        // In the last case the file holds the name "x", yet it is not applied: the bad
        // "remoteChannels" stops the read before "config" takes effect.
        EXPECT_EQ(tunnel.name, "fromCommandFile");
        EXPECT_EQ(tunnel.remoteSettings, c.remoteApplied ? json({{"tree", 1}}) : json());
    }
    // Left by the "no config" case, whose channel entry was applied before the missing member
    // failed the read; the later cases do not disturb it.
    EXPECT_EQ(tunnel.channels[0]->remoteSettings, json({{"c", 0}}));
}

TEST_F(UserConfiguration, NoPathOrNoFile) {
    // An empty path means there is nothing to read and counts as success, whereas a path to a
    // missing file is a failure.
    tunnel.userConfigurationPath.clear();
    EXPECT_TRUE(tunnel.readUserConfiguration());
    tunnel.userConfigurationPath = dir.file("missing.json");
    EXPECT_FALSE(tunnel.readUserConfiguration());
    EXPECT_EQ(tunnel.name, "fromCommandFile");
}

TEST_F(UserConfiguration, ClearedTunnelHasNothingLeftAndTakesNewChannels) {
    tunnel.password = "secret";
    tunnel.serverEndpoints = {{"192.0.2.7", "443"}};
    tunnel.serverHost = "192.0.2.7";
    // This list and the QoS group hold plain pointers to the channels, so both must be emptied
    // when the channels go.
    tunnel.connectedChannels = {tunnel.channels[0].get()};
    tunnel.ipQoSGroup.setChannels(tunnel.connectedChannels);
    tunnel.clear();
    EXPECT_TRUE(tunnel.channels.empty());
    EXPECT_TRUE(tunnel.connectedChannels.empty());
    EXPECT_TRUE(tunnel.ipQoSGroup.channels().empty());
    EXPECT_TRUE(tunnel.serverEndpoints.empty());
    // One comparison for four texts: only the colon is left when the name, password, host and port
    // are all empty.
    EXPECT_EQ(tunnel.name + tunnel.password + tunnel.serverHost + ":" + tunnel.serverPort, ":");
    EXPECT_EQ(tunnel.settings.toJson(kAccessLocal, false)["interfaces"], json::array());

    BondingChannel* channel = tunnel.addChannel("wwan0");
    // Numbering starts again at 0, as for a new tunnel.
    EXPECT_EQ(channel->index, 0u);
    EXPECT_EQ(tunnel.settings.toJson(kAccessLocal, false)["interfaces"].size(), 1u);
}

// A shutdown notice from the server disconnects every channel and moves the tunnel on to the next
// server with a fresh session; a repeated notice, with every channel already down, stays put.
TEST_F(UserConfiguration, RemoteShutdownMovesOnToTheNextServer) {
    tunnel.serverEndpoints = {{"a.example", "443"}, {"b.example", "8443"}};
    tunnel.serverHost = "a.example";
    tunnel.remoteSession = "server-session";
    const std::string session = tunnel.localSession;
    // One connected channel is enough for the notice to count as the first one.
    tunnel.channels[0]->state = kChannelConnected;
    tunnel.onRemoteShutdown();
    EXPECT_EQ(tunnel.channels[0]->state, kChannelDisconnected);
    EXPECT_EQ(tunnel.serverHost, "b.example");
    EXPECT_EQ(tunnel.serverPort, "8443");
    EXPECT_TRUE(tunnel.remoteSession.empty());
    EXPECT_NE(tunnel.localSession, session);
    // Both channels are down by now. Were this notice acted on as well, the tunnel would leave
    // b.example without having tried it.
    tunnel.onRemoteShutdown();
    EXPECT_EQ(tunnel.serverHost, "b.example");
    // A channel that is still connecting counts as not down. The tunnel is at the last of its two
    // servers, so the next one wraps round to a.example.
    tunnel.channels[1]->state = kChannelConnecting;
    tunnel.onRemoteShutdown();
    EXPECT_EQ(tunnel.serverHost, "a.example");
    // With no servers listed there is nothing to move on to: the channel is still disconnected,
    // but the host stays.
    tunnel.serverEndpoints.clear();
    tunnel.channels[0]->state = kChannelConnected;
    tunnel.onRemoteShutdown();
    EXPECT_EQ(tunnel.channels[0]->state, kChannelDisconnected);
    EXPECT_EQ(tunnel.serverHost, "a.example");
}

// The service's answer: the password always; a new name or server replaces the servers, enables
// the tunnel and restarts the connected channels.
TEST_F(UserConfiguration, QuickConnectDataReplacesTheServerOnlyWhenItChanged) {
    tunnel.name = "car-7";
    tunnel.serverHost = "bond.example";
    tunnel.serverEndpoints = {{"bond.example", "443"}, {"backup.example", "443"}};
    // Disabled and with one channel connected, so that both effects of a change, enabling and
    // restarting, can be seen.
    tunnel.enabled = false;
    tunnel.channels[1]->state = kChannelConnected;
    // Name and host are the present ones and only the port differs, 8443 for 443: the password is
    // taken, the backup server stays listed and no restart is asked for.
    tunnel.applyQuickConnect({"car-7", "new-pw", "bond.example", "8443"});
    EXPECT_EQ(tunnel.password, "new-pw");
    EXPECT_EQ(tunnel.serverEndpoints.size(), 2u) << "a new port alone changes nothing else";
    EXPECT_FALSE(tunnel.enabled);
    EXPECT_FALSE(tunnel.errors.takeRestart());

    // A new host drops both old entries, the backup included, and leaves the one from the answer.
    tunnel.applyQuickConnect({"car-7", "pw2", "other.example", "443"});
    EXPECT_EQ(tunnel.serverEndpoints, (std::vector<ServerEndpoint>{{"other.example", "443"}}));
    EXPECT_EQ(tunnel.serverHost, "other.example");
    EXPECT_EQ(tunnel.serverPort, "443");
    EXPECT_TRUE(tunnel.enabled);
    EXPECT_TRUE(tunnel.errors.takeRestart());
    EXPECT_EQ(tunnel.password, "pw2");
}

}  // namespace
