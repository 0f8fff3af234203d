// The tesmor program against the test position server and alarm receiver, in private network
// and mount namespaces, fed by a local NMEA peer; syslog is caught at /dev/log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "alarm_peer.h"
#include "brimo_peer.h"
#include "feed_peer.h"
#include "private_network.h"
#include "syslog_capture.h"
#include "tcp_peer.h"
#include "temp_directory.h"
#include "tesmor_process.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr uint16_t kFeedPort = 2947;  // inside the test's own namespace
constexpr char kIdent[] = "356938035643809";
constexpr char kUser[] = "unit7";
constexpr char kPassword[] = "s3cret-Pw-77";

double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Mean gap between the arrivals from index first on.
double mean_gap(const std::vector<BrimoReport>& reports, size_t first) {
    // Fewer than two reports from first on have no gap between them; returning 0 also avoids a
    // division by zero.
    if (reports.size() < first + 2)
        return 0;
    // The gaps add up to last minus first arrival. With 5 reports and first = 1, four arrivals
    // remain, so the divisor is 5 - 1 - 1 = 3.
    return seconds(reports.back().arrived - reports[first].arrived) /
           static_cast<double>(reports.size() - 1 - first);
}

// Runs one daemon per test: the body sets up its peers, calls start() with the keys it needs, and
// TearDown ends the daemon. Peers local to the body are gone by then, so the daemon must also end
// properly without them.
class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(enter_private_network());
        syslog_ = std::make_unique<SyslogCapture>();
        ASSERT_TRUE(syslog_->ready());
    }
    void TearDown() override {
        if (daemon_ > 0) {
            kill(daemon_, SIGHUP);
            EXPECT_EQ(exit_status(daemon_), 0);
        }
        // TearDown runs even when SetUp failed, and then there may be no capture yet.
        if (syslog_) {
            EXPECT_EQ(syslog_->text().find(kPassword), std::string::npos);
        }
    }
    // The keys follow the common lines in the same section, so each needs its own newline.
    // Returning after the start-up line means that the daemon is running when the test goes on.
    void start(const std::string& keys) {
        const std::string path = dir_.file("fendrel.conf");
        std::ofstream(path) << "[tesmor]\nlisten = tcp,127.0.0.1:" << kFeedPort
                            << "\nid = " << kIdent << "\nusername = " << kUser
                            << "\npassword = " << kPassword << "\nretry = 1\n"
                            << keys;
        daemon_ = start_tesmor(path);
        ASSERT_TRUE(syslog_->wait_for("TESMOR starting eventloop"));
    }
    static std::string target(const TcpPeer& server) {
        return "127.0.0.1:" + std::to_string(server.port());
    }

    TempDirectory dir_;
    std::unique_ptr<SyslogCapture> syslog_;
    pid_t daemon_ = -1;
};

}  // namespace

TEST_F(ProtocolTest, RegistersLogsInReportsAndFollowsDownlinkMessages) {
    // The peer outlives the server thread that calls it.
    BrimoPeer peer(kIdent, kUser, kPassword);
    TcpPeer server;
    server.set_handler([&](const std::string& chunk) { return peer.on_bytes(chunk); });
    start("target = " + target(server) + "\ninterval = 2\n");
    FeedPeer feed(kFeedPort);

    ASSERT_TRUE(wait_until([&] { return peer.logins() == 1; }, 10s));
    EXPECT_EQ(peer.registrations(), 1);
    EXPECT_TRUE(syslog_->wait_for("TESMOR Login successful"));
    ASSERT_TRUE(wait_until([&] { return peer.reports().size() >= 4; }, 15s));
    std::vector<BrimoReport> reports = peer.reports();
    const BrimoReport& r = reports.back();
    ASSERT_EQ(r.fields.size(), 11u);
    EXPECT_EQ(r.ident, kIdent);
    // Latitude in millionths of a degree: 4722.6164 is 47 degrees and 22.6164 minutes, and 22.6164
    // / 60 = 0.376940. The longitude below is converted in the same way.
    EXPECT_EQ(r.fields[3], "47376940");
    EXPECT_EQ(r.fields[4], "8565249");
    // The speed of 22.4 knots is 22.4 * 1852 = 41484.8 metres per hour, with the fraction cut off.
    EXPECT_EQ(r.fields[5], "41484");
    // The last field tells a periodic report, "1", from one sent on request, "0".
    EXPECT_EQ(r.fields[10], "1");
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_EQ(reports[i].sequence, reports[i - 1].sequence + 1);
    // The mean starts at the second report, since the first need not be in step with the interval.
    EXPECT_NEAR(mean_gap(reports, 1), 2.0, 0.8);
    EXPECT_EQ(peer.bad_frames(), 0);

    // Set the interval to 1 s: acknowledged, and the reports come faster.
    const size_t before = peer.reports().size();
    server.send_to_client(peer.command(10, 1));
    ASSERT_TRUE(wait_until([&] { return peer.answers().size() == 1; }));
    // The two letters behind the three-character prefix give the kind of answer: MA accepts the
    // command, MN refuses it.
    EXPECT_EQ(peer.answers()[0].substr(3, 2), "MA");
    ASSERT_TRUE(wait_until([&] { return peer.reports().size() >= before + 5; }, 15s));
    // Skips the first report after the command, which may still follow the old interval.
    EXPECT_NEAR(mean_gap(peer.reports(), before + 1), 1.0, 0.5);
    EXPECT_TRUE(syslog_->wait_for("Setting interval to 1"));

    // A bad CRC is refused; a position request is answered by a report that is not periodic;
    // several downlinks in one read are each handled.
    server.send_to_client(peer.position_request(true));
    ASSERT_TRUE(wait_until([&] { return peer.answers().size() == 2; }));
    EXPECT_EQ(peer.answers()[1].substr(3, 2), "MN");
    // Three frames go out in one write, but just one new answer is expected: the MN for command
    // 11. The position request shows its effect as a report instead.
    server.send_to_client(BrimoPeer::kPrefix + "AA0" + peer.command(11, 5) +
                          peer.position_request());
    ASSERT_TRUE(wait_until([&] { return peer.answers().size() == 3; }));
    EXPECT_EQ(peer.answers()[2].substr(3, 2), "MN");
    ASSERT_TRUE(wait_until(
        [&] {
            // Looks through the whole list because periodic reports go on arriving around the
            // requested one. The size check guards the index.
            for (const BrimoReport& report : peer.reports())
                if (report.fields.size() == 11 && report.fields[10] == "0")
                    return true;
            return false;
        },
        5s));
    EXPECT_EQ(peer.bad_frames(), 0);
}

TEST_F(ProtocolTest, RepliesSplitAtEveryByteAndPendingReportsResentOldestFirst) {
    BrimoPeer peer(kIdent, kUser, kPassword);
    TcpPeer server;
    server.set_split_writes(true);
    // Without acknowledgements the reports stay pending in the daemon, which is what gives it
    // something to resend.
    peer.set_acknowledge(false);
    server.set_handler([&](const std::string& chunk) { return peer.on_bytes(chunk); });
    start("target = " + target(server) + "\ninterval = 1\nretransmit = yes\n");
    FeedPeer feed(kFeedPort);

    ASSERT_TRUE(wait_until([&] { return peer.reports().size() >= 3; }, 15s));
    // Dropping the connection makes the daemon connect and log in again, which is when pending
    // reports are due.
    server.close_client();
    ASSERT_TRUE(wait_until([&] { return peer.logins() == 2; }, 10s));
    const std::vector<BrimoReport> first = peer.reports();
    // Waits for the old reports a second time and one more: with 3 before the break, 7 in total.
    ASSERT_TRUE(wait_until([&] { return peer.reports().size() >= 2 * first.size() + 1; }, 10s));
    const std::vector<BrimoReport> all = peer.reports();
    // After the login every report the server did not acknowledge comes again, in order.
    std::vector<std::string> resent;
    for (size_t i = first.size(); i < all.size() && resent.size() < first.size(); ++i)
        resent.push_back(all[i].id);
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(resent[i], first[i].id) << i;
    const std::vector<std::string> salts = peer.salts();
    ASSERT_EQ(salts.size(), 2u);
    // The login must use a new salt for each connection, not repeat the one from before the break.
    EXPECT_NE(salts[0], salts[1]);
    EXPECT_EQ(peer.bad_frames(), 0);
}

TEST_F(ProtocolTest, AlarmsAreResentUntilConfirmedOrTooOld) {
    AlarmPeer alarms;
    TcpPeer receiver;
    receiver.set_handler([&](const std::string& chunk) { return alarms.on_bytes(chunk); });
    start("alarm_target = " + target(receiver) +
          "\nalarmnet = N4711\ncrit = 2\nsdef = S1\nalarm_resend = 2\nalarm_timeout = 7\n"
          "separate_alarm = 1\n");
    FeedPeer feed(kFeedPort);
    ASSERT_TRUE(wait_until([&] { return feed.connected(); }));
    // The alarm frame carries a position, so the daemon needs time to read at least one pair
    // first.
    std::this_thread::sleep_for(500ms);

    // Unanswered: sent at about 1, 3, 5 and 7 s, then dropped.
    feed.alarm("FIRE,door 3,7");
    ASSERT_TRUE(syslog_->wait_for("Pending alarm too old, remove"));
    std::vector<AlarmFrame> frames = alarms.frames();
    // Four on time; a tick late under load can cost the last one.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_LE(frames.size(), 4u);
    // Taking the mean over the gaps works for three frames as well as four; it should be near the
    // alarm_resend of 2 s.
    EXPECT_NEAR(
        seconds(frames.back().arrived - frames[0].arrived) / static_cast<double>(frames.size() - 1),
        2.0, 0.6);
    // The net is followed by the crit as three digits: N4711 and the alarm's own crit 7 give
    // N4711007.
    EXPECT_EQ(frames[0].items["NET"], "N4711007");
    EXPECT_EQ(frames[0].items["ATYP"], "FIRE");
    EXPECT_EQ(frames[0].items["AINF"], "door 3");
    // The same position as in the reports, here in degrees with six significant digits.
    EXPECT_EQ(frames[0].items["NORTH"], "47.3769");
    EXPECT_EQ(frames[0].items["EAST"], "8.56525");
    EXPECT_EQ(frames[0].items["SDEF"], "S1");
    EXPECT_EQ(alarms.bad_frames(), 0);

    // A reply with the wrong net keeps it pending; the right one ends the resending.
    alarms.set_reply(AlarmPeer::reply("N9999", "2"));
    feed.alarm("INTRUSION,rear");
    // Counts the frames of the first alarm. Two more than that mean that the second alarm was sent
    // again in spite of the wrong reply.
    const size_t unanswered = frames.size();
    ASSERT_TRUE(wait_until([&] { return alarms.frames().size() >= unanswered + 2; }, 10s));
    EXPECT_TRUE(syslog_->wait_for("Alarm reply with wrong NET: 'N9999', expected 'N4711'"));
    // This alarm has no crit field, so the configured crit = 2 applies and the expected net is
    // N4711002.
    alarms.set_reply(AlarmPeer::reply("N4711002"));
    ASSERT_TRUE(syslog_->wait_for("VASK: Alarm acked"));
    const size_t confirmed = alarms.frames().size();
    // Longer than the resend time of 2 s, so an alarm still pending would show up as another
    // frame.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(alarms.frames().size(), confirmed);
    const std::string log = syslog_->text();
    // The first alarm was logged as too old on purpose, so the search starts at the later wrong
    // NET line.
    EXPECT_EQ(log.find("Pending alarm too old", log.find("wrong NET")), std::string::npos);
}

TEST_F(ProtocolTest, ServerFloodingBadFramesLeavesTheScheduleAndTheLogBounded) {
    BrimoPeer peer(kIdent, kUser, kPassword);
    std::string bad;
    for (int i = 0; i < 50; ++i)
        bad += peer.position_request(true) + BrimoPeer::kPrefix + "IN0" + BrimoPeer::kPrefix +
               "MS0000";
    TcpPeer server;
    server.set_handler([&](const std::string& chunk) { return peer.on_bytes(chunk); });
    start("target = " + target(server) + "\ninterval = 1\n");
    FeedPeer feed(kFeedPort);
    ASSERT_TRUE(wait_until([&] { return peer.reports().size() >= 2; }, 10s));
    const auto flood_start = clock_type::now();
    const size_t log_before = syslog_->text().size();
    // Bad frames as fast as the daemon takes them, each one provoking a refusal and a log line.
    size_t flooded = 0;
    while (clock_type::now() - flood_start < 4s) {
        // The unsent output is held near 64 KiB, so flooded can pass 1 MiB only if the daemon
        // keeps reading.
        if (server.pending_output() < 64 * 1024) {
            server.send_to_client(bad);
            flooded += bad.size();
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(flooded, 1024u * 1024) << "the daemon kept reading";
    const size_t reports_before = peer.reports().size();
    // Two seconds cover about two intervals, of which one report is enough, so that a late tick
    // does not fail the test.
    std::this_thread::sleep_for(2s);
    EXPECT_GE(peer.reports().size(), reports_before + 1) << "reports keep their schedule";
    EXPECT_LT(syslog_->text().size() - log_before, 64u * 1024) << "bounded log";
}

TEST_F(ProtocolTest, KeepAlivesWithoutPositionsAndARequestWaitsForOne) {
    BrimoPeer peer(kIdent, kUser, kPassword);
    TcpPeer server;
    server.set_handler([&](const std::string& chunk) { return peer.on_bytes(chunk); });
    start("target = " + target(server) + "\ninterval = 1\n");
    // Counts frames that are exactly a keep-alive. No feed is connected yet, so the daemon has no
    // position to report.
    const auto keep_alives = [&] {
        size_t n = 0;
        for (const std::string& frame : peer.frames())
            n += frame == BrimoPeer::kPrefix + "AR0";
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return keep_alives() >= 2; }, 10s));

    // A position request with no position: neither a keep-alive nor a report until one comes.
    server.send_to_client(peer.position_request());
    // Lets the request arrive before the count is taken; a keep-alive already on its way would
    // otherwise be counted as new.
    std::this_thread::sleep_for(500ms);
    const size_t before = keep_alives();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(keep_alives(), before);
    EXPECT_TRUE(peer.reports().empty());
    FeedPeer feed(kFeedPort);
    ASSERT_TRUE(wait_until([&] { return !peer.reports().empty(); }, 5s));
    // The first report must be the answer to the waiting request, marked "0", and not a periodic
    // one.
    EXPECT_EQ(peer.reports()[0].fields[10], "0");
}
