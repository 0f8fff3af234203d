// The test server's end of the transparent proxy, with its own reading of the proxy packets
// (flags big-endian, then the data): an Open on one of the client's proxy client flows connects
// to the 16-byte IPv4 address it carries and is confirmed with Open; bytes go both ways, each
// direction ends with Close, the last one is answered with Closed; a write queue over 64 KiB
// pauses the client's session until it drains, and the client's Pause holds our reading.
// Opens the test asks for go out on the client's proxy server flows. Every flag packet the
// client sends becomes an event.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "flowstream.h"

namespace bondserver {

class Session;

class ProxyEnd : public std::enable_shared_from_this<ProxyEnd> {
  public:
    using Emit = std::function<void(nlohmann::json)>;

    // Takes the proxy flows of the session that `start` opened, for the session's lifetime.
    static void attach(const std::shared_ptr<Session>& session, const nlohmann::json& start,
                       Emit emit);
    // {"cmd":"proxy-open","tag":N,"address":"A.B.C.D","port":P,"size":16}: an Open on the
    // client's first proxy server flow; "size" pads or cuts the address record.
    static void open(const std::shared_ptr<Session>& session, const nlohmann::json& command);
    ~ProxyEnd();

  private:
    struct Connection;

    ProxyEnd(std::weak_ptr<Session> session, uint16_t clientFlows, uint16_t serverFlows, Emit emit);
    // Called under the session's lock: changes state and queues, never writes a record.
    void onClientFlowRecord(uint16_t flow, uint16_t tag, const uint8_t* payload, size_t length);
    void onServerFlowRecord(uint16_t flow, uint16_t tag, const uint8_t* payload, size_t length);
    void connect(std::shared_ptr<Connection> connection, std::string address, uint16_t port);
    void readSocket(std::shared_ptr<Connection> connection);
    void writeSocket(std::shared_ptr<Connection> connection);
    // Records to send, in order, from the worker thread; with mutex_ held.
    void queueRecord(uint16_t flow, uint16_t tag, uint16_t flags, const uint8_t* data = nullptr,
                     size_t length = 0);
    void sendRecord(uint16_t flow, uint16_t tag, uint16_t flags, const uint8_t* data,
                    size_t length);
    void work();

    std::weak_ptr<Session> session_;
    uint16_t firstClientFlow_;
    uint16_t firstServerFlow_;
    Emit emit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<uint16_t, uint16_t>, std::shared_ptr<Connection>> connections_;
    struct Record {
        uint16_t flow;
        uint16_t tag;
        Bytes bytes;
    };
    std::deque<Record> records_;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace bondserver
