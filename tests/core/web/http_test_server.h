// A web server on a free loopback port for the connection tests: its own event-loop thread, a
// listener that makes every accepted descriptor a test connection over a temporary web root,
// and a blocking raw peer that reads responses and WebSocket frames.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/httpmessage.h"
#include "control_connection.h"
#include "eventloop/epollthread.h"
#include "loop_call.h"
#include "sockets/epollsocketlistener.h"
#include "temp_directory.h"
#include "web/httpserverclient.h"
#include "websocket_peer.h"

// The connections alive; they come and go on the server's two threads.
struct LiveClients {
    std::mutex mutex;
    std::set<class TestHttpClient*> clients;
};

// The hooks a web interface would fill: a WebSocket endpoint at /ws that echoes, a body
// collector at /body, a path and query echo and a handler that throws.
class TestHttpClient : public HTTPServerClient {
  public:
    static constexpr size_t kLargeMessageBytes = 1000;  // answered by size, not echoed

    TestHttpClient(EPollThread* thread, int descriptor, std::string root, LiveClients& live,
                   EPollThread* moveTo)
        : HTTPServerClient(thread, descriptor, std::move(root)), live_(live), moveTo_(moveTo) {
        std::lock_guard lock(live_.mutex);
        live_.clients.insert(this);
    }
    ~TestHttpClient() override {
        std::lock_guard lock(live_.mutex);
        live_.clients.erase(this);
    }

    bool handleRequest() override {
        const std::string& path = request().path;
        if (path == "/ws") {
            upgradeToWebSocket(true);
            return true;
        }
        // As the web interface hands its WebSocket connections on: posted, after this pass.
        if (path == "/ws-moved") {
            if (upgradeToWebSocket(true))
                thread()->post(move_if_alive, new MoveRequest{this, &live_});
            return true;
        }
        if (path == "/throw")
            throw std::runtime_error("handler failed");
        if (path.rfind("/echo", 0) == 0) {
            sendResponse("text/plain", path + "|" + request().query, "200 OK", true);
            return true;
        }
        return request().method == "POST" && path == "/body";
    }
    void onRequestBody(const std::string& body) override {
        if (request().path == "/body")
            sendResponse("text/plain", "got " + std::to_string(body.size()), "200 OK", true);
    }
    void onWebSocketMessage(const std::string& message) override {
        if (message == "throw")
            throw std::runtime_error("message failed");
        const bool large = message.size() > kLargeMessageBytes;
        sendWebSocketText(large ? "size:" + std::to_string(message.size()) : "echo:" + message,
                          true);
    }

  private:
    struct MoveRequest {
        TestHttpClient* client;
        LiveClients* live;
    };
    // The connection may have ended before the posted call runs.
    static void move_if_alive(void* argument) {
        std::unique_ptr<MoveRequest> request(static_cast<MoveRequest*>(argument));
        std::lock_guard lock(request->live->mutex);
        if (request->live->clients.count(request->client) > 0)
            request->client->moveToThread(request->client->moveTo_);
    }

    LiveClients& live_;
    EPollThread* moveTo_;
};

class TestHttpListener : public EpollSocketListener {
  public:
    TestHttpListener(EPollThread* thread, std::string root, LiveClients& live, EPollThread* moveTo)
        : EpollSocketListener(thread), root_(std::move(root)), live_(live), moveTo_(moveTo) {}
    void onAccept(int descriptor, const sockaddr*, socklen_t, bool) override {
        if (sendBufferBytes > 0)
            setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
        new TestHttpClient(thread(), descriptor, root_, live_, moveTo_);
    }
    int sendBufferBytes = 0;  // 0: the system's default

  private:
    std::string root_;
    LiveClients& live_;
    EPollThread* moveTo_;
};

class TestHttpServer {
  public:
    static constexpr int kLoopWaitMs = 5;

    TestHttpServer() {
        thread_.start();
        other_.start();
        call_on_loop(thread_, [&] {
            listener_ = new TestHttpListener(&thread_, root_.path(), live_, &other_);
            listener_->listen("127.0.0.1", "0");
            port_ = listener_->localPort();
        });
    }
    ~TestHttpServer() {
        // Each connection goes on the thread it belongs to.
        for (EPollThread* thread : {&other_, &thread_})
            call_on_loop(*thread, [&] {
                if (thread == &thread_)
                    delete listener_;
                for (TestHttpClient* client : liveOn(thread))
                    delete client;
            });
        other_.stop();
        other_.join();
        thread_.stop();
        thread_.join();
    }

    // For connections accepted from now on: a small kernel send buffer makes the server's own
    // write buffer fill.
    void setSendBuffer(int bytes) {
        call_on_loop(thread_, [&] { listener_->sendBufferBytes = bytes; });
    }
    uint16_t port() const { return port_; }
    // Connections that were handed to the second thread.
    size_t movedConnections() { return liveOn(&other_).size(); }
    const TempDirectory& root() const { return root_; }
    EPollThread& thread() { return thread_; }
    size_t connections() {
        size_t count = 0;
        std::lock_guard lock(live_.mutex);
        count = live_.clients.size();
        return count;
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    std::vector<TestHttpClient*> liveOn(EPollThread* thread) {
        std::lock_guard lock(live_.mutex);
        std::vector<TestHttpClient*> found;
        for (TestHttpClient* client : live_.clients)
            if (client->thread() == thread)
                found.push_back(client);
        return found;
    }

    EPollThread thread_{"http-test", kLoopWaitMs, true};
    EPollThread other_{"http-test-other", kLoopWaitMs, true};
    TempDirectory root_;
    LiveClients live_;
    TestHttpListener* listener_ = nullptr;
    uint16_t port_ = 0;
};

struct HttpResponse {
    std::string statusLine;
    HTTPHeaderList headers;
    std::string body;
    std::string header(const std::string& name) const { return find_http_header(headers, name); }
};

// A blocking peer that writes raw bytes and reads what comes back, with a time limit per read.
class RawHttpPeer {
  public:
    static constexpr int kPatienceMs = 10000;

    explicit RawHttpPeer(uint16_t port) : fd_(ControlConnection::connect_to(port)) {}
    ~RawHttpPeer() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawHttpPeer(const RawHttpPeer&) = delete;
    RawHttpPeer& operator=(const RawHttpPeer&) = delete;

    int fd() const { return fd_; }
    bool send(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next response; `headOnly` for a HEAD request, whose Content-Length has no body.
    std::optional<HttpResponse> response(bool headOnly = false) {
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!receive())
                return std::nullopt;
        HttpResponse r;
        const size_t lineEnd = pending_.find("\r\n");
        r.statusLine = pending_.substr(0, lineEnd);
        for (size_t at = lineEnd + 2; at < end;) {
            const size_t next = pending_.find("\r\n", at);
            const std::string line = pending_.substr(at, next - at);
            const size_t colon = line.find(": ");
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            at = next + 2;
        }
        pending_.erase(0, end + 4);
        const std::string length = r.header("Content-Length");
        const size_t bodyLength = headOnly || length.empty() ? 0 : std::stoul(length);
        while (pending_.size() < bodyLength)
            if (!receive())
                return std::nullopt;
        r.body = pending_.substr(0, bodyLength);
        pending_.erase(0, bodyLength);
        return r;
    }

    std::optional<PeerFrame> frame() {
        for (;;) {
            if (auto f = take_server_frame(pending_))
                return f;
            if (!receive())
                return std::nullopt;
        }
    }

    // The server closed the connection and sent nothing more.
    bool closedByServer() {
        if (!pending_.empty())
            return false;
        return !receive() && pending_.empty() && eof_;
    }

    // Reads and drops everything until the server ends the connection; false on a time-out.
    bool drainUntilClosed() {
        pending_.clear();
        while (receive())
            pending_.clear();
        return eof_;
    }

    // Drops what has arrived, without waiting; false once the server has ended the connection.
    bool stillOpen() {
        pending_.clear();
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            char buffer[65536];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
        }
        return true;
    }

    // Nothing arrives within the time and the connection stays open.
    bool quietFor(int milliseconds) {
        pollfd p{fd_, POLLIN, 0};
        return pending_.empty() && poll(&p, 1, milliseconds) == 0;
    }

  private:
    bool receive() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, kPatienceMs) <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            eof_ = n == 0 || errno == ECONNRESET;
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    bool eof_ = false;
    std::string pending_;
};
