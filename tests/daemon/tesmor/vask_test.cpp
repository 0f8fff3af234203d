// Alarm frames, the reply parser and the confirmation tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "alarm_peer.h"
#include "tesmor/message.h"
#include "tesmor/tcp_connection.h"
#include "tesmor/tesmor_config.h"
#include "tesmor/vask.h"

namespace {

// Drives a vask object without a network peer: alarms and reply bytes are handed straight to
// notify(), and pending() tells whether an alarm still waits for its confirmation. The fixture
// changes the process-wide configuration, so SetUp saves it and TearDown puts it back; the two
// must be called in pairs. The parser tests need no fixture, as they call the static parse_group
// directly.
class VaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved before the changes below. A second SetUp without a TearDown in between would save
        // the test values as if they were the original ones.
        config_ = *tesmor_config::instance();
        tesmor_config& c = *tesmor_config::instance();
        c.retry = 1000;
        c.alarmnet = "N4711";
        c.crit = "5";
        c.sdef = "S1";
        connection_ = std::make_unique<tcp_connection>("127.0.0.1", 1, "", 0);
        protocol_ = std::make_unique<vask>(connection_.get());
    }
    void TearDown() override {
        // The protocol was built on a raw pointer to the connection, so it goes first.
        protocol_.reset();
        connection_.reset();
        *tesmor_config::instance() = config_;
    }
    void alarm(const std::string& text) {
        alarmmsg m;
        m.set_text(text);
        protocol_->notify(&m);
    }
    void reply(const std::string& bytes) {
        tesmormsg m;
        m.set_text(bytes);
        protocol_->notify(&m);
    }

    tesmor_config config_;
    std::unique_ptr<tcp_connection> connection_;
    std::unique_ptr<vask> protocol_;
};

}  // namespace

TEST_F(VaskTest, FrameLayoutCriticalityAndSeparatorsFromTheFeed) {
    // The value is brought to three digits: zeros are put in front, a longer one keeps its last
    // three, and an empty one falls back to the configured crit, 5.
    EXPECT_EQ(vask::criticality("2"), "002");
    EXPECT_EQ(vask::criticality("1234"), "234");
    EXPECT_EQ(vask::criticality(""), "005");
    const std::string frame = protocol_->alarm_frame("FIRE",
                                                     "door\x12"
                                                     "3\x14",
                                                     "2");
    AlarmPeer receiver;
    receiver.on_bytes(frame);
    ASSERT_EQ(receiver.frames().size(), 1u) << "the test receiver refused the frame";
    const auto items = receiver.frames()[0].items;
    // After the four length digits come HEAD( with 5 characters, NET= with 4, N4711002 with 8, the
    // separator and the A of the next item: 19. The literal is split because A is a hex digit and
    // would otherwise be read as part of the escape.
    EXPECT_EQ(frame.substr(4, 19),
              "HEAD(NET=N4711002\x12"
              "A");
    EXPECT_EQ(items.at("NET"), "N4711002");
    EXPECT_EQ(items.at("ATYP"), "FIRE");
    // Both control bytes in the text have become blanks, so the text stays one item.
    EXPECT_EQ(items.at("AINF"), "door 3 ");
    EXPECT_EQ(items.at("SDEF"), "S1");
    EXPECT_EQ(items.at("NORTH"), "");
    EXPECT_EQ(items.at("EAST"), "");
    // The length is hexadecimal and counts what follows its own four digits, the end byte
    // included.
    EXPECT_EQ(std::stoul(frame.substr(0, 4), nullptr, 16), frame.size() - 4);
    EXPECT_EQ(frame.back(), vask::kFrameEnd);
}

TEST_F(VaskTest, PositionTextHasSixSignificantDigitsAndItsSign) {
    nmea m;
    m.set_text("latitude=4722.6164,hemi_ns=S,longitude=00833.9150,hemi_ew=E");
    protocol_->notify(&m);
    // 4722.6164 means 47 degrees and 22.6164 minutes; 22.6164 / 60 = 0.37694 gives 47.3769,
    // negative for S. The longitude is 8 + 33.9150 / 60 = 8.56525.
    EXPECT_EQ(protocol_->north(), "-47.3769");
    EXPECT_EQ(protocol_->east(), "8.56525");
}

TEST(VaskParser, GroupsItemsAndMalformedReplies) {
    const std::string s(1, vask::kItemSeparator), end(1, vask::kFrameEnd);
    struct Case {
        std::string text;
        bool ok;
        std::map<std::string, std::string> map;
    };
    // Keys are the enclosing group names and the item name, each after a colon. A repeated item
    // keeps its last value, and stray separators and end bytes between groups are skipped. A group
    // left open or an item without its separator fails the whole text.
    const Case cases[] = {
        {"HEAD(NET=N1" + s + "IFB(FB=0" + s + "))" + end,
         true,
         {{":HEAD:NET", "N1"}, {":HEAD:IFB:FB", "0"}}},
        {"HEAD(NET=N1" + s + ")" + end + s + "RER(ETXT=busy" + s + ")",
         true,
         {{":HEAD:NET", "N1"}, {":RER:ETXT", "busy"}}},
        {"A=1" + s + "A=2" + s + "B=" + s, true, {{":A", "2"}, {":B", ""}}},
        {s + end + s, true, {}},
        {"HEAD(NET=N1" + s, false, {}},
        {"NET=N1", false, {}},
        {"just text", false, {}},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> map;
        EXPECT_EQ(vask::parse_group(c.text, "", map), c.ok) << c.text;
        // What a refused text leaves in the map is not part of the contract checked here.
        if (c.ok) {
            EXPECT_EQ(map, c.map) << c.text;
        }
    }
}

TEST(VaskParser, DeepNestingIsRefusedAndLongItemListsDoNotRecurse) {
    const std::string s(1, vask::kItemSeparator);
    std::string deep = "X=1" + s;
    for (int i = 0; i < 5000; ++i)
        deep = "G(" + deep + ")";
    std::map<std::string, std::string> map;
    EXPECT_FALSE(vask::parse_group(deep, "", map));
    std::string shallow = "X=1" + s;
    // Exactly kMaxDepth groups must still pass, which pins the limit from below.
    for (int i = 0; i < vask::kMaxDepth; ++i)
        shallow = "G(" + shallow + ")";
    EXPECT_TRUE(vask::parse_group(shallow, "", map));
    std::string many;
    for (int i = 0; i < 30000; ++i)
        many += "K" + std::to_string(i) + "=v" + s;
    // The nested text above left its item in the map, which would spoil the count below.
    map.clear();
    EXPECT_TRUE(vask::parse_group(many, "", map));
    EXPECT_EQ(map.size(), 30000u);
}

TEST_F(VaskTest, ConfirmationNeedsTheRightNetAndTheCriticalityThatWasSent) {
    struct Case {
        const char* what;
        std::string crit;  // of the alarm
        std::string reply;
        bool confirmed;
    };
    const Case cases[] = {
        {"net with digits", "2", AlarmPeer::reply("N4711002"), true},
        {"CRIT item", "2", AlarmPeer::reply("N4711", "2"), true},
        {"digits that were sent", "1234", AlarmPeer::reply("N4711234"), true},
        {"configured crit", "", AlarmPeer::reply("N4711005"), true},
        {"feedback not 0 still ends it", "2", AlarmPeer::reply("N4711002", "", "3"), true},
        {"wrong net", "2", AlarmPeer::reply("N4712002"), false},
        {"wrong crit", "2", AlarmPeer::reply("N4711003"), false},
        {"no crit", "2", AlarmPeer::reply("N4711"), false},
        {"length mismatch", "2", "0003" + AlarmPeer::reply("N4711002").substr(4), false},
        {"NAK", "2", AlarmPeer::with_length("RER(ETXT=no" + std::string(1, 0x12) + ")"), false},
    };
    for (const Case& c : cases) {
        // A fresh protocol for each case: an alarm left pending, or one confirmed a moment ago,
        // would affect the next. The framework's own TearDown then matches the last SetUp.
        TearDown();
        SetUp();
        alarm("msg=alarm,type=T,inf=I,crit=" + c.crit);
        // Without this check the cases that expect a confirmation would also pass if the alarm had
        // never been taken up.
        ASSERT_TRUE(protocol_->pending());
        reply(c.reply);
        EXPECT_EQ(!protocol_->pending(), c.confirmed) << c.what;
    }
}

TEST_F(VaskTest, RepliesSplitAtEveryByteAndSeveralInOneRead) {
    alarm("msg=alarm,crit=2");
    const std::string wrong = AlarmPeer::reply("N0000002");
    const std::string right = AlarmPeer::reply("N4711002");
    // One byte per notify(), so the protocol must collect a frame across calls. The complete reply
    // for another net comes first and must neither confirm the alarm nor spoil the frame after it.
    for (const char c : wrong + right.substr(0, right.size() - 1)) {
        reply(std::string(1, c));
        EXPECT_TRUE(protocol_->pending());
    }
    reply(right.substr(right.size() - 1));
    EXPECT_FALSE(protocol_->pending());
    // This alarm follows the confirmed one at once and is not taken up, so nothing is pending.
    alarm("msg=alarm,crit=2");
    EXPECT_FALSE(protocol_->pending()) << "too close to the last one";
}
