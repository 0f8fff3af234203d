// Runs the test bonding server as its own process with a certificate made for the test.
// Commands (one JSON object each) go to its standard input:
//   {"cmd":"script","script":{...}}  how the next connections are answered:
//       "password" (text checked in "auth"), "status" and "reason" (the upgrade reply),
//       "close" (refuse with that reason after "auth"), "start" (members over the defaults, null
//       removes one), "afterStart" (bytes sent behind the start line), "silent" (answer nothing),
//       "raw", "rawRepeat", "rawHold" (send these bytes instead of a reply, then close, or hold
//       the connection: "read" reading and dropping what comes, "still" reading nothing)
//   {"cmd":"ack","on":false}  stop (or resume) taking and acknowledging data packets
//   {"cmd":"quiet","on":true}  no "packet" and "frame" events for data packets; with
//       "responses":true no "response" events either (the report still counts them)
//   {"cmd":"drop"}  close every connection;  {"cmd":"shutdown"}  send the shutdown notice
// and, for the newest session:
//   {"cmd":"link","channel":N,"delayMs":D,"jitterMs":J,"loss":0.05,"dead":true}  faults of that
//       channel's data both ways (dead: its connections fall silent, new ones too)
//   {"cmd":"values","index":I}, {"cmd":"settings","index":I,"values":{...}},
//   {"cmd":"error-report","errors":[...]}  send that control packet on every usable channel
//   {"cmd":"values-burst","channel":N,"count":C,"indexes":[...]}  C values requests (8 bytes
//       each) for the indexes in turn, queued as one write on channel N's control connection
//   {"cmd":"report"}  a "report" event: flows, links, packets by transport, the client's
//       Response packets counted by index ("responses": {"65535": 3, ...})
//   {"cmd":"proxy-open","tag":N,"address":A,"port":P,"size":16}  an Open on the client's proxy
//       server flow (proxyend.h); the proxy events: "proxy" (a flag packet of the client),
//       "proxy-connect" (a connection the client asked for), "proxy-reverse" (any packet on the
//       client's proxy server flows)
// Events (one JSON object each, "event": "listening", "request", "auth", "start", "packet",
// "bad-packet", "frame" and "bad-frame" (TCP data), "settings", "response", "error-report",
// "stream-error", "report", "tls-failed", "closed", "done") are kept in arrival order.
#pragma once

#include <fcntl.h>
#include <openssl/pem.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "temp_directory.h"
#include "test_pki.h"

// Where the server runs: its network namespace (empty: the test's), the address it listens
// on for TLS and TCP, the one of its UDP data endpoint (empty: the same), and a tun device
// of its own with its address (empty: none).
struct BondServerPlace {
    std::string networkNamespace;
    std::string listen = "127.0.0.1";
    std::string udp;
    std::string tun;
    std::string tunAddress;
    // Further addresses the certificate names.
    std::vector<std::string> alsoNamed;
};

class BondServer {
  public:
    using Json = nlohmann::json;
    using Match = std::function<bool(const Json&)>;
    using Place = BondServerPlace;

    // A server certificate for its addresses and localhost, issued by `authority`.
    explicit BondServer(const TestCertificateAuthority& authority, const Place& place = {}) {
        std::string names = "DNS:localhost,IP:127.0.0.1";
        for (const std::string& address : place.alsoNamed)
            names += ",IP:" + address;
        if (place.listen != "0.0.0.0" && place.listen != "127.0.0.1")
            names += ",IP:" + place.listen;
        const TestIdentity identity = authority.issue("bondserver", names);
        const std::string certificate = directory_.file("server.pem");
        const std::string key = directory_.file("server.key");
        write_pem(certificate,
                  [&](FILE* f) { return PEM_write_X509(f, identity.certificate.get()); });
        write_pem(key, [&](FILE* f) {
            return PEM_write_PrivateKey(f, identity.key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr);
        });
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> arguments = {"bondserver", certificate, key, "--listen",
                                              place.listen};
        if (!place.udp.empty())
            arguments.insert(arguments.end(), {"--udp", place.udp});
        if (!place.tun.empty())
            arguments.insert(arguments.end(),
                             {"--tun", place.tun, "--tun-address", place.tunAddress});
        std::vector<char*> argv = exec_words(arguments);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], 0);
            dup2(output[1], 1);
            if (!place.networkNamespace.empty()) {
                const int ns = open(place.networkNamespace.c_str(), O_RDONLY | O_CLOEXEC);
                if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
                    _exit(126);
            }
            execv(BONDSERVER_PATH, argv.data());
            _exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        commands_ = fdopen(input[1], "w");
        reader_ = std::thread([this, fd = output[0]] { readEvents(fd); });
        const std::optional<Json> listening = waitFor("listening");
        if (!listening)
            throw std::runtime_error("bondserver did not start");
        port_ = (*listening)["port"].get<uint16_t>();
    }

    ~BondServer() {
        fclose(commands_);  // the server ends when its input does
        waitpid(pid_, nullptr, 0);
        reader_.join();
    }
    BondServer(const BondServer&) = delete;
    BondServer& operator=(const BondServer&) = delete;

    uint16_t port() const { return port_; }

    // Sends a command and waits until the server has taken it.
    void command(const Json& command) {
        const size_t before = count("done");
        fprintf(commands_, "%s\n", command.dump().c_str());
        fflush(commands_);
        wait([&] { return countLocked("done") > before; });
    }
    void setScript(const Json& script) { command({{"cmd", "script"}, {"script", script}}); }

    // The first event of the type (from `from` on) that matches; none when none came in time.
    std::optional<Json> waitFor(const std::string& type, Match match = {}, size_t from = 0,
                                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::optional<Json> found;
        wait(
            [&] {
                for (size_t i = from; i < events_.size(); ++i)
                    if (events_[i]["event"] == type && (!match || match(events_[i]))) {
                        found = events_[i];
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }

    std::vector<Json> events(const std::string& type) {
        std::lock_guard lock(mutex_);
        std::vector<Json> matching;
        for (const Json& event : events_)
            if (event["event"] == type)
                matching.push_back(event);
        return matching;
    }
    size_t count(const std::string& type) {
        std::lock_guard lock(mutex_);
        return countLocked(type);
    }
    size_t eventCount() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

  private:
    size_t countLocked(const std::string& type) const {
        size_t n = 0;
        for (const Json& event : events_)
            n += event["event"] == type;
        return n;
    }

    template <typename Write>
    static void write_pem(const std::string& path, Write write) {
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr || write(f) != 1)
            throw std::runtime_error("cannot write " + path);
        fclose(f);
    }

    void wait(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, done);
    }

    void readEvents(int fd) {
        FILE* in = fdopen(fd, "r");
        char* line = nullptr;
        size_t size = 0;
        while (getline(&line, &size, in) > 0) {
            std::lock_guard lock(mutex_);
            events_.push_back(Json::parse(line, nullptr, false));
            changed_.notify_all();
        }
        free(line);
        fclose(in);
    }

    TempDirectory directory_;
    pid_t pid_ = -1;
    FILE* commands_ = nullptr;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> events_;
    uint16_t port_ = 0;
};
