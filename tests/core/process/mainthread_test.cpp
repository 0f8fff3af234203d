/*
 * Tests the main thread object in three areas: how a request text becomes a reply, what its
 * constructor and loop set up, and how signals end the process. The dispatch tests need no running
 * loop, because handleCommandText is static and works on a registry passed in. The others build a
 * real MainThread, which publishes itself in mainThreadInstance and may exist only once per
 * process. Cases that abort or kill run as death tests in a child process.
 */
#include "process/mainthread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include "log_capture.h"
#include "process/signalhandler.h"
#include "wait_until.h"
#include "web/webinterfacethread.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

constexpr uint16_t kAnyPort = 0;
constexpr int kWaitMs = 5;

void do_nothing(void*) {}

// A handler with a fixed outcome, so that a test can tell which handler was reached and how the
// dispatcher treats a normal reply, a JSON exception and any other exception.
class FixedHandler : public AbstractConfigHandler {
  public:
    enum class Answer { kReply, kJsonError, kOtherError };
    FixedHandler(uint32_t access, Answer answer) : AbstractConfigHandler(access), answer_(answer) {}
    std::string handleCommand(const json& request, uint32_t level) override {
        (void)level;
        // Looking up a member that is not in the request makes the JSON library throw its own
        // exception type. The dispatcher answers that with json_parse_fail, but the runtime_error
        // below with invalid_command.
        if (answer_ == Answer::kJsonError)
            return request.at("missing").get<std::string>();
        if (answer_ == Answer::kOtherError)
            throw std::runtime_error("handler broke");
        return "reply of " + request.at("target").get<std::string>();
    }

  private:
    Answer answer_;
};

// The number given to each handler is its access value, which the dispatcher weighs against the
// level of the caller. Local access reaches 3 and 63 but not 48.
ConfigHandlerRegistry test_registry() {
    ConfigHandlerRegistry registry;
    using A = FixedHandler::Answer;
    registry["local"] = std::make_unique<FixedHandler>(3, A::kReply);
    registry["tunnel"] = std::make_unique<FixedHandler>(63, A::kReply);
    registry["remote"] = std::make_unique<FixedHandler>(48, A::kReply);
    registry["jsonerror"] = std::make_unique<FixedHandler>(3, A::kJsonError);
    registry["broken"] = std::make_unique<FixedHandler>(3, A::kOtherError);
    return registry;
}

// Target names are case-sensitive, and spaces around the JSON value are allowed. The remote row
// shows that a refused caller gets no_access even though the request has no action.
TEST(DispatchTest, RepliesByTargetAccessAndErrors) {
    const ConfigHandlerRegistry registry = test_registry();
    const std::string unknown = R"({"result":"error","type":"unknown_target"})";
    const std::string noAccess = R"({"result":"error","type":"no_access"})";
    const std::string jsonFail = R"({"result":"error","type":"json_parse_fail"})";
    const std::string invalid = R"({"result":"error","type":"invalid_command"})";
    const struct {
        std::string text;
        std::string reply;
    } cases[] = {
        {"", ""},
        {R"({"target":"local","action":"x"})", "reply of local"},
        {R"( {"target":"tunnel"} )", "reply of tunnel"},
        {R"({"target":"Local"})", unknown},
        {R"({"target":"remote"})", noAccess},
        {R"({"action":"x"})", jsonFail},
        {R"({"target":5})", jsonFail},
        {R"(["target","local"])", jsonFail},
        {R"({"target":"jsonerror"})", jsonFail},
        {R"({"target":"broken"})", invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MainThread::handleCommandText(registry, c.text, MainThread::kLocalAccess),
                  c.reply)
            << c.text;
    // A shared bit alone does not grant access: 63 & 16 is 16, yet level 16 is refused, while
    // level 32 does reach the handler with 48.
    EXPECT_EQ(MainThread::handleCommandText(registry, R"({"target":"tunnel"})", 16), noAccess);
    EXPECT_EQ(MainThread::handleCommandText(registry, R"({"target":"remote"})", 32),
              "reply of remote");
}

TEST(DispatchTest, TextThatIsNotOneJsonValueGetsTheParserMessage) {
    const ConfigHandlerRegistry registry = test_registry();
    // A number beyond double range is refused by the parser with an out-of-range error.
    for (const std::string text :
         {"nope", R"({"target":"local"} {})", R"({"target":)", R"({"target":"local","v":1e400})"}) {
        // The expected message comes from parsing the same text here, so the test does not depend
        // on the wording of the JSON library. The reply is then compared as a whole object, which
        // rules out extra members.
        std::string message;
        try {
            const json ignored = json::parse(text);
        } catch (const json::exception& e) {
            message = e.what();
        }
        const json reply = json::parse(MainThread::handleCommandText(registry, text, 3));
        EXPECT_EQ(reply, (json{{"message", message}, {"result", "error"}, {"type", "parse_fail"}}))
            << text;
    }
}

TEST(DispatchTest, DeeplyNestedRequestIsRefusedUnparsed) {
    const ConfigHandlerRegistry registry = test_registry();
    // Builds balanced brackets, so the text is valid JSON at any depth. A parse_fail for the deep
    // one can therefore only come from a nesting limit, and 20 levels show that ordinary nesting
    // still passes.
    const auto nested = [](int depth) {
        return R"({"target":"local","v":)" + std::string(depth, '[') + std::string(depth, ']') +
               "}";
    };
    EXPECT_EQ(MainThread::handleCommandText(registry, nested(20), 3), "reply of local");
    const json reply = json::parse(MainThread::handleCommandText(registry, nested(200000), 3));
    EXPECT_EQ(reply["type"], "parse_fail");
    EXPECT_THAT(reply["message"].get<std::string>(), HasSubstr("nesting"));
}

TEST(MainThreadTest, RegistryHasSystemAndKeepsTheLaterHandler) {
    MainThread main(kAnyPort, kWaitMs);
    EXPECT_EQ(mainThreadInstance.load(), &main);
    ASSERT_EQ(main.configHandlers().count("system"), 1u);
    main.registerConfigHandler("x",
                               std::make_unique<FixedHandler>(3, FixedHandler::Answer::kReply));
    // The second handler under the same name throws, so invalid_command in the reply proves that
    // it replaced the first one, which would have answered normally.
    main.registerConfigHandler(
        "x", std::make_unique<FixedHandler>(3, FixedHandler::Answer::kOtherError));
    EXPECT_EQ(MainThread::handleCommandText(main.configHandlers(), R"({"target":"x"})", 3),
              R"({"result":"error","type":"invalid_command"})");
}

TEST(MainThreadTest, SecondMainThreadAborts) {
    // The threadsafe style runs the test binary anew for the child instead of only forking, which
    // matters for code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MainThread first(kAnyPort, kWaitMs);
            MainThread second(kAnyPort, kWaitMs);
        },
        "Internal error: Multiple main threads!");
}

TEST(MainThreadTest, SighupIsOnlyLogged) {
    LogCapture log;
    MainThread main(kAnyPort, kWaitMs);
    // The loop is not run in this test, so the log line has to appear without it. It may come
    // after raise returns, hence the wait.
    raise(SIGHUP);
    EXPECT_TRUE(wait_until([&] { return log.contains("SIGHUP received..."); }));
    EXPECT_FALSE(main.stopRequested());
}

TEST(MainThreadTest, SigtermEndsTheLoopAndJoinsTheWebInterface) {
    LogCapture log;
    MainThread main(kAnyPort, kWaitMs);
    // The signal comes from a second thread after 50 ms because run blocks this one until the loop
    // ends.
    std::thread signaller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGTERM);
    });
    main.run();
    signaller.join();
    EXPECT_TRUE(wait_until([&] { return log.contains("SIGTERM received..."); }));
    EXPECT_TRUE(log.contains("Shutting down"));
    // The countdown text belongs to repeated stop signals, so a single SIGTERM must not produce
    // it.
    EXPECT_FALSE(log.contains("more time(s) to kill"));
    // A joined loop has dropped its callback pipe.
    EXPECT_FALSE(main.webInterfaceThread()->post(do_nothing, nullptr));
}

// Start-up may block the thread for long; once the loop runs it is held to the usual limit.
TEST(MainThreadTest, WatchdogJudgesTheLoopOnlyOnceItRuns) {
    MainThread main(kAnyPort, kWaitMs);
    EXPECT_EQ(main.watchdogLimitMs(), MainThread::kStartUpWatchdogLimitMs);
    int running = 0;
    // Posted before run, so the callback is executed by the loop itself and sees the limit in
    // force there. It then stops the loop, and run returns before the value is read. The callback
    // takes no captures, which is why the result goes through the argument and the object through
    // the global pointer.
    main.post(
        [](void* argument) {
            auto* m = mainThreadInstance.load();
            *static_cast<int*>(argument) = m->watchdogLimitMs();
            m->stop();
        },
        &running);
    main.run();
    EXPECT_EQ(running, EPollThread::kDefaultWatchdogLimitMs);
}

TEST(MainThreadTest, SignalAfterTheMainThreadOnlyLogs) {
    LogCapture log;
    { MainThread main(kAnyPort, kWaitMs); }
    EXPECT_EQ(mainThreadInstance.load(), nullptr);
    raise(SIGINT);
    EXPECT_TRUE(wait_until([&] { return log.contains("SIGINT received..."); }));
    // With no main thread there is nothing to shut down, so the signal must not use up a step of
    // the countdown either.
    EXPECT_EQ(stopCountdown.load(), kStopCountdownStart);
}

// How log output behaves in the child process: working, with the outputs removed, or blocked for
// good by one output.
enum class Logging { kInfo, kOff, kStuck };

// The loop never runs again after the first signal, as when its shutdown hangs.
[[noreturn]] void five_stop_signals(Logging logging) {
    MainThread main(kAnyPort, kWaitMs);
    if (logging == Logging::kOff) {
        logging::set_stderr_verbosity(logging::kWarning);
        logging::remove_syslog();
        logging::remove_callback(WebInterfaceThread::kLogOutputName);
    }
    // An output that never returns, as a blocked log file or pipe: the first line about a
    // signal keeps the logging lock for good.
    if (logging == Logging::kStuck)
        logging::add_callback("stuck", logging::kInfo, [](const logging::Message& message) {
            if (message.message.find("received...") != std::string::npos)
                for (;;)
                    pause();
        });
    // The first signal asks for shutdown, the next three count down 3, 2, 1, and the fifth kills.
    // Mixing the three kinds shows that they share one countdown. The pauses leave time for each
    // line to be written before the next signal.
    for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGINT, SIGINT}) {
        raise(signal);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Never returning means that only the kill can end the child. A return would end it in another
    // way.
    for (;;)
        pause();
}

TEST(MainThreadTest, FifthStopSignalKillsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(five_stop_signals(Logging::kInfo), testing::KilledBySignal(SIGKILL),
                "SIGINT received.*"
                "System is already shutting down! 3 more time\\(s\\) to kill.*"
                "System is already shutting down! 2 more time\\(s\\) to kill.*"
                "System is already shutting down! 1 more time\\(s\\) to kill.*"
                "sorry for the inconvenience x__X");
    // The kill must not depend on logging: it has to come with the outputs removed, and also while
    // another thread of control holds the logging lock and never gives it back.
    EXPECT_EXIT(five_stop_signals(Logging::kOff), testing::KilledBySignal(SIGKILL),
                Not(HasSubstr("received")));
    EXPECT_EXIT(five_stop_signals(Logging::kStuck), testing::KilledBySignal(SIGKILL), "");
}

}  // namespace
