/*
 * Sends requests to the system target and checks both the reply and the effect: the stop request,
 * the script directory, the log file output and the web interface settings. Most tests go through
 * the dispatcher of a MainThread whose loop is not run, so handlers execute on the test's own
 * thread. Web interface changes are posted to another thread and have to be read back there. Two
 * tests build a handler of their own, without a web interface thread, to check its lifetime and
 * that missing thread.
 */
#include "process/systemconfighandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/eventscript.h"
#include "base/log.h"
#include "base/utilities.h"
#include "log_capture.h"
#include "loop_call.h"
#include "process/mainthread.h"
#include "temp_directory.h"
#include "wait_until.h"
#include "web/webinterfacethread.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kOk = R"({"result":"ok"})";
constexpr const char* kJsonFail = R"({"result":"error","type":"json_parse_fail"})";

class SystemTargetTest : public testing::Test {
  protected:
    // Takes the request by value so that the target can be added to it, which lets the tests list
    // only the action and its arguments.
    std::string ask(json request) {
        request["target"] = "system";
        return MainThread::dispatchCommand(main_.configHandlers(), request,
                                           MainThread::kLocalAccess);
    }
    // Read on the web interface thread, after the changes posted before.
    WebInterfaceSettings web() {
        WebInterfaceSettings settings;
        WebInterfaceThread& thread = *main_.webInterfaceThread();
        // The lambda writes to a local variable, so this relies on the call finishing before it
        // returns. Running on that thread also puts the read behind changes already queued.
        call_on_loop(thread, [&] { settings = thread.settings(); });
        return settings;
    }

    MainThread main_{0, 5};
    TempDirectory dir_;
};

// An action of the right type but with an unknown name gets the plain error, while one that is
// missing or not a string is reported as a JSON failure.
TEST_F(SystemTargetTest, ActionsOutsideTheTableAndMissingAction) {
    EXPECT_EQ(ask({{"action", "reboot"}}), R"({"result":"error"})");
    EXPECT_EQ(ask({{"action", 3}}), kJsonFail);
    EXPECT_EQ(ask(json::object()), kJsonFail);
}

TEST_F(SystemTargetTest, ShutdownStopsTheLoop) {
    EXPECT_EQ(ask({{"action", "shutdown"}}), kOk);
    EXPECT_TRUE(main_.stopRequested());
}

TEST_F(SystemTargetTest, ScriptPathGetsATrailingSlash) {
    EXPECT_EQ(ask({{"action", "set-script-path"}, {"path", "/opt/scripts"}}), kOk);
    EXPECT_EQ(scriptDirectory, "/opt/scripts/");
    EXPECT_EQ(ask({{"action", "set-script-path"}}), kJsonFail);
}

TEST_F(SystemTargetTest, LogFileModesAndVerbosity) {
    const std::string path = dir_.file("client.log");
    ASSERT_TRUE(write_file(path, "old line\n"));
    EXPECT_EQ(ask({{"action", "set-log"}, {"file", path}, {"fileMode", "append"}}), kOk);
    // No verbosity was given, so the file takes even level 9. The loop below passes verbosity 0,
    // which drops level 1 but keeps info lines.
    LOG(9, "detail nine");
    EXPECT_THAT(read_file(path), testing::StartsWith("old line\n"));
    EXPECT_THAT(read_file(path), HasSubstr("detail nine"));

    // Only the word append keeps old content. An unknown word and even a number are accepted and
    // start the file afresh, without an error.
    for (const json& mode : {json("truncate"), json("other"), json(7)}) {
        EXPECT_EQ(
            ask({{"action", "set-log"}, {"file", path}, {"fileMode", mode}, {"verbosity", 0}}),
            kOk);
        LOG(1, "detail one");
        LOG(logging::kInfo, "info line");
        const std::string text = read_file(path);
        EXPECT_THAT(text, Not(HasSubstr("old line"))) << mode;
        EXPECT_THAT(text, Not(HasSubstr("detail"))) << mode;
        EXPECT_THAT(text, HasSubstr("info line")) << mode;
    }
}

// There is one log file output at a time: the second request ends the first file's output, so the
// line logged afterwards is found only in the second.
TEST_F(SystemTargetTest, SecondLogFileReplacesTheFirst) {
    const std::string first = dir_.file("first.log");
    const std::string second = dir_.file("second.log");
    EXPECT_EQ(ask({{"action", "set-log"}, {"file", first}}), kOk);
    EXPECT_EQ(ask({{"action", "set-log"}, {"file", second}}), kOk);
    LOG(logging::kInfo, "after the switch");
    EXPECT_THAT(read_file(first), Not(HasSubstr("after the switch")));
    EXPECT_THAT(read_file(second), HasSubstr("after the switch"));
}

TEST_F(SystemTargetTest, FailingLogRequests) {
    const std::string path = dir_.file("client.log");
    EXPECT_EQ(ask({{"action", "set-log"}, {"file", path}}), kOk);
    // A file that cannot be opened is logged; the request still succeeds.
    ASSERT_TRUE(write_file(dir_.file("plain"), ""));
    {
        LogCapture log;
        // The parent of this path is an ordinary file, so opening fails whatever rights the test
        // runs with.
        EXPECT_EQ(ask({{"action", "set-log"}, {"file", dir_.file("plain/client.log")}}), kOk);
        EXPECT_TRUE(log.contains("Could not open log file"));
    }
    // The previous output goes before the request's fields are read.
    EXPECT_EQ(ask({{"action", "set-log"}, {"file", path}}), kOk);
    // The output set just before is already gone when the number is refused as a file name, and
    // none of the failing requests after it installs a new one. That is why the line logged at the
    // end must not reach the file.
    EXPECT_EQ(ask({{"action", "set-log"}, {"file", 5}}), kJsonFail);
    // A string, a fraction, a whole number that is too large and a boolean are all refused as
    // invalid_arg, unlike a wrong file type, which is a JSON failure.
    for (const json& verbosity : {json("high"), json(2.5), json(10), json(true)})
        EXPECT_THAT(ask({{"action", "set-log"}, {"file", path}, {"verbosity", verbosity}}),
                    HasSubstr(R"("type":"invalid_arg")"))
            << verbosity;
    LOG(logging::kInfo, "nobody writes this");
    EXPECT_THAT(read_file(path), Not(HasSubstr("nobody writes this")));
}

TEST_F(SystemTargetTest, LogFileOutputEndsWithTheHandler) {
    const std::string path = dir_.file("client.log");
    {
        // A second handler next to the one registered in main_, so that its end can be watched
        // while the main thread object lives on. Its destructor has to take the log output away.
        SystemConfigHandler handler(&main_, nullptr);
        EXPECT_EQ(handler.handleCommand({{"action", "set-log"}, {"file", path}}, 3), kOk);
    }
    LOG(logging::kInfo, "after the handler");
    EXPECT_THAT(read_file(path), Not(HasSubstr("after the handler")));
}

TEST_F(SystemTargetTest, WebInterfaceDefaults) {
    const WebInterfaceSettings settings = web();
    EXPECT_EQ(settings.host, "");
    EXPECT_EQ(settings.port, "");
    EXPECT_EQ(settings.configApiKey, "");
    EXPECT_EQ(settings.webRoot, executable_directory() + "www");
    EXPECT_TRUE(settings.allowConfig);
    EXPECT_TRUE(settings.allowMonitor);
}

TEST_F(SystemTargetTest, WebInterfaceAddressGoesToItsThread) {
    LogCapture log;
    // A port without a host does not set an address: the request succeeds and the host stays as it
    // was.
    EXPECT_EQ(ask({{"action", "set-webinterface"}, {"port", "8080"}}), kOk);
    EXPECT_EQ(web().host, "");
    // Documentation addresses, normally of no local interface: the listener's log line names
    // the address it tried.
    EXPECT_EQ(ask({{"action", "set-webinterface"}, {"host", "203.0.113.200"}}), kOk);
    // A host without a port gets 80. The 8080 sent alone before is not carried over.
    EXPECT_EQ(web().port, "80");
    EXPECT_TRUE(wait_until([&] { return log.contains("203.0.113.200:80 "); }));
    EXPECT_EQ(ask({{"action", "set-webinterface"}, {"host", "203.0.113.201"}, {"port", "8080"}}),
              kOk);
    EXPECT_TRUE(wait_until([&] { return log.contains("203.0.113.201:8080"); }));
    // A port of the wrong type leaves the address as it was.
    EXPECT_EQ(ask({{"action", "set-webinterface"}, {"host", "10.0.0.1"}, {"port", 80}}), kJsonFail);
    EXPECT_EQ(web().host, "203.0.113.201");
    EXPECT_EQ(web().port, "8080");
}

TEST_F(SystemTargetTest, WebInterfaceSwitchesKeyAndRoot) {
    // A request with only a switch changes that switch and leaves the other one and the address
    // alone.
    EXPECT_EQ(ask({{"action", "set-webinterface"}, {"allowConfig", false}}), kOk);
    EXPECT_FALSE(web().allowConfig);
    EXPECT_TRUE(web().allowMonitor);
    EXPECT_EQ(web().host, "");
    EXPECT_EQ(ask({{"action", "set-webinterface"},
                   {"allowMonitor", false},
                   {"configApiKey", "482913"},
                   {"webroot", "/srv/www"}}),
              kOk);
    EXPECT_FALSE(web().allowMonitor);
    EXPECT_EQ(web().configApiKey, "482913");
    EXPECT_EQ(web().webRoot, "/srv/www");
    // Members before the one of the wrong type stay applied.
    EXPECT_EQ(ask({{"action", "set-webinterface"}, {"allowConfig", true}, {"allowMonitor", "yes"}}),
              kJsonFail);
    EXPECT_TRUE(web().allowConfig);
    EXPECT_FALSE(web().allowMonitor);
}

TEST_F(SystemTargetTest, WebInterfaceNotAvailableWithoutItsThread) {
    // The null pointer stands for the web interface thread. The handler must then answer
    // not_available instead of posting the change. It is called directly, so the request needs no
    // target.
    SystemConfigHandler handler(&main_, nullptr);
    EXPECT_EQ(handler.handleCommand({{"action", "set-webinterface"}, {"host", "h"}}, 3),
              R"({"result":"error","error":"not_available"})");
}

}  // namespace
