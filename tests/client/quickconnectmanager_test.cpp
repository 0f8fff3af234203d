/*
 * Runs a QuickConnectManager on a loop thread against a real service process, while the test
 * thread scripts the replies and moves a hand-driven clock. ManagerLoop ticks the manager after
 * each pass; the manager asks the service over HTTPS or HTTP, and what it accepts lands in
 * FakeTunnel. Timing tests stop one microsecond short of a deadline, let the loop run, then add
 * the last microsecond. Manager state and the fake tunnel's records belong to the loop thread, so
 * tests read them through call_on_loop. Two parameterized suites cover reply contents, handed
 * straight to onReply, and broken exchanges, sent over the wire.
 */
#include "quickconnectmanager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "loop_call.h"
#include "quickconnect_service.h"

namespace {

using nlohmann::json;
using State = QuickConnectManager::State;

constexpr int kLoopWaitMs = 1;
// The test clock starts past the first 5 s, so the first tick sends at once.
constexpr int64_t kStartUs = 100'000'000;
constexpr int64_t kSecondUs = 1'000'000;
// 60,000,000 in the clock's unit. Reply minutes are checked against it: a keepAlive of 1 must stay
// quiet at kMinuteUs - 1 and send at kMinuteUs.
constexpr int64_t kMinuteUs = 60 * kSecondUs;
// The NotJson case below spells this value out inside its raw body. Change both together, or its
// check that the password stays out of the log would look for text that was never sent.
constexpr char kPassword[] = "s3cret-pw";

// TLS writes go through write(2): as in the client, a service that has gone must not end the
// process.
const bool kNoSigpipe = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// One identity for each outcome of verification: right CA and right address, right CA but another
// host's name, right address but a CA outside the trust store. The two authorities must stay
// declared above the identities, whose initializers call issue() on them.
struct Pki {
    TestCertificateAuthority ca{"Quick Connect Test CA"};
    TestCertificateAuthority strangerCa{"Stranger CA"};
    TestIdentity service = ca.issue("127.0.0.1", "IP:127.0.0.1");
    TestIdentity otherHost = ca.issue("elsewhere.example", "DNS:elsewhere.example");
    TestIdentity untrusted = strangerCa.issue("127.0.0.1", "IP:127.0.0.1");
};

// Made on first use and then shared by all tests in the process, so the trust file written from it
// stays valid for each service started later.
const Pki& pki() {
    static const Pki made;
    return made;
}

// The trust store the manager's context loads: our CA only, never the system's.
const TempDirectory& trust_directory() {
    // Declared before the flag below, whose initializer writes into it. Being static, it keeps the
    // file in place until the process ends, for each manager created on the way.
    static const TempDirectory dir;
    // The static initializer runs once, on the first call. Both variables are set because OpenSSL
    // looks in a certificate directory as well as a file; with only the file replaced, the
    // system's directory would still count.
    static const bool written = [] {
        write_file(dir.file("ca.pem"), pki().ca.pem());
        return setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1) == 0 &&
               setenv("SSL_CERT_DIR", dir.path().c_str(), 1) == 0;
    }();
    (void)written;
    return dir;
}

// Stands in for the tunnel on both sides of the manager: it answers what the manager asks and
// records what the manager applies. Only `connected` may be changed while a manager runs. `info`
// has to be filled in before the manager exists, and `applied` is read on the loop thread.
class FakeTunnel : public QuickConnectTunnel {
  public:
    bool quickConnectConnected() const override { return connected; }
    json quickConnectInfo() const override { return info; }
    void applyQuickConnect(const QuickConnectSettings& settings) override {
        applied.push_back(settings);
    }
    std::atomic<bool> connected{false};
    json info = {{"build", "test-build"}, {"architecture", "x"}};
    std::vector<QuickConnectSettings> applied;
};

// The main loop stand-in: ticks the manager after every pass, on its own thread.
class ManagerLoop : public EPollThread {
  public:
    // The thread starts in the constructor's body, when `manager` and `now` are already
    // initialized; the first pass may call onIteration() at once and finds a null manager.
    ManagerLoop() : EPollThread("qc-main", kLoopWaitMs, true) { start(); }
    // The manager is destroyed on the thread that ticks it, and this has to come before stop(),
    // since call_on_loop needs a loop that still runs. After join() no pass can touch the members
    // that are about to go.
    ~ManagerLoop() override {
        call_on_loop(*this, [this] { manager.reset(); });
        stop();
        join();
    }
    // No lock guards `manager`: creating, reading and resetting it all go through call_on_loop, so
    // they never overlap a tick. It is null until a test creates one.
    void onIteration() override {
        if (manager)
            manager->tick();
    }
    std::unique_ptr<QuickConnectManager> manager;
    // Atomic because the test thread advances it while the manager's clock function reads it on
    // the loop thread.
    std::atomic<int64_t> now{kStartUs};
};

// A complete reply. The port is text, as a numeric one is rejected, and the two intervals differ,
// so a test can tell whether the connected or the down schedule was used: one minute against two.
const json kAccept = {{"result", "ok"},    {"server", "bond.example"}, {"port", "8443"},
                      {"tunnel", "car-7"}, {"password", kPassword},    {"keepAlive", 1},
                      {"keepAliveDown", 2}};

class QuickConnectManagerTest : public testing::Test {
  protected:
    // The environment must point at the test CA before a manager loads its trust store.
    void SetUp() override { trust_directory(); }

    // A null identity gives plain HTTP. The service reports port 0 when it never published one.
    // ASSERT_GT here returns from this helper only, so the calling test runs on after a failed
    // start.
    void startService(const TestIdentity* identity = &pki().service) {
        service_ = std::make_unique<QuickConnectService>(identity);
        ASSERT_GT(service_->port(), 0);
    }
    // Carries a path and a query so that the request line shows both being passed on unchanged.
    std::string url(const char* scheme = "https") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(service_->port()) +
               "/qc/get?x=1";
    }
    // Built on the loop thread, where the next pass starts ticking it. Set up replies and tunnel
    // info first: with the clock at 100 s the first request goes out without any advance().
    void createManager(const std::string& serviceUrl, json meta = {{"fleet", "north"}}) {
        call_on_loop(loop_, [&] {
            loop_.manager = std::make_unique<QuickConnectManager>(
                &loop_, tunnel_, QuickConnectCode{serviceUrl, meta},
                [this] { return loop_.now.load(); });
        });
    }
    // Needs a manager to exist. The copy is made on the loop thread, between ticks, and is handed
    // back once the call has run.
    State state() {
        State s{};
        call_on_loop(loop_, [&] { s = loop_.manager->state(); });
        return s;
    }
    bool reaches(State wanted) {
        return loop_eventually(loop_, [&] { return loop_.manager->state() == wanted; });
    }
    // Only moves the clock. Nothing happens until a later pass ticks the manager, so a check that
    // something did not happen needs settle() in between.
    void advance(int64_t us) { loop_.now += us; }
    // Counts connections the service recorded, not good requests: a failed TLS handshake adds one
    // too.
    size_t served() const { return service_->requests().size(); }
    // Lets the loop run some passes at the current time.
    void settle() {
        // Each empty call has to be run by the loop, so the manager is ticked at the current time
        // before the test goes on. Without this, a check that no request was sent could pass just
        // because no tick had come yet.
        for (int i = 0; i < 20; ++i)
            call_on_loop(loop_, [] {});
    }

    LogCapture log_;
    FakeTunnel tunnel_;
    std::unique_ptr<QuickConnectService> service_;
    // Declared last so that it is destroyed first: its thread is joined while the log, the tunnel
    // and the service still exist.
    ManagerLoop loop_;
};

TEST_F(QuickConnectManagerTest, PostsTheSortedRequestOverHttpsAndHandsTheReplyToTheTunnel) {
    startService();
    service_->setReply({{"json", kAccept}});
    createManager(url());
    ASSERT_TRUE(reaches(State::Active));

    const auto requests = service_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["line"], "POST /qc/get?x=1 HTTP/1.1");
    // nlohmann::json keeps object keys sorted, which fixes the bytes: action, info, meta, version,
    // and architecture before build inside info.
    const std::string body =
        R"({"action":"request","info":{"architecture":"x","build":"test-build"},)"
        R"("meta":{"fleet":"north"},"version":"1"})";
    EXPECT_EQ(requests[0]["body"], body);
    EXPECT_EQ(requests[0]["headers"],
              json::parse(R"([["Connection","close"],["Host","127.0.0.1"],["Content-Length",")" +
                          std::to_string(body.size()) +
                          R"("],["Content-Type","application/json;charset=UTF-8"]])"));

    // An ASSERT inside this lambda leaves the lambda, not the test; it keeps applied[0] from being
    // read when nothing was applied.
    call_on_loop(loop_, [&] {
        ASSERT_EQ(tunnel_.applied.size(), 1u);
        EXPECT_EQ(tunnel_.applied[0].tunnel, "car-7");
        EXPECT_EQ(tunnel_.applied[0].password, kPassword);
        EXPECT_EQ(tunnel_.applied[0].server, "bond.example");
        EXPECT_EQ(tunnel_.applied[0].port, "8443");
        EXPECT_EQ(loop_.manager->keepAlive(), 1);
        EXPECT_EQ(loop_.manager->keepAliveDown(), 2);
    });
    EXPECT_TRUE(log_.contains("Fetching tunnel configuration..."));
    // The request is logged with its meta masked. "north" is the meta value createManager() passes
    // by default, so its absence shows the value did not slip into another line.
    EXPECT_TRUE(log_.contains(R"("meta":"***")"));
    EXPECT_FALSE(log_.contains("north"));
    EXPECT_FALSE(log_.contains(kPassword));
}

// Traced on the test clock: configured at 100 s, the ping is due at 160 s, and after the tunnel
// goes down the ping-down is due at 280 s. Each step is checked one microsecond early as well.
TEST_F(QuickConnectManagerTest, SendsPingWhileConnectedAndPingDownWhileDown) {
    startService();
    service_->setReply({{"json", kAccept}});
    createManager(url());
    ASSERT_TRUE(reaches(State::Active));

    tunnel_.connected = true;
    advance(kMinuteUs - 1);
    settle();
    EXPECT_EQ(served(), 1u);
    advance(1);
    ASSERT_TRUE(wait_until([&] { return served() == 2; }));
    // The ping's answer must be taken in before the clock moves again; otherwise the two-minute
    // step would run into the request timeout.
    ASSERT_TRUE(reaches(State::Active));
    EXPECT_EQ(json::parse(service_->requests()[1]["body"].get<std::string>())["action"], "ping");

    // Down: two minutes since the change and since the last request.
    tunnel_.connected = false;
    // Lets the manager see the change at the current time. Without it the drop would be noticed
    // only after the next advance, and the two minutes would start there.
    settle();
    advance(2 * kMinuteUs - 1);
    settle();
    EXPECT_EQ(served(), 2u);
    advance(1);
    ASSERT_TRUE(wait_until([&] { return served() == 3; }));
    EXPECT_EQ(json::parse(service_->requests()[2]["body"].get<std::string>())["action"],
              "ping-down");
    ASSERT_TRUE(reaches(State::Active));
}

TEST_F(QuickConnectManagerTest, KeepAliveWithoutAnswerReturnsToActiveAfterThirtySeconds) {
    startService();
    service_->setReply({{"json", kAccept}});
    // Applies to the second connection only, which is the ping; the first still gets kAccept.
    service_->setReply({{"mode", "silent"}}, 2);
    createManager(url());
    ASSERT_TRUE(reaches(State::Active));
    tunnel_.connected = true;
    advance(kMinuteUs);
    ASSERT_TRUE(reaches(State::Pinging));
    // The ping must have reached the service before time moves, so that what runs out is the wait
    // for an answer.
    ASSERT_TRUE(wait_until([&] { return served() == 2; }));
    advance(30 * kSecondUs - 1);
    settle();
    EXPECT_EQ(state(), State::Pinging);
    advance(1);
    // A lost ping falls back to Active, unlike a lost first request, which goes back to Pending.
    ASSERT_TRUE(reaches(State::Active));
    EXPECT_TRUE(log_.contains("Quick connect request timeout"));
    // The next ping is counted from the timeout.
    advance(kMinuteUs - 1);
    settle();
    EXPECT_EQ(served(), 2u);
}

TEST_F(QuickConnectManagerTest, RefusedCertificatesAreRetriedEveryFiveSeconds) {
    for (const TestIdentity* identity : {&pki().otherHost, &pki().untrusted}) {
        SCOPED_TRACE(identity == &pki().otherHost ? "other host" : "untrusted CA");
        startService(identity);
        createManager(url());
        ASSERT_TRUE(wait_until([&] { return served() == 1; }));
        ASSERT_TRUE(reaches(State::Pending));
        // The service saw the connection but no request: the client broke off during the
        // handshake, before sending any of its data.
        EXPECT_EQ(service_->requests()[0]["error"], "handshake");
        // The clock has stood still since the request, so request and refusal share one instant
        // and the five seconds count from it.
        advance(5 * kSecondUs - 1);
        settle();
        EXPECT_EQ(served(), 1u);
        advance(1);
        ASSERT_TRUE(wait_until([&] { return served() == 2; }));
        ASSERT_TRUE(reaches(State::Pending));
        call_on_loop(loop_, [&] {
            EXPECT_TRUE(tunnel_.applied.empty());
            // Dropped before the next round replaces the service, so that no old manager retries
            // against a port that is gone.
            loop_.manager.reset();
        });
    }
}

TEST_F(QuickConnectManagerTest, DeniedWaitsAnHourBeforeAskingAgain) {
    startService();
    service_->setReply({{"json", {{"result", "denied"}, {"keepAliveDown", 0}}}});
    createManager(url());
    ASSERT_TRUE(reaches(State::Denied));
    EXPECT_TRUE(log_.contains("Quick Connect server denied our request"));
    // The reply asked for 0 minutes; a refusal still sets the schedule, and the value is raised to
    // the floor of 1.
    call_on_loop(loop_, [&] { EXPECT_EQ(loop_.manager->keepAliveDown(), 1); });
    advance(3600 * kSecondUs - 1);
    settle();
    EXPECT_EQ(state(), State::Denied);
    advance(1);
    // The hour leads back to Pending, not straight into a request; five more seconds are enough
    // for the next one to be due.
    ASSERT_TRUE(reaches(State::Pending));
    advance(5 * kSecondUs);
    ASSERT_TRUE(wait_until([&] { return served() == 2; }));
}

TEST_F(QuickConnectManagerTest, PlainHttpUrlsTalkPlainTcp) {
    startService(nullptr);
    // The JSON arrives in chunks and pieces, so it can be parsed only after the client has put the
    // body together again.
    service_->setReply({{"json", kAccept}, {"framing", "chunked"}, {"chunk", 3}, {"pieces", 5}});
    createManager(url("http"));
    ASSERT_TRUE(reaches(State::Active));
    call_on_loop(loop_, [&] { EXPECT_EQ(tunnel_.applied.size(), 1u); });
}

TEST_F(QuickConnectManagerTest, ASecondQuickConnectCodeIsRefused) {
    // Kept apart from loop_.manager, so no pass ticks it and neither address is asked for
    // anything. It is emptied inside the call, on the loop thread like the other managers.
    std::unique_ptr<QuickConnectManager> slot;
    auto clock = [] { return kStartUs; };
    call_on_loop(loop_, [&] {
        ASSERT_TRUE(QuickConnectManager::createOnce(slot, &loop_, tunnel_,
                                                    {"https://a.example/", {}}, clock));
        QuickConnectManager* first = slot.get();
        EXPECT_FALSE(QuickConnectManager::createOnce(slot, &loop_, tunnel_,
                                                     {"https://b.example/", {}}, clock));
        EXPECT_EQ(slot.get(), first);
        slot.reset();
    });
    EXPECT_TRUE(log_.contains("Can only process one quick connect code"));
}

TEST_F(QuickConnectManagerTest, ARequestBeyondTheWriteBufferIsNeverSentInPart) {
    startService();
    // The filler alone equals the buffer size, so the JSON around it pushes the request over the
    // limit. It is set before createManager(), as the loop thread reads `info` afterwards.
    tunnel_.info["notes"] = std::string(EpollSSLSocket::kBufferBytes, 'n');
    createManager(url());
    ASSERT_TRUE(
        wait_until([&] { return log_.contains("Failed to initiate quick connect request"); }));
    EXPECT_TRUE(log_.contains("exceeds the 131072 byte write buffer"));
    // A request that could not be started leaves the manager in Pending, as if it were still
    // waiting to ask.
    EXPECT_EQ(state(), State::Pending);
    settle();
    EXPECT_EQ(served(), 0u);
}

// A listener that never accepts, with its queue full: connects to it hang until they time out.
class Unanswered {
  public:
    Unanswered() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 0);
        // The socket was bound to port 0, so the kernel chose the port. It has to be read back
        // before the fillers connect, as they reuse this address.
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        for (int& filler : fillers_) {
            // Non-blocking, because connects beyond the queue's room do not complete and would
            // hang the constructor. Linux still admits a connection at backlog 0, hence more than
            // one filler.
            filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~Unanswered() {
        for (int filler : fillers_)
            close(filler);
        close(listener_);
    }
    int port() const { return port_; }

  private:
    int listener_ = -1;
    int fillers_[3] = {-1, -1, -1};
    int port_ = 0;
};

// Two clocks are at work: the manager's timeout follows the test clock and is over at once, while
// the TCP connect runs in real time. The first can therefore give up long before the second ends.
TEST_F(QuickConnectManagerTest, AConnectThatOutlivesItsTimeoutIsNeverReported) {
    Unanswered nowhere;
    createManager("http://127.0.0.1:" + std::to_string(nowhere.port()) + "/");
    ASSERT_TRUE(reaches(State::Requesting));
    advance(QuickConnectManager::kTimeoutUs);
    ASSERT_TRUE(reaches(State::Pending));
    // The connect still runs: the next request cannot start yet.
    advance(QuickConnectManager::kRetryUs);
    ASSERT_TRUE(
        wait_until([&] { return log_.contains("Failed to initiate quick connect request"); }));
    EXPECT_EQ(state(), State::Pending);
    // Once it has timed out, requests go out again, and nothing reported the old one.
    ASSERT_TRUE(wait_until(
        [&] {
            // Each round makes another attempt due and gives it time to run. Attempts fail while
            // the old connect is pending; the first one after it ends moves the state to
            // Requesting, within 15 real seconds.
            advance(QuickConnectManager::kRetryUs);
            settle();
            return state() == State::Requesting;
        },
        std::chrono::seconds(15)));
    EXPECT_FALSE(log_.contains("unexpected state"));
}

// A reply and what the manager must hold after it. An empty `logged` skips the log check; it does
// not demand silence.
struct ReplyCase {
    const char* name;
    json reply;
    bool applied;
    int keepAlive;
    int keepAliveDown;
    State state;
    const char* logged;
};

class ManagerReply : public QuickConnectManagerTest,
                     public testing::WithParamInterface<ReplyCase> {};

// Replies handed over as the request hands them; the manager has sent nothing (its clock stands
// at 0), and takes them all the same.
TEST_P(ManagerReply, SetsTheScheduleAndUsesOnlyCompleteConnectionData) {
    const ReplyCase& c = GetParam();
    call_on_loop(loop_, [&] {
        // A local manager that no pass ticks, since loop_.manager stays empty. Its address is
        // never contacted; only onReply() acts on it.
        QuickConnectManager manager(&loop_, tunnel_, {"http://127.0.0.1:1/", {}},
                                    [] { return int64_t{0}; });
        manager.onReply(c.reply);
        EXPECT_EQ(tunnel_.applied.size(), c.applied ? 1u : 0u);
        EXPECT_EQ(manager.keepAlive(), c.keepAlive);
        EXPECT_EQ(manager.keepAliveDown(), c.keepAliveDown);
        EXPECT_EQ(manager.state(), c.state);
    });
    if (*c.logged != '\0') {
        EXPECT_TRUE(log_.contains(c.logged)) << c.logged;
    }
}

// Minutes are cut to whole numbers and limited: 2.7 gives 2, 1e300 gives 2147483647, and a
// keepAliveDown of 0 or -1e300 gives 1. Left out, they are -1 and 5. An "ok" reply with a server
// turns the state Active even when the data is incomplete or offers a certificate, but then
// nothing is applied. A refusal still updates the schedule.
INSTANTIATE_TEST_SUITE_P(
    Replies, ManagerReply,
    testing::Values(
        ReplyCase{"Complete", kAccept, true, 1, 2, State::Active, ""},
        ReplyCase{"Defaults",
                  {{"result", "ok"}, {"server", "s"}, {"tunnel", "t"}, {"password", "p"}},
                  true,
                  -1,
                  5,
                  State::Active,
                  ""},
        ReplyCase{"CertificateOffered",
                  {{"result", "ok"},
                   {"server", "s"},
                   {"tunnel", "t"},
                   {"password", "p"},
                   {"cert", "PEM"}},
                  false,
                  -1,
                  5,
                  State::Active,
                  "cert not supported yet"},
        ReplyCase{"NoPassword",
                  {{"result", "ok"}, {"server", "s"}, {"tunnel", "t"}},
                  false,
                  -1,
                  5,
                  State::Active,
                  ""},
        ReplyCase{"FractionsAndFloors",
                  {{"result", "ok"}, {"server", "s"}, {"keepAlive", 2.7}, {"keepAliveDown", 0}},
                  false,
                  2,
                  1,
                  State::Active,
                  ""},
        ReplyCase{
            "HugeMinutes",
            {{"result", "ok"}, {"server", "s"}, {"keepAlive", 1e300}, {"keepAliveDown", -1e300}},
            false,
            2147483647,
            1,
            State::Active,
            ""},
        ReplyCase{"BooleanMinutes",
                  {{"result", "ok"}, {"server", "s"}, {"keepAlive", true}},
                  false,
                  1,
                  5,
                  State::Active,
                  ""},
        ReplyCase{"Refusal",
                  {{"result", "no"}, {"keepAlive", 3}},
                  false,
                  3,
                  5,
                  State::Denied,
                  "Quick Connect server denied our request"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(QuickConnectManagerTest, AReplyOfTheWrongShapeChangesNothing) {
    call_on_loop(loop_, [&] {
        QuickConnectManager manager(&loop_, tunnel_, {"http://127.0.0.1:1/", {}},
                                    [] { return int64_t{0}; });
        // In turn: no server, a port that is a number, a null interval and an interval given as
        // text. One manager takes them all, so a trace left by one would also show up in the
        // checks after the next.
        const json wrong[] = {
            {{"result", "ok"}},  // no server
            {{"result", "ok"}, {"server", "s"}, {"tunnel", "t"}, {"password", "p"}, {"port", 443}},
            {{"result", "ok"}, {"server", "s"}, {"keepAliveDown", nullptr}},
            {{"result", "no"}, {"keepAlive", "soon"}},
        };
        for (const json& reply : wrong) {
            EXPECT_THROW(manager.onReply(reply), json::exception) << reply.dump();
            // Holds for the refusal too: its bad keepAlive throws before the state could become
            // Denied, so a reply is checked in full before it changes anything.
            EXPECT_EQ(manager.state(), State::Pending);
            EXPECT_EQ(manager.keepAlive(), QuickConnectManager::kDefaultKeepAliveMinutes);
        }
        EXPECT_TRUE(tunnel_.applied.empty());
    });
}

// Failure returns to Pending without the clock moving. Ignored means a whole reply arrived but was
// unusable: it is logged and the state stays Requesting until the timeout. TimedOut means no
// answer came.
enum class Outcome { Failure, Ignored, TimedOut };

struct HostileCase {
    const char* name;
    json script;
    Outcome outcome;
    const char* logged;  // a line the exchange leaves, or empty
};

// Only the head; each case appends its own chunks, sizes in hex.
const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// Leaves room for the few lines of one exchange, but not for a log that grows with the amount of
// data the service sends.
constexpr size_t kLogLinesPerExchange = 8;

class HostileService : public QuickConnectManagerTest,
                       public testing::WithParamInterface<HostileCase> {};

// Whatever the service sends, the exchange ends cleanly: one failure report, or one logged
// reply that the timeout then moves past; the tunnel is never touched and the log stays short.
TEST_P(HostileService, EndsTheExchangeCleanly) {
    const HostileCase& c = GetParam();
    startService();
    service_->setReply(c.script);
    createManager(url());
    const size_t linesBefore = log_.lines().size();
    switch (c.outcome) {
        case Outcome::Failure:
            ASSERT_TRUE(wait_until([&] { return log_.contains("Got no response"); }));
            EXPECT_EQ(state(), State::Pending);
            break;
        case Outcome::Ignored:
            ASSERT_TRUE(wait_until([&] { return log_.contains("Error in response"); }));
            EXPECT_FALSE(log_.contains("Got no response"));
            // An unusable reply does not free the manager to ask again at once, so a service that
            // keeps sending nonsense is asked no faster than the timeout and retry allow.
            EXPECT_EQ(state(), State::Requesting);
            break;
        case Outcome::TimedOut:
            // A service that never reads records nothing.
            if (c.script.value("mode", "") == "silent") {
                ASSERT_TRUE(wait_until([&] { return served() == 1; }));
            }
            settle();
            EXPECT_EQ(state(), State::Requesting);
            break;
    }
    // Failures are back in Pending already. The other two outcomes need the timeout to get there.
    if (c.outcome != Outcome::Failure) {
        advance(QuickConnectManager::kTimeoutUs);
        ASSERT_TRUE(reaches(State::Pending));
    }
    // Checked after the timeout step, because the timed-out cases write their line only then.
    if (*c.logged != '\0') {
        EXPECT_TRUE(log_.contains(c.logged)) << c.logged;
    }
    call_on_loop(loop_, [&] { EXPECT_TRUE(tunnel_.applied.empty()); });
    EXPECT_LE(log_.lines().size() - linesBefore, kLogLinesPerExchange);
    EXPECT_FALSE(log_.contains(kPassword));
}

// A 404 fails even with a valid body, and a close does not count as the end of a body without a
// length. "TruncatedBody" promises 99 bytes and delivers 5; "ChunkCutShort" promises hex 40, that
// is 64, and delivers 2. In "ChunkLongerThanSaid" the size 2 covers "{}", so the extra brace
// stands where CR LF is due. The nested arrays are well-formed JSON and are refused for depth
// alone.
INSTANTIATE_TEST_SUITE_P(
    Replies, HostileService,
    testing::Values(
        HostileCase{"NotFound", {{"status", "404"}, {"json", kAccept}}, Outcome::Failure, ""},
        HostileCase{"HeadOnly",
                    {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}, {"mode", "close"}},
                    Outcome::Failure,
                    ""},
        HostileCase{
            "TruncatedBody",
            {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{\"res"}, {"mode", "close"}},
            Outcome::Failure,
            ""},
        HostileCase{"NoLengthThenClose",
                    {{"json", kAccept}, {"framing", "none"}, {"mode", "close"}},
                    Outcome::Failure,
                    ""},
        HostileCase{"EndlessBody", {{"mode", "endless"}}, Outcome::Failure, "exceeds"},
        HostileCase{"HugeHead",
                    {{"raw", "HTTP/1.1 200 OK\r\nX: " + std::string(300000, 'h') + "\r\n\r\n"}},
                    Outcome::Failure,
                    "exceeds"},
        HostileCase{"GarbageHead",
                    {{"raw", "garbage\r\n\r\n{}"}},
                    Outcome::Failure,
                    "could not parse header"},
        HostileCase{"ChunkSizeNotHex",
                    {{"raw", kChunked + "zz\r\n{}\r\n0\r\n\r\n"}},
                    Outcome::Failure,
                    "bad chunk size"},
        HostileCase{"ChunkLongerThanSaid",
                    {{"raw", kChunked + "2\r\n{}}\r\n0\r\n\r\n"}},
                    Outcome::Failure,
                    "not ended by CR LF"},
        HostileCase{"ChunkCutShort",
                    {{"raw", kChunked + "40\r\n{}"}, {"mode", "close"}},
                    Outcome::Failure,
                    ""},
        HostileCase{"ChunkSizeHuge",
                    {{"raw", kChunked + "7fffffffffffffff\r\n{}"}},
                    Outcome::Failure,
                    "bad chunk size"},
        HostileCase{"LengthNotANumber",
                    {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n{}"}},
                    Outcome::Failure,
                    "bad Content-Length"},
        HostileCase{"Hangup", {{"mode", "hangup"}}, Outcome::Failure, ""},
        HostileCase{"NotJson",
                    {{"body", "{\"password\":\"s3cret-pw\" oops"}},
                    Outcome::Ignored,
                    "not JSON"},
        HostileCase{"DeeplyNested",
                    {{"body", std::string(50000, '[') + std::string(50000, ']')}},
                    Outcome::Ignored,
                    "deeper"},
        HostileCase{"ResultNotText", {{"json", {{"result", 5}}}}, Outcome::Ignored, ""},
        HostileCase{"ArrayReply", {{"json", json::array({"ok"})}}, Outcome::Ignored, ""},
        HostileCase{
            "TunnelNotText",
            {{"json", {{"result", "ok"}, {"server", "a"}, {"tunnel", 1}, {"password", kPassword}}}},
            Outcome::Ignored,
            ""},
        HostileCase{"KeepAliveText",
                    {{"json", {{"result", "ok"}, {"server", "a"}, {"keepAlive", "1"}}}},
                    Outcome::Ignored,
                    ""},
        HostileCase{"NeverAnswers",
                    {{"mode", "silent"}},
                    Outcome::TimedOut,
                    "Quick connect request timeout"},
        HostileCase{"NeverReads",
                    {{"mode", "noread"}},
                    Outcome::TimedOut,
                    "Quick connect request timeout"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
