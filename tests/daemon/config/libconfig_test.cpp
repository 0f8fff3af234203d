// The configuration reader over one fixture file, in C++ and through the flat C interface.
#include "config/libconfig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

#include "fd_capture.h"
#include "forked_daemon.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kLong(300, '0');

// Sections, comments, a CRLF header, duplicate keys, variable chains and command groups.
const char kFixture[] =
    "# device configuration\n"
    "top = before any header\n"
    "[variables]\n"
    "BASE=/opt\n"
    "LOG={{BASE}}/log\n"
    "X={{Y}}\n"
    "Y=late\n"
    "GETHOST=echo first line; echo second line\n"
    "host={{run:GETHOST}}\n"
    "LONG=printf '%0300d' 0\n"
    "long={{run:LONG}}\n"
    "EMPTY=printf ''\n"
    "pair={{run:EMPTY}}{{run:GETHOST}}\n"
    "[power]\n"
    "path = {{LOG}}/x\n"
    "a = b = c\n"
    "x==y\n"
    "=value\n"
    "name=\n"
    "\n"
    " # indented, so a key\n"
    "dup = 1\n"
    "dup = 2\n"
    "undefined = {{UNDEFINED}} and {{BASE}}\n"
    "later = {{X}}\n"
    "cmd = {{run:GETHOST}}\n"
    "[crlf]\r\n"
    "crlfkey = 1\r\n"
    "[ power ]\n"
    "hidden = 1\n"
    "[power]\n"
    "again = yes";

const Pairs kPower = {
    {"path", "/opt/log/x"},
    {"a", "b=c"},
    {"x", "=y"},
    {"value", ""},
    {"name", ""},
    {"# indented, so a key", ""},
    {"dup", "1"},
    {"dup", "2"},
    {"undefined", "{{UNDEFINED}} and {{BASE}}"},
    {"later", "late"},
    {"cmd", "{{run:GETHOST}}"},
    {"[crlf]\r", ""},  // a CRLF line is no header
    {"crlfkey", "1\r"},
    {"again", "yes"},
};

class Config : public ::testing::Test {
  protected:
    void SetUp() override {
        openlog("config-test", LOG_PERROR, LOG_USER);
        path_ = ::testing::TempDir() + "fendrel-" + std::to_string(getpid()) + ".conf";
        std::ofstream(path_) << kFixture;
    }
    void TearDown() override { unlink(path_.c_str()); }

    struct Walk {
        Pairs pairs;
        int stop_at = -1;  // index of the key whose callback returns -1
        int unknown = -1;  // index of the key whose callback returns 2
    };

    static int collect(const std::string&, const std::string& key, const std::string& value,
                       void* user) {
        auto* walk = static_cast<Walk*>(user);
        const int index = static_cast<int>(walk->pairs.size());
        walk->pairs.emplace_back(key, value);
        return index == walk->stop_at ? -1 : index == walk->unknown ? 2 : 0;
    }

    std::string path_;
};

TEST_F(Config, SectionWalk) {
    libconfig config(path_);
    ASSERT_TRUE(config.isopen());
    Walk walk;
    EXPECT_EQ(config.parse_section("power", collect, &walk), 0);
    EXPECT_EQ(walk.pairs, kPower);

    // Every walk reads the file again; absent sections give nothing.
    for (const char* absent : {"crlf", "nosuch", ""}) {
        Walk none;
        EXPECT_EQ(config.parse_section(absent, collect, &none), 0);
        EXPECT_TRUE(none.pairs.empty()) << absent;
    }
    // Section names are taken as written, blanks included.
    Walk blanks;
    config.parse_section(" power ", collect, &blanks);
    EXPECT_EQ(blanks.pairs, (Pairs{{"hidden", "1"}}));
    EXPECT_EQ(config.get_attribute("power", "dup", nullptr), "2");
    EXPECT_EQ(config.get_attribute("power", "", nullptr), "");
    EXPECT_EQ(config.get_attribute("power", "top", nullptr), "");
}

TEST_F(Config, VariablesAndCommands) {
    libconfig config(path_);
    EXPECT_EQ(config.get_attribute("variables", "LOG", nullptr), "/opt/log");
    EXPECT_EQ(config.get_attribute("variables", "X", nullptr), "late");
    EXPECT_EQ(config.get_attribute("variables", "host", nullptr), "first line");
    EXPECT_EQ(config.get_attribute("variables", "long", nullptr), kLong.substr(0, 253));
    // A command group printing nothing does not hide the group after it.
    EXPECT_EQ(config.get_attribute("variables", "pair", nullptr), "first line");

    std::string nested = "{{A{{B}}}}";
    config.add_key("B", "SE");
    config.add_key("ASE", "inner-out");
    config.insert_keys(nested);
    EXPECT_EQ(nested, "inner-out");

    // X was stored as {{Y}} since Y came later; with other markers that shows.
    config.setstart("<");
    config.setend(">");
    std::string custom = "<X> <BASE>/{{BASE}}";
    config.insert_keys(custom);
    EXPECT_EQ(custom, "{{Y}} /opt/{{BASE}}");
    EXPECT_EQ(config.getstart() + config.getend(), "<>");
}

TEST_F(Config, SelfReferenceStopsWithALoggedKey) {
    std::ofstream(path_, std::ios::app) << "\nself = {{SELF}}\n";
    libconfig config(path_);
    config.add_key("SELF", "{{SELF}}x");
    FdCapture err(STDERR_FILENO);
    const std::string value = config.get_attribute("power", "self", nullptr);
    EXPECT_EQ(value.substr(0, 8), "{{SELF}}");
    EXPECT_EQ(value.size(), 8 + libconfig::kMaxExpansions);
    EXPECT_NE(err.text().find("key 'self' of [power]"), std::string::npos) << err.text();
}

// Every line doubles the one before: without a size bound twenty lines make megabytes, forty
// exhaust the memory.
TEST_F(Config, DoublingVariablesStayBounded) {
    std::string text = "[variables]\nA0=0123456789abcdef\n";
    for (int i = 1; i <= 20; ++i)
        text += "A" + std::to_string(i) + "={{A" + std::to_string(i - 1) + "}}{{A" +
                std::to_string(i - 1) + "}}\n";
    std::ofstream(path_) << text << "[power]\nbig = {{A20}}{{A20}}\n";
    FdCapture err(STDERR_FILENO);
    libconfig config(path_);
    EXPECT_LE(config.get_attribute("power", "big", nullptr).size(), libconfig::kMaxValueBytes);
    EXPECT_LE(config.get_attribute("variables", "A20", nullptr).size(), libconfig::kMaxValueBytes);
    EXPECT_EQ(config.get_attribute("variables", "A3", nullptr).size(), 16u * 8);
    EXPECT_NE(err.text().find("key 'big' of [power]"), std::string::npos) << err.text();
}

// Each value stays below the per-value bound, yet a hundred of them would make megabytes: a walk
// stops at the bound of the whole read, and a [variables] section over it refuses the file.
TEST_F(Config, ExpansionsAreBoundedOverTheWholeRead) {
    const size_t near_bound = libconfig::kMaxValueBytes - 4096;
    const int copies = static_cast<int>(libconfig::kMaxExpandedBytes / near_bound) + 20;
    std::string doubling = "[variables]\nA0=" + std::string(near_bound >> 10, 'v') + "\n";
    for (int i = 1; i <= 10; ++i)
        doubling += "A" + std::to_string(i) + "={{A" + std::to_string(i - 1) + "}}{{A" +
                    std::to_string(i - 1) + "}}\n";
    std::string power = "[power]\n";
    std::string variables;
    for (int i = 0; i < copies; ++i) {
        power += "k" + std::to_string(i) + " = {{A10}}\n";
        variables += "copy" + std::to_string(i) + "={{A10}}\n";
    }

    std::ofstream(path_) << doubling << power;
    FdCapture err(STDERR_FILENO);
    libconfig config(path_);
    ASSERT_TRUE(config.isopen());
    struct Total {
        int keys = 0;
        size_t bytes = 0;
    } total;
    auto count = [](const std::string&, const std::string&, const std::string& value, void* t) {
        static_cast<Total*>(t)->keys++;
        static_cast<Total*>(t)->bytes += value.size();
        return 0;
    };
    EXPECT_EQ(config.parse_section("power", count, &total), -1);
    EXPECT_LT(total.keys, copies);
    EXPECT_LE(total.bytes, libconfig::kMaxExpandedBytes);
    EXPECT_GT(total.bytes, libconfig::kMaxExpandedBytes - near_bound);
    EXPECT_NE(err.text().find("'" + path_ + "'"), std::string::npos) << err.text();

    std::ofstream(path_) << doubling << variables;
    EXPECT_FALSE(libconfig(path_).isopen());

    // The file itself is bounded too, since every walk reads it whole.
    std::ofstream(path_) << "[power]\nbig = " << std::string(libconfig::kMaxFileBytes, 'x');
    EXPECT_FALSE(libconfig(path_).isopen());
    EXPECT_NE(err.text().find("over the limit of"), std::string::npos) << err.text();
}

// A FIFO without a writer would block the reader for ever, /dev/zero feed it without end: only
// regular files are configurations. Each try runs in a child that the test can kill.
TEST_F(Config, RefusesWhatIsNotARegularFile) {
    const std::string fifo = path_ + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        ForkedDaemon reader([&path] { return libconfig(path).isopen() ? 1 : 0; });
        constexpr int kRefusalMs = 3000;
        EXPECT_EQ(reader.wait(kRefusalMs), 0) << path << ": " << reader.output();
        EXPECT_NE(reader.output().find("'" + path + "' is not a regular file"), std::string::npos)
            << reader.output();
    }
    unlink(fifo.c_str());
}

// The daemons ignore SIGPIPE; a command that goes on printing after its first line must still
// end by it, or the reader would wait for it for ever. The marker shows a write that failed
// instead.
TEST_F(Config, CommandsEndBySigpipeInADaemon) {
    const std::string marker = path_ + ".wrote-on";
    std::ofstream(path_) << "[variables]\nCMD=echo first; sleep 0.2; echo more || touch " << marker
                         << "\nout={{run:CMD}}\n";
    const auto old = signal(SIGPIPE, SIG_IGN);
    libconfig config(path_);
    signal(SIGPIPE, old);
    EXPECT_EQ(config.get_attribute("variables", "out", nullptr), "first");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command outlived its closed pipe";
    unlink(marker.c_str());
}

TEST_F(Config, CallbackResults) {
    libconfig config(path_);
    Walk stopped;
    stopped.stop_at = 2;
    EXPECT_EQ(config.parse_section("power", collect, &stopped), -1);
    EXPECT_EQ(stopped.pairs, Pairs(kPower.begin(), kPower.begin() + 3));

    FdCapture out(STDOUT_FILENO);
    Walk unknown;
    unknown.unknown = 1;
    EXPECT_EQ(config.parse_section("power", collect, &unknown), 0);
    EXPECT_EQ(unknown.pairs, kPower);
    EXPECT_EQ(out.text(), "Unknown config option: a\n");
}

TEST_F(Config, MissingFile) {
    // A directory opens like an empty file, but it is no configuration either.
    for (const std::string& path : {path_ + ".missing", ::testing::TempDir()}) {
        libconfig config(path);
        EXPECT_FALSE(config.isopen()) << path;
        Walk walk;
        EXPECT_EQ(config.parse_section("variables", collect, &walk), 0);
        EXPECT_TRUE(walk.pairs.empty());
    }
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    if (p != nullptr)
        pclose(p);
    return out;
}

TEST_F(Config, CProgramReadsTheSameFixture) {
    std::string expected;
    for (const auto& [key, value] : kPower)
        expected += key + "=" + value + "\n";
    expected += "result 0\ndirective dup=2\ndirective nosuch=\n";
    EXPECT_EQ(run(std::string(LC_READER) + " " + path_ + " power dup nosuch"), expected);
    EXPECT_EQ(run(std::string(LC_READER) + " " + path_ + " variables host"),
              "BASE=/opt\nLOG=/opt/log\nX=late\nY=late\n"
              "GETHOST=echo first line; echo second line\nhost=first line\n"
              "LONG=printf '%0300d' 0\nlong=" +
                  kLong.substr(0, 253) +
                  "\nEMPTY=printf ''\npair=first line\nresult 0\n"
                  "directive host=first line\n");
    EXPECT_EQ(run(std::string(LC_READER) + " " + path_ + ".missing power"), "not open\n");
}

}  // namespace
