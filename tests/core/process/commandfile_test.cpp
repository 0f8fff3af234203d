/*
 * Replays command files into a MainThread through load_config_file() and checks the return value,
 * the log and which commands took effect. The set-script-path command serves as the probe: it
 * changes the global scriptDirectory, so the value left behind tells how far a replay got. A text
 * that cannot be parsed as a whole must leave the starting value in place, while a command that
 * fails midway keeps the effects of those before it.
 */
#include "process/commandfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/eventscript.h"
#include "base/utilities.h"
#include "log_capture.h"
#include "process/mainthread.h"
#include "temp_directory.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;

// Gives the same raw text to whatever command arrives, so a test can feed the replay replies of
// the wrong shape or replies that are not JSON at all.
class AnswerHandler : public AbstractConfigHandler {
  public:
    explicit AnswerHandler(std::string answer) : AbstractConfigHandler(3), answer_(answer) {}
    std::string handleCommand(const json&, uint32_t) override { return answer_; }

  private:
    std::string answer_;
};

class CommandFileTest : public testing::Test {
  protected:
    // The directory is global, so it is reset before each test. It is stored with a trailing
    // slash, which is why the tests compare with "/initial/".
    void SetUp() override { set_script_directory("/initial"); }

    bool load(const std::string& text) {
        const std::string path = dir_.file("meroclient.json");
        EXPECT_TRUE(write_file(path, text));
        return load_config_file(main_, path);
    }

    // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
    static std::string scriptPath(const std::string& path) {
        return R"({"target":"system","action":"set-script-path","path":")" + path + R"("})";
    }

    // Declared first, so it exists before main_ is built and is destroyed after it.
    LogCapture log_;
    MainThread main_{0, 5};
    TempDirectory dir_;
};

TEST_F(CommandFileTest, MissingFile) {
    EXPECT_FALSE(load_config_file(main_, dir_.file("absent.json")));
    EXPECT_TRUE(log_.contains("Config file doesn't exist"));
    EXPECT_FALSE(log_.contains("Reading config"));
}

TEST_F(CommandFileTest, EmptyFormsRunNothing) {
    for (const std::string text : {"[]", "null", " {} \n"}) {
        EXPECT_TRUE(load(text)) << text;
        EXPECT_TRUE(log_.contains("Reading config " + dir_.file("meroclient.json")));
    }
}

TEST_F(CommandFileTest, FilesThatDoNotParseRunNothing) {
    // The first two texts are valid JSON but not arrays, which gives a type error; the rest are
    // syntax errors. Two of them begin with a complete, runnable array, so they show that what
    // follows the array is read before any command runs.
    const struct {
        std::string text;
        std::string logged;
    } cases[] = {
        {R"({"target": "system", "action": "shutdown"})", "[json.exception.type_error"},
        {R"("text")", "[json.exception.type_error"},
        {"[" + scriptPath("/a") + "] // note", "not valid JSON at line 1, column "},
        {"[" + scriptPath("/a") + "] []", "not valid JSON at line 1, column "},
        {"", "not valid JSON at line 1, column 1"},
    };
    for (const auto& c : cases) {
        log_.clear();
        EXPECT_FALSE(load(c.text)) << c.text;
        EXPECT_TRUE(log_.contains("Error parsing configuration file: " + c.logged)) << c.text;
        EXPECT_EQ(scriptDirectory, "/initial/") << c.text;
    }
    // The first case holds a well-formed shutdown command outside an array, and it must not have
    // been carried out.
    EXPECT_FALSE(main_.stopRequested());
}

// The parser's message quotes what it read last; the log names only the place.
TEST_F(CommandFileTest, SyntaxErrorsAreLoggedByPositionWithoutTheText) {
    // The column is that of the character that broke the parse, counted from 1. In the third text
    // the unquoted value starts at column 15, right after the colon and the space. In the first
    // two the open string ends at column 25, so the raw line break or the end of the text is met
    // at column 26.
    const struct {
        std::string text;
        std::string position;
    } cases[] = {
        {"[\n {\"target\": \"system\",\n  \"configApiKey\": \"s3cr3t\n\"}]", "line 3, column 26"},
        {"[\n {\"target\": \"system\",\n  \"configApiKey\": \"s3cr3t", "line 3, column 26"},
        {"[{\"password\": s3cr3t}]", "line 1, column 15"},
        {"[{\"s3cr3t\"]", "line 1, column 11"},
    };
    for (const auto& c : cases) {
        log_.clear();
        EXPECT_FALSE(load(c.text)) << c.text;
        EXPECT_TRUE(
            log_.contains("Error parsing configuration file: not valid JSON at " + c.position))
            << c.text;
        EXPECT_FALSE(log_.contains("s3cr3t")) << c.text;
    }
}

TEST_F(CommandFileTest, DeepNestingIsRefusedBeforeAnythingRuns) {
    constexpr int kDepth = 100000;
    const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
    // The good command comes first, so a replay that ran commands while still reading would
    // already have changed the directory.
    EXPECT_FALSE(load("[" + scriptPath("/a") + ", " + deep + "]"));
    EXPECT_TRUE(log_.contains("Error parsing configuration file: "));
    EXPECT_EQ(scriptDirectory, "/initial/");
}

TEST_F(CommandFileTest, FailedRequestStopsTheReplay) {
    EXPECT_FALSE(load("[" + scriptPath("/first") +
                      R"(, {"target":"nope","action":"x","password":"hunter2"}, )" +
                      scriptPath("/third") + "]"));
    // The first command keeps its effect and the third is never reached, so the replay neither
    // rolls back nor carries on after a failure.
    EXPECT_EQ(scriptDirectory, "/first/");
    // The request is logged with its keys in sorted order, as nlohmann::json keeps them, and with
    // the password masked.
    EXPECT_TRUE(
        log_.contains("Error parsing configuration:\n"
                      "{\n \"action\": \"x\",\n \"password\": \"***\",\n"
                      " \"target\": \"nope\"\n}\n"
                      "returned\n"
                      "{\n \"result\": \"error\",\n \"type\": \"unknown_target\"\n}"));
    EXPECT_FALSE(log_.contains("hunter2"));
}

TEST_F(CommandFileTest, RepliesMustBeObjectsWithResultOk) {
    // The first three replies are objects whose result is not the string "ok", so they are
    // reported together with the request. A bare "ok" is valid JSON but no object, and fine does
    // not parse, so both end in an exception message instead.
    const struct {
        std::string answer;
        std::string logged;
    } cases[] = {
        {R"({"result":"error"})", "Error parsing configuration:"},
        {R"({"result":true})", "Error parsing configuration:"},
        {R"({"action":"ok"})", "Error parsing configuration:"},
        {R"("ok")", "Error parsing configuration file: [json.exception.type_error"},
        {"fine", "Error parsing configuration file: [json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        log_.clear();
        // Registering the same target again replaces the handler of the previous pass.
        main_.registerConfigHandler("answer", std::make_unique<AnswerHandler>(c.answer));
        EXPECT_FALSE(load(R"([{"target":"answer"}])")) << c.answer;
        EXPECT_TRUE(log_.contains(c.logged)) << c.answer;
    }
    main_.registerConfigHandler("answer", std::make_unique<AnswerHandler>(R"({"result":"ok"})"));
    EXPECT_TRUE(load(R"([{"target":"answer"}])"));
}

TEST_F(CommandFileTest, ShutdownAtTheEndLetsTheLoopOnlyStartAndStop) {
    EXPECT_TRUE(load("[" + scriptPath("/one") + R"(, {"target":"system","action":"shutdown"}])"));
    EXPECT_EQ(scriptDirectory, "/one/");
    EXPECT_TRUE(main_.stopRequested());
    // The stop was requested during the load, so this call returns on its own instead of blocking
    // the test.
    main_.run();
    EXPECT_TRUE(log_.contains("Shutting down"));
}

}  // namespace
