// Position-server frames and downlink reading, checked against the test server's own decoder
// and encoder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "brimo_peer.h"
#include "nmea_text.h"
#include "tesmor/brimo.h"
#include "tesmor/gprmc.h"
#include "tesmor/tcp_connection.h"
#include "tesmor/tesmor_config.h"

namespace {

// Drives the position protocol without a live server: positions made from NMEA sentences are
// framed and handed to a BrimoPeer for decoding, and frames built by a BrimoPeer are fed back as
// downlink data. Both sides use this one ident, so a frame for another unit can be told apart. The
// fixture builds a fresh connection and protocol for each test, and saves and restores the
// process-wide settings that the tests and downlink commands change.
constexpr char kIdent[] = "356938035643809";

class BrimoTest : public ::testing::Test {
  protected:
    // Copies the shared settings before touching them, then builds the connection before the
    // protocol that points to it. After start() the protocol is in INIT_SENT, where the reply test
    // picks it up.
    void SetUp() override {
        config_ = *tesmor_config::instance();
        tesmor_config::instance()->retry = 1000;
        // Nothing listens there: the connection stays closed and only queues.
        connection_ = std::make_unique<tcp_connection>("127.0.0.1", 1, "", 0);
        protocol_ = std::make_unique<brimo>(connection_.get());
        protocol_->start(kIdent);
    }
    void TearDown() override {
        // The protocol holds a plain pointer to the connection, so it goes first.
        protocol_.reset();
        connection_.reset();
        *tesmor_config::instance() = config_;
    }

    // The position the feed publishes for these sentences.
    static std::unique_ptr<message> position(const std::string& sentences) {
        // Clones the message, since the feed only lends it for the length of the call; a later
        // message replaces an earlier one. If the feed publishes nothing, kept stays null, which
        // is why callers assert the result before using it.
        struct Keep : observer {
            void notify(const message* m) override { kept = m->clone(); }
            std::unique_ptr<message> kept;
        } keep;
        // Declared after keep, so the feed is destroyed first and its observer outlives it.
        gprmc feed("", 0);
        feed.subject::add(&keep);
        feed.feed(sentences.data(), sentences.size());
        return std::move(keep.kept);
    }

    // Uses a new peer per frame, so exactly one report must appear. A refused frame yields an
    // empty report rather than a crash; callers then stop at their check of the field count,
    // before indexing.
    BrimoReport decode(const std::string& frame) {
        BrimoPeer peer(kIdent, "", "");
        peer.on_bytes(frame);
        EXPECT_EQ(peer.reports().size(), 1u) << "the test server refused the frame";
        return peer.reports().empty() ? BrimoReport{} : peer.reports()[0];
    }

    tesmor_config config_;
    std::unique_ptr<tcp_connection> connection_;
    std::unique_ptr<brimo> protocol_;
};

}  // namespace

TEST_F(BrimoTest, ReportFieldsInEachCoordinateForm) {
    struct Case {
        std::string coordinates, ns, ew, first, second;
    };
    // 4722.6164 is 47.37694 degrees, hence 47376940 microdegrees, or just 47 in whole degrees.
    // South and west only turn the sign. CH1903 puts the northing first, 247955, then the easting,
    // 685082.
    const Case cases[] = {
        // 833.915 - 800 is 33.91499... in binary, so the truncated longitude ends in 249.
        {"WGS84 microdegrees", "N", "E", "47376940", "8565249"},
        {"WGS84 microdegrees", "S", "W", "-47376940", "-8565249"},
        {"CH1903", "N", "E", "247955", "685082"},
        {"degrees", "N", "E", "47", "8"},
    };
    for (const Case& c : cases) {
        tesmor_config::instance()->coordinates = c.coordinates;
        const auto p = position(rmc("4722.6164", c.ns, "00833.9150", c.ew) + gga());
        ASSERT_TRUE(p);
        const std::string record = protocol_->position_record(*p, true);
        const BrimoReport r =
            decode(brimo::message_frame(protocol_->air_frame(record), message_id()));
        ASSERT_EQ(r.fields.size(), 11u);
        EXPECT_EQ(r.ident, kIdent);
        EXPECT_EQ(r.fields[0], "8101");
        EXPECT_EQ(r.fields[1], "1");
        EXPECT_EQ(r.fields[3], c.first) << c.coordinates << c.ns;
        EXPECT_EQ(r.fields[4], c.second) << c.coordinates << c.ew;
        // 22.4 x 1852 = 41484.8, with the fraction dropped.
        EXPECT_EQ(r.fields[5], "41484");  // 22.4 knots in metres per hour
        EXPECT_EQ(r.fields[6], "84");
        EXPECT_EQ(r.fields[7], "0");
        EXPECT_EQ(r.fields[8], "3");
        EXPECT_EQ(r.fields[9], r.fields[2]);
        // Follows the second argument of position_record(): true here, while the next test passes
        // false and expects 0.
        EXPECT_EQ(r.fields[10], "1");
    }
}

TEST_F(BrimoTest, FixFlagAndPrecisionClasses) {
    struct Case {
        std::string quality, hdop, status, nofix, precision;
    };
    // With status A, the precision class is 3 at HDOP 1.0, still 2 at exactly 4.0 and 0 at 4.1.
    // Quality 0 raises only the no-fix flag and leaves the class at 3; status V does the reverse,
    // forcing class 1 despite an HDOP of 0.8.
    const Case cases[] = {
        {"1", "1.0", "A", "0", "3"}, {"1", "4.0", "A", "0", "2"}, {"1", "4.1", "A", "0", "0"},
        {"0", "0.8", "A", "1", "3"}, {"1", "0.8", "V", "0", "1"},
    };
    for (const Case& c : cases) {
        const auto p =
            position(nmea_sentence("GPRMC,1," + c.status + ",4722.6164,N,00833.9150,E,0,0,230394") +
                     nmea_sentence("GPGGA,1,4722.6164,N,00833.9150,E," + c.quality + ",08," +
                                   c.hdop + ",545.4,M"));
        ASSERT_TRUE(p);
        const BrimoReport r = decode(brimo::message_frame(
            protocol_->air_frame(protocol_->position_record(*p, false)), "ID"));
        ASSERT_EQ(r.fields.size(), 11u);
        EXPECT_EQ(r.fields[7], c.nofix) << c.quality;
        EXPECT_EQ(r.fields[8], c.precision) << c.hdop << c.status;
        EXPECT_EQ(r.fields[10], "0");
    }
}

TEST_F(BrimoTest, AirFrameLengthsAndSequenceWrap) {
    // Six bytes in all. The literal is split because a hex escape takes every hex digit after it:
    // "\x02abc" would be read as one escape.
    const std::string record =
        "\x02"
        "abc\x04"
        "\x03";
    const std::string air = protocol_->air_frame(record);
    // The two digits after the 2 are the sequence number, 01 for the first frame of a new protocol
    // object.
    EXPECT_EQ(air.substr(0, 6), brimo::frame_prefix + "201");
    EXPECT_EQ(air.substr(6, 12), "000600000006");
    const std::string frame = brimo::message_frame(air, "X");
    EXPECT_EQ(frame.substr(5, 8), "00000038");  // twice the air frame's 28 bytes
    std::string sequence;
    // The frame above was number 1, so these calls run from 2 to 258, and 258 - 256 = 2. The
    // number is read as two hex digits.
    for (int i = 2; i <= 258; ++i)
        sequence = protocol_->air_frame(record).substr(4, 2);
    EXPECT_EQ(sequence, "02");  // 255 was followed by 0, 1, 2
}

TEST_F(BrimoTest, DownlinkMessagesAreCheckedLayerByLayer) {
    BrimoPeer server(kIdent, "", "");
    const std::string e(1, brimo::EOT);
    struct Case {
        const char* what;
        std::string frame;
        int result;
    };
    // Cuts a built frame into the two pieces check_downlink() takes: all that follows the '@', and
    // the eight length digits at offset 5.
    auto data_of = [](const std::string& frame) { return frame.substr(frame.find('@') + 1); };
    auto length_of = [](const std::string& frame) { return frame.substr(5, 8); };
    const std::string good = server.position_request();
    const std::string bad_crc = server.position_request(true);
    const std::string other_unit = BrimoPeer::downlink(
        "\x02"
        "999" +
        e + "8001" + e + "1" + e + "0\x03");
    const std::string unknown =
        BrimoPeer::downlink(std::string("\x02") + kIdent + e + "8201" + e + "1" + e + "0\x03");
    const std::string unframed =
        BrimoPeer::downlink(std::string(kIdent) + e + "8001" + e + "1" + e + "0");
    // The prefix is three characters, so this is 8 bytes, or 16 hex digits: the 00000010 passed
    // with it below.
    const std::string short_air_hex = BrimoPeer::hex(brimo::frame_prefix + "2" + "0700");
    // The expected results are -1 for a position request, 0 for a command that was applied and 1
    // for data that was refused.
    const Case cases[] = {
        {"position request", good, -1},
        {"interval 30", server.command(10, 30), 0},
        {"command 11", server.command(11, 30), 1},
        {"outer CRC", bad_crc, 1},
        {"other unit", other_unit, 1},
        {"function code", unknown, 1},
        {"no STX/ETX", unframed, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(protocol_->check_downlink(length_of(c.frame), data_of(c.frame)), c.result)
            << c.what;
    EXPECT_EQ(tesmor_config::instance()->interval, 30);
    EXPECT_EQ(protocol_->check_downlink("00000001", "AB"), 1) << "data under 4 bytes";
    EXPECT_EQ(protocol_->check_downlink("00000010", data_of(good)), 1) << "length field";
    // Length and CRC are both right here, so only the air frame's own size is left as a reason to
    // refuse it.
    EXPECT_EQ(protocol_->check_downlink(
                  "00000010", short_air_hex +
                                  [&] {
                                      char crc[8];
                                      std::snprintf(crc, sizeof crc, "%04X",
                                                    BrimoPeer::crc16_arc(short_air_hex));
                                      return std::string(crc);
                                  }()),
              1)
        << "air frame under 18 bytes";
}

TEST_F(BrimoTest, RepliesAreFramedAcrossReadsAndSeveralInOneRead) {
    BrimoPeer server(kIdent, "", "");
    const std::string p = brimo::frame_prefix;
    // Init answer split at every byte: the login follows once it is whole.
    const std::string ia0 = p + "IA0";
    for (const char c : ia0) {
        // Checked before each byte goes in, so even with all but the last one received the state
        // must not have moved.
        EXPECT_EQ(protocol_->state(), brimo::INIT_SENT);
        tesmormsg m;
        m.set_text(std::string(1, c));
        protocol_->notify(&m);
    }
    EXPECT_EQ(protocol_->state(), brimo::LOGIN_SENT);
    // Login answer, keep-alive answer and a downlink in one read.
    tesmormsg m;
    // The new interval of 7 shows that reading went on past both short answers to the downlink
    // behind them.
    m.set_text(p + "LA0" + p + "AA0" + server.command(10, 7));
    protocol_->notify(&m);
    EXPECT_EQ(protocol_->state(), brimo::LOGGED_IN);
    EXPECT_EQ(tesmor_config::instance()->interval, 7);
}
