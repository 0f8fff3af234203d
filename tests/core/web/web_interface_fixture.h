// A main loop that serves a bare tunnel through the real web interface thread, driven by the
// "system" target's "set-webinterface" as the client is; the loop runs on a thread of the test.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>

#include "http_test_server.h"
#include "loop_call.h"
#include "process/mainthread.h"
#include "temp_directory.h"
#include "tunnel/bondingtunnel.h"
#include "web/webinterfacelistener.h"
#include "web/webinterfacethread.h"

constexpr const char* kTunnelName = "car";
constexpr const char* kConfigKey = "cfg-key";
constexpr const char* kMonitorKey = "mon-key";

// Ticks its tunnel and hands its keys on after every pass, as the client's main thread does.
class ServedMainThread : public MainThread {
  public:
    static constexpr int kWaitMs = 5;

    ServedMainThread() : MainThread(0, kWaitMs) {
        tunnel.name = kTunnelName;
        tunnel.monitorApiKey = kMonitorKey;
        tunnel.enabled = false;  // no server to connect to
        tunnel.addChannel("lo");
        webInterfaceThread()->setTunnel(&tunnel);
        // Before any listener exists, as the client does after its command file.
        webInterfaceThread()->publishTunnelKeys(tunnel.name, tunnel.monitorApiKey);
    }
    ~ServedMainThread() override { stopWebInterface(); }

    void onIteration() override {
        MainThread::onIteration();
        tunnel.tick();
        webInterfaceThread()->publishTunnelKeys(tunnel.name, tunnel.monitorApiKey);
    }

    BondingTunnel tunnel{this};
};

class WebInterfaceFixture {
  public:
    WebInterfaceFixture() : loop_([this] { main.run(); }) {}
    ~WebInterfaceFixture() { stopLoop(); }

    void stopLoop() {
        main.stop();
        if (loop_.joinable())
            loop_.join();
    }

    // A control request of the "system" target, run on the main loop as the control link does.
    std::string command(nlohmann::json request) {
        request["target"] = "system";
        std::string reply;
        call_on_loop(main, [&] {
            reply = MainThread::dispatchCommand(main.configHandlers(), request,
                                                MainThread::kLocalAccess);
        });
        return reply;
    }

    // Listens on a free loopback port with both keys set; returns that port.
    uint16_t listen(const std::string& port = "0") {
        command({{"action", "set-webinterface"},
                 {"host", "127.0.0.1"},
                 {"port", port},
                 {"configApiKey", kConfigKey},
                 {"webroot", root.path()}});
        return boundPort();
    }

    // The port of the listener once the posted rebuild has run; 0 without one.
    uint16_t boundPort() {
        uint16_t bound = 0;
        WebInterfaceThread& web = *main.webInterfaceThread();
        call_on_loop(web,
                     [&] { bound = web.listener() != nullptr ? web.listener()->localPort() : 0; });
        return bound;
    }

    WebInterfaceSettings webSettings() {
        WebInterfaceSettings settings;
        WebInterfaceThread& web = *main.webInterfaceThread();
        call_on_loop(web, [&] { settings = web.settings(); });
        return settings;
    }

    ServedMainThread main;
    TempDirectory root;

  private:
    std::thread loop_;
};

inline std::string upgrade_request(const std::string& target, const std::string& version = "13") {
    return "GET " + target +
           " HTTP/1.1\r\nHost: unit\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " +
           version + "\r\n\r\n";
}

inline std::string plain_request(const std::string& target, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: unit\r\nContent-Length: 0\r\n\r\n";
}

// The status code of the answer to one request on a new connection; 0 without an answer.
inline int status_of(uint16_t port, const std::string& request) {
    RawHttpPeer peer(port);
    if (!peer.send(request))
        return 0;
    const auto response = peer.response();
    return response ? std::stoi(response->statusLine.substr(9, 3)) : 0;
}
