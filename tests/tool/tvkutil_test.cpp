// tvkutil as a subprocess against the scripted control-link peer and against the real
// meroclient, each in a private network namespace of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control_peer.h"
#include "terminal_clean.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// The status reply of a tunnel with two connected channels, as the client writes it.
constexpr const char* kTwoChannelStatus =
    R"({"action":"status","build":"20261219-0800-9b1276b main","channelConnected":2,)"
    R"("channels":[{"enabled":true,"interface":"eth0","lastError":"No Error",)"
    R"("stats":{"current":{"received":120,"receivedLost":1,"sent":110,"sentAcked":108,"sentLost":2},)"
    R"("currentLatency":23999,"idleLatency":12000,"inTransit":3,)"
    R"("total":{"received":500000,"receivedLost":40,"sent":480000,"sentAcked":479000,"sentLost":55}},)"
    R"("status":"connected","uptime":3600},)"
    R"({"enabled":true,"interface":"wwan0","lastError":"Connection was closed remotely",)"
    R"("stats":{"current":{"received":0,"receivedLost":0,"sent":7,"sentAcked":7,"sentLost":0},)"
    R"("currentLatency":81500,"idleLatency":60000,"inTransit":0,)"
    R"("total":{"received":9000,"receivedLost":3,"sent":8800,"sentAcked":8790,"sentLost":10}},)"
    R"("status":"connected","uptime":42}],)"
    R"("clientIp":"10.255.4.2/24","currentIncoming":5200,"currentOutgoing":4100,)"
    R"("endpoint":"bond.example.net:443","endpointIndex":1,"gatewayIp":"169.254.19.1",)"
    R"("result":"ok","status":"connected","totalIncoming":123456789012,"totalOutgoing":98765432,)"
    R"("tunnel":"vehicle-17"})"
    "\n";

// Expected table for kTwoChannelStatus. Latencies are divided by 1000 and cut, not rounded: 23999
// gives 23ms and 81500 gives 81ms. Labels fill a column of 16 characters, the RX count labelled
// "sent" comes from "received", and the reply's "build" and "tunnel" have no line in the table.
constexpr const char* kTwoChannelTable =
    "Tunnel Info\n"
    "----------------\n"
    "Status          connected\n"
    "Endpoint        bond.example.net:443 (#1)\n"
    "Network         10.255.4.2/24 gw 169.254.19.1\n"
    "Total Bytes     123456789012 in, 98765432 out\n"
    "Channel Online  2\n"
    "\n"
    "Channel #0 (eth0)\n"
    "----------------\n"
    "Enabled         Yes\n"
    "Status          \"connected\"\n"
    "Uptime          3600 sec\n"
    "Latency         23ms (current) / 12ms (idle)\n"
    "In Transit      3\n"
    "Last Error      \"No Error\"\n"
    "Current (1sec)  RX 120 sent, 1 lost; TX 110 sent, 2 lost, 108 acked\n"
    "Total           RX 500000 sent, 40 lost; TX 480000 sent, 55 lost, 479000 acked\n"
    "\n"
    "Channel #1 (wwan0)\n"
    "----------------\n"
    "Enabled         Yes\n"
    "Status          \"connected\"\n"
    "Uptime          42 sec\n"
    "Latency         81ms (current) / 60ms (idle)\n"
    "In Transit      0\n"
    "Last Error      \"Connection was closed remotely\"\n"
    "Current (1sec)  RX 0 sent, 0 lost; TX 7 sent, 0 lost, 7 acked\n"
    "Total           RX 9000 sent, 3 lost; TX 8800 sent, 10 lost, 8790 acked\n"
    "\n";

// Compact form with sorted members and no line feed, as the request is compared after the peer has
// split it off as a line. Plain, "--json" and "send-raw" runs all have to arrive at this same
// text.
constexpr const char* kStatusRequest = R"({"action":"status","target":"tunnel"})";

// The tunnel lines of a status reply, for replies that go wrong further on.
constexpr const char* kTunnelMembers =
    R"("channelConnected":0,"clientIp":"/24","endpoint":":443","endpointIndex":0,)"
    R"("gatewayIp":"169.254.19.1","result":"ok","status":"disconnected",)"
    R"("totalIncoming":0,"totalOutgoing":0)";
// What kTunnelMembers prints as. It ends without a blank line, because the next block, a channel
// heading or the failure line, brings its own leading line feed.
constexpr const char* kTunnelLines =
    "Tunnel Info\n"
    "----------------\n"
    "Status          disconnected\n"
    "Endpoint        :443 (#0)\n"
    "Network         /24 gw 169.254.19.1\n"
    "Total Bytes     0 in, 0 out\n"
    "Channel Online  0\n";

// Needed for characters of more than one byte, which the fill constructor of std::string cannot
// repeat. A count of zero or less gives an empty string.
std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

// The extra members are pasted directly behind the last tunnel member, so they must start with a
// comma, as in ,"channels":"eth0". The closing brace and the line feed that ends a reply are added
// here.
std::string status_reply(const std::string& more) {
    return "{" + std::string(kTunnelMembers) + more + "}\n";
}

// One run of the tool: what it is given, what the peer answers and what must come out. The cases
// fill it by position, and reply, request and output are all strings, so a swapped pair still
// compiles and only shows as a failing test.
struct Exchange {
    std::vector<std::string> arguments;
    std::string reply;
    std::string request;  // the line the peer should get
    std::string output;
    int exitCode;
};

// Starts a peer in its default mode for each test. A test that needs another behaviour calls
// startPeer() again with the name of the mode.
class TvkutilTest : public ControlPeerTest {
  protected:
    // The base is set up first, so that the peer starts on a complete base fixture.
    void SetUp() override {
        ControlPeerTest::SetUp();
        startPeer();
    }
    // Runs the exchanges one after the other against the same peer. The requests are taken after
    // each run, so one left over from an earlier exchange would make the next comparison fail.
    void expectExchanges(const std::vector<Exchange>& exchanges) {
        for (const Exchange& e : exchanges) {
            // Has to come before run(), which returns only when the tool has ended and its reply
            // has been used.
            setReply(e.reply);
            const ToolRun result = run(e.arguments);
            // All exchanges share the checks below, so the arguments are added to each message to
            // tell which one failed.
            const std::string shown = testing::PrintToString(e.arguments);
            EXPECT_EQ(result.exitCode, e.exitCode) << shown;
            EXPECT_EQ(result.output, e.output) << shown;
            // The comparison above would also pass if the expected text itself held a control
            // byte. This check catches such a mistake in the test's own table; npos means that no
            // unclean byte was found.
            EXPECT_EQ(first_unclean_byte(result.output), std::string::npos) << shown;
            // ElementsAre with one element also fixes the count: a run that sends nothing, or
            // sends its request twice, fails here.
            EXPECT_THAT(takeRequests(), ElementsAre(e.request)) << shown;
        }
    }
};

// Compares the whole table byte for byte, so column widths, quoting and the blank lines between
// the blocks are covered along with the values.
TEST_F(TvkutilTest, StatusTableOfTwoConnectedChannels) {
    expectExchanges({{{"status"}, kTwoChannelStatus, kStatusRequest, kTwoChannelTable, 0}});
}

// Arguments after "set" are taken in pairs and sent as strings, so 50 arrives as "50", and a name
// given twice keeps its last value. The channel index is sent as a number instead, read from the
// leading digits: "2x" becomes 2.
TEST_F(TvkutilTest, CommandsSendTheirRequestAndPrintTheResult) {
    // Shared by the cases where only the request matters. The line feed is part of it, since that
    // is what marks the end of a reply for the tool.
    const std::string ok = R"({"result":"ok"})"
                           "\n";
    // The first case also carries a non-ASCII value through the command line and into the request,
    // where it must appear as plain UTF-8 and not as an escape.
    expectExchanges({
        {{"set", "maxBandwidth", "50", "name", "car", "name", "Fahrzeug-ü"},
         R"({"action":"set","result":"ok"})"
         "\n",
         R"({"action":"set","target":"tunnel","values":{"maxBandwidth":"50","name":"Fahrzeug-ü"}})",
         "ok\n\n",
         0},
        {{"set"}, ok, R"({"action":"set","target":"tunnel","values":{}})", "ok\n\n", 0},
        // Everything after set is its arguments, options too.
        {{"set", "--json", "1"},
         ok,
         R"({"action":"set","target":"tunnel","values":{"--json":"1"}})",
         "ok\n\n",
         0},
        {{"set-interface", "1", "priority", "-5"},
         ok,
         R"({"action":"set-interface","index":1,"target":"tunnel","values":{"priority":"-5"}})",
         "ok\n\n",
         0},
        {{"reset"}, ok, R"({"action":"reset","target":"tunnel"})", "ok\n\n", 0},
        {{"shutdown"}, ok, R"({"action":"shutdown","target":"system"})", "ok\n\n", 0},
        // A word ahead of the command is skipped; the reply ends at its first line feed.
        {{"please", "reset"},
         ok + "trailing garbage\n",
         R"({"action":"reset","target":"tunnel"})",
         "ok\n\n",
         0},
        // Joined with blanks, then sent in compact form with sorted members.
        {{"send-raw", R"({"target": "tunnel",)", R"("action": "status"})"},
         ok,
         kStatusRequest,
         "ok\n\n",
         0},
        {{"get-interface", "2x"},
         R"({"result":"ok","values":{}})"
         "\n",
         R"({"action":"get-interface","index":2,"target":"tunnel"})",
         "Channel #2 Parameters:\n\n",
         0},
        {{"status", "--json"},
         R"({"action":"status","channels":[],"result":"ok"})"
         "\n",
         kStatusRequest,
         "{\n  \"action\": \"status\",\n  \"channels\": [],\n  \"result\": \"ok\"\n}\n\n",
         0},
    });
}

// Nested values are flattened into one row for each leaf: an object member adds ".limit" to the
// name and an array element adds "[0]". The containers "qos" and "servers" get no row of their
// own.
TEST_F(TvkutilTest, ParameterListsOfGetAndGetInterface) {
    // "password" comes first here but third in the output, which shows that rows follow the sorted
    // names and not the order of the reply. It also has neither "readOnly" nor a description, and
    // must still print, without the read-only mark.
    const std::string tunnelSettings =
        R"({"action":"get","description":"","name":"Tunnel Settings","result":"ok","values":{)"
        R"("password":{"canWrite":true,"type":"denied","value":""},)"
        R"("maxFragmentSize":{"description":"Largest fragment","readOnly":true,"type":"uint32","value":1400},)"
        R"("name":{"description":"Tunnel name","readOnly":false,"type":"string","value":"vehicle-17"},)"
        R"("qos":{"description":"Classes","readOnly":false,"type":"object","value":{)"
        R"("limit":{"description":"Queue limit","readOnly":false,"type":"int32","value":64}}},)"
        R"("servers":{"description":"Servers","readOnly":false,"type":"array","value":[)"
        R"({"description":"Server","readOnly":false,"type":"string","value":"a.example"},)"
        R"({"description":"Server","readOnly":true,"type":"string","value":"b.example"}]}}})"
        "\n";
    // The same with and without "--desc": the option changes what is printed, not what is asked
    // for.
    const std::string getRequest = R"({"action":"get","target":"tunnel"})";
    // Has a description although its run does not pass "--desc", so the expected row also proves
    // that descriptions stay hidden by default.
    const std::string channelSettings =
        R"({"result":"ok","values":{"maxBandwidth":{"description":"Upstream MBit",)"
        R"("readOnly":false,"type":"uint32","value":1000}}})"
        "\n";
    // The last case spells out the row layout with its own counts: two blanks, a name column of 64
    // (12 for "maxBandwidth" and 52 blanks), a value column of 8 (4 for "1000" and 4 blanks), then
    // one blank and the type.
    expectExchanges({
        {{"get"},
         tunnelSettings,
         getRequest,
         "Tunnel Parameters:\n" + parameter("maxFragmentSize", "1400", "uint32 (read-only)") +
             parameter("name", "\"vehicle-17\"", "string") +
             parameter("password", "\"\"", "denied") + parameter("qos.limit", "64", "int32") +
             parameter("servers[0]", "\"a.example\"", "string") +
             parameter("servers[1]", "\"b.example\"", "string (read-only)") + "\n",
         0},
        // Descriptions of object members only, after a type column of 8.
        {{"--desc", "get"},
         tunnelSettings,
         getRequest,
         "Tunnel Parameters:\n" +
             parameter("maxFragmentSize", "1400", "uint32  Largest fragment (read-only)") +
             parameter("name", "\"vehicle-17\"", "string  Tunnel name") +
             parameter("password", "\"\"", "denied") +
             parameter("qos.limit", "64", "int32   Queue limit") +
             parameter("servers[0]", "\"a.example\"", "string") +
             parameter("servers[1]", "\"b.example\"", "string (read-only)") + "\n",
         0},
        {{"get-interface", "0"},
         channelSettings,
         R"({"action":"get-interface","index":0,"target":"tunnel"})",
         "Channel #0 Parameters:\n  maxBandwidth" + std::string(52, ' ') + "1000" +
             std::string(4, ' ') + " uint32\n\n",
         0},
    });
}

// Members that are missing do not end the run: "enabled" counts as No, and the others print as
// null. The whole "current" object is absent here, which turns each of its counters into null.
// "stats" itself has to be there, as the tests of unreadable replies show.
TEST_F(TvkutilTest, StatusOfChannelsWithMissingOrOddMembers) {
    // Fractions are cut towards zero: an uptime of 7.9 prints as 7, a latency of 1999 as 1ms, and
    // -1999.5 as -1ms rather than -2ms. Negative latencies are accepted, unlike negative byte
    // totals.
    setReply(status_reply(
        R"(,"channels":[{"interface":"eth1","status":"stalled","uptime":7.9,)"
        R"("stats":{"currentLatency":1999,"idleLatency":-1999.5,"total":{"sent":1}}}])"));
    const ToolRun result = run({"status"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, std::string(kTunnelLines) +
                                 "\n"
                                 "Channel #0 (eth1)\n"
                                 "----------------\n"
                                 "Enabled         No\n"
                                 "Status          \"stalled\"\n"
                                 "Uptime          7 sec\n"
                                 "Latency         1ms (current) / -1ms (idle)\n"
                                 "In Transit      null\n"
                                 "Last Error      null\n"
                                 "Current (1sec)  RX null sent, null lost; TX null sent, null "
                                 "lost, null acked\n"
                                 "Total           RX null sent, null lost; TX 1 sent, null lost, "
                                 "null acked\n"
                                 "\n");
}

// An error result gives exit code 3 whatever the output format. "no_interface" has a sentence of
// its own, closed by a single line feed; other types are quoted as JSON, and a missing type is
// shown as "<unknown>". With "--json" the error reply is printed like any other.
TEST_F(TvkutilTest, ErrorRepliesEndWithThree) {
    // Used once as text and once with "--json", so both forms are checked against the same reply.
    const std::string noInterface = R"({"result":"error","type":"no_interface"})"
                                    "\n";
    const std::string request9 = R"({"action":"get-interface","index":9,"target":"tunnel"})";
    expectExchanges({
        {{"get-interface", "9"}, noInterface, request9, "Channel does not exist\n", 3},
        {{"status"},
         R"({"result":"error","type":"unknown_target"})"
         "\n",
         kStatusRequest,
         "Service returned error: \"unknown_target\"\n\n",
         3},
        {{"reset"},
         R"({"result":"error"})"
         "\n",
         R"({"action":"reset","target":"tunnel"})",
         "Service returned error: \"<unknown>\"\n\n",
         3},
        {{"--json", "get-interface", "9"},
         noInterface,
         request9,
         "{\n  \"result\": \"error\",\n  \"type\": \"no_interface\"\n}\n\n",
         3},
    });
}

// What was printed before the failure stays; the reason follows on a line of its own.
TEST_F(TvkutilTest, UnreadableRepliesEndWithThree) {
    // Well-formed JSON, 100000 levels deep, so it is the nesting limit that must refuse it and not
    // a syntax error.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']') + "\n";
    // The tool prints while it reads the members, so "before" ends exactly where the bad one was
    // needed: with "endpointIndex" set to true the line has already got as far as "h:1 (#".
    // Numbers are checked before they are converted, which is why a total of -5 and a latency of
    // 1e300 end as out of range instead of printing some other number.
    const struct {
        std::vector<std::string> arguments;
        std::string reply;
        std::string before;  // output ahead of the failure line
        std::string reason;  // part of the failure line
    } cases[] = {
        {{"status"}, "garbage\n", "", "[json.exception.parse_error.101]"},
        {{"reset"}, "\n", "", "[json.exception.parse_error.101]"},
        {{"reset"},
         R"({"result":"ok"} {})"
         "\n",
         "",
         "[json.exception.parse_error.101]"},
        {{"reset"},
         R"({"result":true})"
         "\n",
         "",
         "[json.exception.type_error.302] type must be string, but is boolean"},
        {{"status"},
         R"({"endpoint":":443","result":"ok"})"
         "\n",
         "Tunnel Info\n----------------\nStatus          ",
         "[json.exception.out_of_range.403] key 'status' not found"},
        {{"status"},
         status_reply(R"(,"channels":"eth0")"),
         kTunnelLines,
         "\"channels\" must be an array, but is string"},
        {{"status"},
         status_reply(R"(,"channels":[{"interface":"eth0","uptime":1}])"),
         std::string(kTunnelLines) + "\nChannel #0 (eth0)\n----------------\nEnabled         No\n"
                                     "Status          null\nUptime          1 sec\n",
         "key 'stats' not found"},
        {{"status"},
         R"({"endpoint":"h:1","endpointIndex":true,"result":"ok","status":"connected"})"
         "\n",
         "Tunnel Info\n----------------\nStatus          connected\nEndpoint        h:1 (#",
         "\"endpointIndex\" must be a number, but is boolean"},
        {{"status"},
         R"({"clientIp":"/24","endpoint":":443","endpointIndex":0,"gatewayIp":"g",)"
         R"("result":"ok","status":"disconnected","totalIncoming":-5})"
         "\n",
         "Tunnel Info\n----------------\nStatus          disconnected\nEndpoint        :443 (#0)\n"
         "Network         /24 gw g\nTotal Bytes     ",
         "\"totalIncoming\" is out of range: -5"},
        {{"status"},
         status_reply(
             R"(,"channels":[{"interface":"eth0","stats":{"currentLatency":1e300},"uptime":1}])"),
         std::string(kTunnelLines) +
             "\nChannel #0 (eth0)\n----------------\nEnabled         No\n"
             "Status          null\nUptime          1 sec\nLatency         ",
         "\"currentLatency\" is out of range: 1e+300"},
        {{"get"},
         R"({"result":"ok","values":{"a":{"readOnly":"no","type":"bool","value":true}}})"
         "\n",
         "Tunnel Parameters:\n  " + padded("a", 64) + padded("true", 8) + " bool",
         "type must be boolean, but is string"},
        {{"get"},
         R"({"result":"ok","values":{"a":{"readOnly":false,"value":1}}})"
         "\n",
         "Tunnel Parameters:\n",
         "key 'type' not found"},
        {{"--json", "status"}, deep, "", "JSON text nested deeper than 128 levels"},
    };
    // These cases do not go through expectExchanges(), since the full text of a parser message is
    // not fixed here, just its start, its end and a telling part.
    for (const auto& c : cases) {
        setReply(c.reply);
        const ToolRun result = run(c.arguments);
        // The reply names the failing case, cut to 200 bytes because the deeply nested one is over
        // 200000 bytes long.
        EXPECT_EQ(result.exitCode, 3) << c.reply.substr(0, 200);
        // Anchored at the start of the output, so nothing beyond "before" may have been printed
        // ahead of the failure line.
        EXPECT_THAT(result.output, StartsWith(c.before + "\nError parsing response: "))
            << c.reply.substr(0, 200);
        // The parser's messages also give positions and the text last read; the test leaves those
        // open.
        EXPECT_THAT(result.output, HasSubstr(c.reason)) << c.reply.substr(0, 200);
        EXPECT_THAT(result.output, testing::EndsWith("\n\n")) << c.reply.substr(0, 200);
    }
}

// A peer on the control port chooses every byte of the texts shown: none may reach the terminal
// as a control. Each hostile text goes through every way a reply is printed.
TEST_F(TvkutilTest, PeerTextsReachTheTerminalEscaped) {
    const struct {
        std::string literal;     // as the reply writes it inside a JSON string
        std::string text;        // shown where the member is printed as text
        std::string json;        // shown inside the quotes where it is printed as JSON
        std::string jsonOutput;  // inside the quotes of the "--json" output
    } hostile[] = {
        {R"(\u001b[2J\u001b]0;owned\u0007)", R"(\x1b[2J\x1b]0;owned\x07)",
         R"(\u001b[2J\u001b]0;owned\u0007)", R"(\u001b[2J\u001b]0;owned\u0007)"},
        {R"(a\u0000b\rc\bd)", R"(a\x00b\x0dc\x08d)", R"(a\u0000b\rc\bd)", R"(a\u0000b\rc\bd)"},
        {R"(ok\nStatus          connected)", R"(ok\x0aStatus          connected)",
         R"(ok\nStatus          connected)", R"(ok\nStatus          connected)"},
        // DEL, CSI and NEL as raw bytes, then as JSON escapes.
        {"\x7f\xc2\x9b"
         "31m\xc2\x85",
         R"(\x7f\u009b31m\u0085)", R"(\x7f\u009b31m\u0085)", R"(\u007f\u009b31m\u0085)"},
        {R"(\u009b\u007f\u0080)", R"(\u009b\x7f\u0080)", R"(\u009b\x7f\u0080)",
         R"(\u009b\u007f\u0080)"},
        {"Fahrzeug-\xc3\xbc\xc2\xa0", "Fahrzeug-\xc3\xbc\xc2\xa0", "Fahrzeug-\xc3\xbc\xc2\xa0",
         "Fahrzeug-\xc3\xbc\xc2\xa0"},
    };
    // Puts the text into names, values, types, descriptions and results, so that a print path that
    // skips the escaping shows up as a mismatch.
    for (const auto& h : hostile) {
        // Already quoted, so it can be pasted wherever JSON takes a string, member names included.
        const std::string q = "\"" + h.literal + "\"";
        const std::string t = h.text;
        const std::string j = "\"" + h.json + "\"";
        // The same text serves as description, type and value, which are printed differently: the
        // first two as text, the value as JSON.
        const std::string leaf =
            R"({"description":)" + q + R"(,"readOnly":true,"type":)" + q + R"(,"value":)" + q + "}";
        // "received" and "inTransit" normally hold numbers. They are printed as whatever JSON they
        // contain, so a string placed there reaches the output too and has to be escaped.
        const std::string status =
            R"({"channelConnected":1,"channels":[{"enabled":true,"interface":)" + q +
            R"(,"lastError":)" + q + R"(,"stats":{"current":{"received":)" + q +
            R"(},"currentLatency":0,"idleLatency":0,"inTransit":)" + q + R"(},"status":)" + q +
            R"(,"uptime":1}],"clientIp":)" + q + R"(,"endpoint":)" + q +
            R"(,"endpointIndex":0,"gatewayIp":)" + q + R"(,"result":"ok","status":)" + q +
            R"(,"totalIncoming":0,"totalOutgoing":0})"
            "\n";
        // Ends both counter rows. Only "received" of "current" is given, so everything after the
        // first count is null, and in the "Total" row that first count is null as well.
        const std::string counters = " sent, null lost; TX null sent, null lost, null acked\n";
        // Fills the type up to its column of 8. The min() keeps the unsigned subtraction from
        // wrapping: a type of 23 characters gives 8 - 8 = 0 blanks, where 8 - 23 would ask for a
        // huge string.
        const std::string typeGap(8 - std::min<size_t>(t.size(), 8), ' ');
        // Status lines, object paths, array paths, the result, the error type and "--json" each
        // get the text once more. "get-interface" runs without "--desc", so its row must not show
        // the description.
        expectExchanges({
            {{"status"},
             status,
             kStatusRequest,
             "Tunnel Info\n----------------\nStatus          " + t + "\nEndpoint        " + t +
                 " (#0)\nNetwork         " + t + " gw " + t +
                 "\nTotal Bytes     0 in, 0 out\nChannel Online  1\n\nChannel #0 (" + t +
                 ")\n----------------\nEnabled         Yes\nStatus          " + j +
                 "\nUptime          1 sec\nLatency         0ms (current) / 0ms (idle)\n"
                 "In Transit      " +
                 j + "\nLast Error      " + j + "\nCurrent (1sec)  RX " + j + counters +
                 "Total           RX null" + counters + "\n",
             0},
            {{"--desc", "get"},
             R"({"result":"ok","values":{)" + q + R"(:{"type":"object","value":{)" + q + ":" +
                 leaf + "}}}}\n",
             R"({"action":"get","target":"tunnel"})",
             "Tunnel Parameters:\n" + parameter(t + "." + t, j, t + typeGap + t + " (read-only)") +
                 "\n",
             0},
            {{"get-interface", "0"},
             R"({"result":"ok","values":{)" + q + R"(:{"type":"array","value":[)" + leaf + "]}}}\n",
             R"({"action":"get-interface","index":0,"target":"tunnel"})",
             "Channel #0 Parameters:\n" + parameter(t + "[0]", j, t + " (read-only)") + "\n",
             0},
            {{"reset"},
             R"({"result":)" + q + "}\n",
             R"({"action":"reset","target":"tunnel"})",
             t + "\n\n",
             0},
            {{"reset"},
             R"({"result":"error","type":)" + q + "}\n",
             R"({"action":"reset","target":"tunnel"})",
             "Service returned error: " + j + "\n\n",
             3},
            {{"--json", "status"},
             R"({"result":"ok","status":)" + q + "}\n",
             kStatusRequest,
             "{\n  \"result\": \"ok\",\n  \"status\": \"" + h.jsonOutput + "\"\n}\n\n",
             0},
        });
    }
}

// The parser's reason quotes what it stopped at: raw bytes of the peer, broken UTF-8 included.
TEST_F(TvkutilTest, UnreadableRepliesQuoteThePeerEscaped) {
    const struct {
        std::string reply;
        std::string quoted;  // part of the reason
    } cases[] = {
        {"[\x7f\x1b]0;owned\x07\n", "\\x7f"},
        {"{\"status\":\"\xff\x1b[2J\"}\n", "\\xff"},
        {"{\"status\":\xc2\x9b}\n", "'\"status\":\\xc2'"},
        {"{\"status\":\"\xc2\x9b"
         "31m\x01\"}\n",
         "\\u009b31m<U+0001>"},
        {"{\"status\":\"\x1b[2J\"}\n", "<U+001B>"},
        // Cut to its first 256 bytes, which may end inside a character.
        {"[\"" + repeated("\xe2\x82\xac", 100) + "\x01\"]\n", "\xe2\x82\xac\xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        setReply(c.reply);
        const ToolRun result = run({"status"});
        // PrintToString() writes the raw bytes as escapes, which keeps the failure messages
        // readable.
        const std::string shown = testing::PrintToString(c.reply);
        EXPECT_EQ(result.exitCode, 3) << shown;
        EXPECT_THAT(result.output, StartsWith("\nError parsing response: ")) << shown;
        EXPECT_THAT(result.output, HasSubstr(c.quoted)) << shown;
        // One line feed ahead of the message and two behind it. A fourth would mean that text from
        // the reply had broken the message into further lines.
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 3) << shown;
        EXPECT_EQ(first_unclean_byte(result.output), std::string::npos) << result.output;
    }
}

// The string is never closed, so the parser takes the whole reply as a single token, and its
// message would quote all of it.
TEST_F(TvkutilTest, AHugeBrokenTokenIsNotEchoedWhole) {
    // 512 << 10 is 524288 bytes, half of the 1048576 allowed for a reply. It is therefore read
    // completely and fails in the parser, not at the length limit.
    setReply("\"" + std::string(512 << 10, 'a') + "\n");
    const ToolRun result = run({"status"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_THAT(result.output, StartsWith("\nError parsing response: [json.exception.parse_error"));
    // Leaves room for the 256 quoted bytes and the words around them, but is far below the size of
    // the token.
    EXPECT_LT(result.output.size(), 1000u);
}

// Input errors are found before anything is sent. "send-raw" without arguments joins to an empty
// text, which is not JSON; 1000 nested arrays are well-formed but refused all the same; and the
// byte FF is not UTF-8, so the request cannot be written out.
TEST_F(TvkutilTest, RequestsThatCannotBeBuiltSendNothing) {
    const struct {
        std::vector<std::string> arguments;
        std::string output;
    } cases[] = {
        {{"send-raw", "{not", "json"}, "Could not parse raw JSON\n\n"},
        {{"send-raw"}, "Could not parse raw JSON\n\n"},
        {{"send-raw", std::string(1000, '[') + std::string(1000, ']')},
         "Could not parse raw JSON\n\n"},
        {{"set", "name", "\xff"},
         "Could not encode request: [json.exception.type_error.316] invalid UTF-8 byte at index "
         "0: 0xFF\n\n"},
    };
    // Meant for the closing "reset". The runs in the loop must fail on their own, although a good
    // reply is waiting for them.
    setReply(R"({"result":"ok"})"
             "\n");
    for (const auto& c : cases) {
        const ToolRun result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 3) << c.output;
        EXPECT_EQ(result.output, c.output);
    }
    // The peer serves one connection after the other: once this one is answered, the ones
    // before it have been read to their end.
    ASSERT_EQ(run({"reset"}).exitCode, 0);
    // One request in total: the runs of the loop left nothing with the peer.
    EXPECT_THAT(takeRequests(), ElementsAre(R"({"action":"reset","target":"tunnel"})"));
}

// Three ways for a connection to go wrong, each with its own mode of the peer. All must end the
// tool by themselves, with a message and not by a signal.
TEST_F(TvkutilTest, BrokenPeersEndTheRunWithAnError) {
    // A reply cut off by the end of the stream is read as far as it came.
    startPeer("close");
    // Complete JSON without its line feed. The end of the stream takes the place of the missing
    // line feed, so the result is still accepted.
    setReply(R"({"result":"ok"})");
    EXPECT_EQ(run({"reset"}).exitCode, 0);
    // With nothing before the end of the stream the text is empty, which the parser rejects like
    // any broken reply.
    setReply("");
    const ToolRun closed = run({"reset"});
    EXPECT_EQ(closed.exitCode, 3);
    EXPECT_THAT(closed.output, StartsWith("\nError parsing response: "));

    // Whether the request still goes out or the write fails first is up to the kernel.
    startPeer("hangup");
    const ToolRun hungUp = run({"reset"});
    EXPECT_EQ(hungUp.exitCode, 3);
    EXPECT_THAT(hungUp.output, testing::AnyOf(StartsWith("\nError parsing response: "),
                                              testing::Eq("could not send data?\n\n")));

    // This peer keeps sending without a line feed, so only the limit on the reply's length can end
    // the read.
    startPeer("endless");
    const ToolRun endless = run({"status"});
    EXPECT_EQ(endless.exitCode, 3);
    EXPECT_EQ(endless.output, "Reply longer than 1048576 bytes without a line feed\n\n");
}

// The reply is good and the table could be printed, so the exit code can only come from the failed
// output.
TEST_F(TvkutilTest, OutputThatCannotBeWrittenEndsWithThree) {
    setReply(kTwoChannelStatus);
    // Writes to /dev/full fail with "no space left". The process is started directly because run()
    // collects the output for comparison, and here there is none to collect; the pid places the
    // tool in the namespace where the peer listens.
    Subprocess tool({TVKUTIL_PATH, "status"}, "/dev/full", ns_.pid());
    EXPECT_EQ(tool.exitCode(), 3);
}

// Does not use the fixture, which would start a peer. The fresh namespace has a loopback of its
// own, so a client running on the host cannot answer by accident. Exit code 2 sets a failed
// connection apart from the failures after it, which give 3.
TEST(TvkutilNamespaceTest, NoClientRunningEndsWithTwo) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    const ToolRun result = run_tvkutil(dir.file("out"), {"status"}, ns.pid());
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.output, "Could not connect, is the service running?\n\n");
}

// Checks the tool against the real client, so that the scripted replies of the other tests are not
// the only proof that both sides agree.
TEST(TvkutilMeroclientTest, SystemRequestsOfTheRunningClient) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    ASSERT_TRUE(write_file(dir.file("meroclient.json"), "[]"));
    // Declared after the directory and the namespace it runs in, so it is destroyed before them,
    // also when an assertion leaves the test early.
    MeroclientProcess client(dir, {"--nopid", "--nowatchdog", "meroclient.json"}, &ns);
    // Without this wait the tool could connect before the client listens and end with code 2.
    ASSERT_TRUE(client.waitForLog("Now listening to 127.0.0.1:5113 (tcp)")) << client.errors();
    // Every call writes to the same output file, so the calls have to follow one another; each
    // result is checked before the next call replaces it.
    const auto tool = [&](const std::vector<std::string>& arguments) {
        return run_tvkutil(dir.file("out"), arguments, ns.pid());
    };
    const std::string scriptPath = R"({"target":"system","action":"set-script-path","path":"/s"})";

    ToolRun result = tool({"send-raw", scriptPath});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "ok\n\n");
    result = tool({"--json", "send-raw", scriptPath});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "{\n  \"result\": \"ok\"\n}\n\n");
    result = tool({"send-raw", R"({"target":"nosuch","action":"status"})"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, "Service returned error: \"unknown_target\"\n\n");

    // Must be the last request, since it ends the client. The tool still has to receive its "ok",
    // so the client answers before it goes down.
    result = tool({"shutdown"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "ok\n\n");
    // Shows that the client ended in order and not by a crash. Its log is searched after that,
    // when the last lines have been written.
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_TRUE(client.logged("Shutting down"));
}

}  // namespace
