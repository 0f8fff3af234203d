// The NMEA feed: sentence selection, field splitting, bounds on hostile input, and the listener
// on a real loopback socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "forked_daemon.h"
#include "framework/kmr_daemon.h"
#include "nmea_text.h"
#include "tesmor/gprmc.h"
#include "tesmor/message.h"
#include "tesmor/tesmor_config.h"

namespace {

// Keeps a clone of what the parser passes to notify(), so that a test can look at the messages
// after feed() has returned.
class Recorder : public observer {
  public:
    void notify(const message* msg) override { messages.push_back(msg->clone()); }
    std::vector<std::unique_ptr<message>> messages;
};

// Drives the parser without a socket: open_listener() is not called, and put() hands bytes
// straight to feed(), as one read would.
struct Feed {
    Feed() { feed.subject::add(&recorder); }
    void put(const std::string& text) { feed.feed(text.data(), text.size()); }
    gprmc feed{"", 0};
    Recorder recorder;
};

}  // namespace

TEST(SentenceMatches, Table) {
    struct Case {
        std::string text, pattern;
        bool match;
    };
    // The pattern is compared with the start of the text, so "$GPRMC," matches with its comma,
    // while "$GPRM" is too short. Letter case after the talker does not count, as "$GPrmc," shows.
    const Case cases[] = {
        {"$GPRMC,", "$G?RMC", true},  {"$GNRMC,", "$G?RMC", true}, {"$GPrmc,", "$G?RMC", true},
        {"$GPGGA,", "$G?RMC", false}, {"$GPRM", "$G?RMC", false},  {"$??RMC", "$GPGGA", false},
        {"$G?TXT", "$G?TXT", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sentence_matches(c.text, c.pattern), c.match) << c.text << " " << c.pattern;
}

TEST(NmeaChecksum, Table) {
    const std::string good = rmc();
    std::string wrong = good;
    // Swaps the last checksum digit for another valid digit, so the line stays well formed and
    // just the value is wrong.
    wrong[wrong.find('*') + 2] = wrong[wrong.find('*') + 2] == '0' ? '1' : '0';
    // Checksum 5D, written in lower case.
    std::string lower = nmea_sentence("GPTXT,ALARM,A");
    // Lowers what follows the '*' and nothing before it: the body is covered by the checksum, so
    // changing its case would change the sum.
    for (char& c : lower)
        if (&c > &lower[lower.find('*')])
            c = static_cast<char>(std::tolower(c));
    struct Case {
        std::string line;
        bool valid;
    };
    // A line without '*' passes, since it carries no checksum to compare. Once the '*' is there,
    // two hex digits have to follow, so an empty, one-digit or non-hex checksum fails.
    const Case cases[] = {
        {good, true},          {wrong, false},         {"$GPRMC,1,2\r", true}, {"$GPRMC*\r", false},
        {"$GPRMC*4\r", false}, {"$GPRMC*ZZ\r", false}, {lower, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checksum_valid(c.line), c.valid) << c.line;
}

TEST(Feed, RmcAndGgaInOneReadGiveOnePositionWithTwelveKeys) {
    Feed f;
    f.put(rmc() + gga());
    ASSERT_EQ(f.recorder.messages.size(), 1u);
    // The cast to nmea is unchecked, and the index needs the size assertion above. Values are
    // compared as the sentence wrote them, so the speed keeps its leading zero.
    const auto& pairs = static_cast<const nmea&>(*f.recorder.messages[0]).pairs();
    EXPECT_EQ(pairs.size(), 12u);
    EXPECT_EQ(f.recorder.messages[0]->lookup("latitude"), "4722.6164");
    EXPECT_EQ(f.recorder.messages[0]->lookup("hemi_ew"), "E");
    EXPECT_EQ(f.recorder.messages[0]->lookup("speed"), "022.4");
    EXPECT_EQ(f.recorder.messages[0]->lookup("hdop"), "0.9");
    EXPECT_EQ(f.recorder.messages[0]->lookup("altitude"), "545.4");
    EXPECT_EQ(f.recorder.messages[0]->text().substr(0, 14), "altitude=545.4");
}

TEST(Feed, SentencesThatAreNotTaken) {
    std::string wrong_sum = gga();
    wrong_sum[wrong_sum.find('*') + 1] = wrong_sum[wrong_sum.find('*') + 1] == 'F' ? 'E' : 'F';
    std::string lf_only = gga();
    lf_only.erase(lf_only.find('\r'), 1);
    // The line with the lower-case 'g' has no checksum, which checksum_valid() accepts, so the
    // letter is what gets it refused.
    const std::string cases[] = {
        wrong_sum,                              // checksum does not match
        lf_only,                                // only a CR ends a sentence
        "$gPGGA,1,2,3,4,5,1,08,0.9,545.4\r\n",  // lower-case 'g' after '$'
        nmea_sentence("GPGGA,123519,4722.6164,N,00833.9150,E,1,08,0.9"),  // too few fields
    };
    // A valid RMC comes first, so an accepted GGA would complete the pair and give a message. A
    // new Feed per case keeps a waiting RMC from reaching the next one.
    for (const std::string& c : cases) {
        Feed f;
        f.put(rmc() + c);
        EXPECT_TRUE(f.recorder.messages.empty()) << c;
    }
}

TEST(Feed, SplitAtEveryByteOtherTalkerAndEmptyFields) {
    Feed f;
    // Noise and stray '$' signs come before the first sentence, the talker is GN, and the speed
    // field is empty, which must read as "0" without shifting the direction behind it.
    const std::string text =
        "noise$$X" + nmea_sentence("GNRMC,123519,A,4722.6164,N,00833.9150,E,,084.4,230394") + gga();
    // One byte per call means that no sentence arrives whole, so the parser has to keep its
    // partial line between calls.
    for (const char c : text)
        f.put(std::string(1, c));
    ASSERT_EQ(f.recorder.messages.size(), 1u);
    EXPECT_EQ(f.recorder.messages[0]->lookup("speed"), "0");
    EXPECT_EQ(f.recorder.messages[0]->lookup("direction"), "084.4");
}

TEST(Feed, AlarmSentences) {
    // The configuration is a shared instance, so this value is the fallback for alarms without a
    // crit field, and it stays set after the test.
    tesmor_config::instance()->crit = "7";
    struct Case {
        std::string body, text;
    };
    // Missing trailing fields are left out of the text, except crit: "A,B" gives crit=7 from the
    // configuration, while "A,B,C" gives its own crit=C.
    const Case cases[] = {
        {"GPTXT,ALARM,A,B,C", "msg=alarm,type=A,inf=B,crit=C"},
        {"GPTXT,ALARM,A,B", "msg=alarm,type=A,inf=B,crit=7"},
        {"GPTXT,ALARM", "msg=alarm,crit=7"},
    };
    for (const Case& c : cases) {
        Feed f;
        f.put(nmea_sentence(c.body));
        ASSERT_EQ(f.recorder.messages.size(), 1u) << c.body;
        EXPECT_EQ(f.recorder.messages[0]->text(), c.text);
        EXPECT_NE(dynamic_cast<const alarmmsg*>(f.recorder.messages[0].get()), nullptr);
    }
    // A TXT sentence whose first field is not ALARM is ordinary receiver text and must give no
    // message.
    Feed other;
    other.put(nmea_sentence("GPTXT,01,01,02,ANTENNA OK"));
    EXPECT_TRUE(other.recorder.messages.empty());
}

TEST(Feed, EndlessLineAndBinaryNoiseStayBoundedAndTheFeedRecovers) {
    Feed f;
    std::string noise(64 * 1024, '\0');
    // 131 is odd, so i * 131 + 7 runs through all 256 byte values in each 256 steps. '$' is
    // replaced by 'x', so nothing in the noise can start a sentence.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 131 + 7) % 256 == '$' ? 'x' : (i * 131 + 7) % 256);
    for (int i = 0; i < 16; ++i) {
        f.put(noise);
        EXPECT_LE(f.feed.buffered(), gprmc::kMaxSentenceBytes);
    }
    f.put("$GPRMC,");
    const std::string endless(1000, 'A');
    for (int i = 0; i < 1000; ++i) {
        f.put(endless);
        // An open sentence may exceed the limit by one read of 1000 bytes, although a million
        // bytes are fed in total.
        EXPECT_LE(f.feed.buffered(), gprmc::kMaxSentenceBytes + endless.size());
    }
    // The CR ends the endless line. One message then shows that the line itself was dropped and
    // the pair after it was read normally.
    f.put("\r\n" + rmc() + gga());
    EXPECT_EQ(f.recorder.messages.size(), 1u);
}

namespace {

// Binding with port 0 lets the kernel choose a port, which getsockname() reads back. The socket is
// closed so that the listener can bind the same number.
uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    close(fd);
    return ntohs(addr.sin_port);
}

// Tries up to 200 times, 10 ms apart, so for about 2 s, and returns -1 if that fails. The caller
// closes the returned descriptor.
int connect_to(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        usleep(10000);
    }
    close(fd);
    return -1;
}

// The observer runs in the forked child, whose memory the test cannot see, so messages become
// output lines that wait_for() can find.
class SayingObserver : public observer {
  public:
    void notify(const message* msg) override { say("MSG " + msg->text()); }
};

// Counts timer calls aloud: a higher TICK number shows that the event loop still turns while a
// peer floods it.
class Ticker {
  public:
    Ticker() { kmr()->timer.create_timer(1, 1, KMRT<Ticker, &Ticker::tick>, nullptr, this); }
    void tick(void*) { say("TICK " + std::to_string(++count_)); }

  private:
    int count_ = 0;
};

}  // namespace

TEST(FeedListener, ServesPeersOverLoopbackWhileOneStreamsNoise) {
    const uint16_t port = free_port();
    // The exit code tells where the child failed: 2 for the listener, 3 for the event loop.
    // LISTENING is said after the listener is open, so the parent does not connect too early.
    ForkedDaemon child([port] {
        SayingObserver out;
        gprmc listener("127.0.0.1", port);
        listener.add_observer(&out);
        if (listener.open_listener() != 0)
            return 2;
        Ticker ticker;
        say("LISTENING");
        return kmr()->eventloop(true) == 0 ? 0 : 3;
    });
    ASSERT_TRUE(child.wait_for("LISTENING"));
    const int noisy = connect_to(port);
    ASSERT_GE(noisy, 0);
    const int good = connect_to(port);
    ASSERT_GE(good, 0);
    // One peer streams an endless line without reading anything back.
    const std::string chunk = "$GPRMC," + std::string(16 * 1024, '7');
    const std::string pair = rmc() + gga();
    for (int i = 0; i < 64; ++i)
        ASSERT_GT(send(noisy, chunk.data(), chunk.size(), MSG_NOSIGNAL), 0);
    ASSERT_EQ(send(good, pair.data(), pair.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(pair.size()));
    EXPECT_TRUE(child.wait_for("MSG altitude=545.4"));
    EXPECT_TRUE(child.wait_for("TICK 2"));
    close(noisy);
    close(good);
    // Closed peers are released; new ones still reach the observers.
    const int again = connect_to(port);
    ASSERT_EQ(send(again, pair.data(), pair.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(pair.size()));
    // Gives the child time to read the last pair before SIGHUP ends its loop; the count of
    // positions below depends on it.
    usleep(300000);
    EXPECT_TRUE(child.wait_for("TICK 3"));
    close(again);
    child.signal(SIGHUP);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.output();
    size_t positions = 0;
    // Stepping at past each hit keeps find() from returning the same one again. Two are expected,
    // from good and again, and none from the noisy peer.
    for (size_t at = 0; (at = child.output().find("MSG altitude", at)) != std::string::npos; ++at)
        ++positions;
    EXPECT_EQ(positions, 2u) << child.output();
}
