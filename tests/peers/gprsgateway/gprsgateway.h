// A loopback GPRS gateway for gpsrelay: accepts one connection on 127.0.0.1, takes the login
// line, answers it with the reply it was given and collects the position frames that follow.
// Its decoder is its own, so that a framing or byte-order error cannot cancel out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct GatewayRecord {
    uint16_t length;
    uint16_t type;
    int32_t latitude;
    int32_t longitude;
    uint8_t hour, minute, second, day, month, year;
    uint16_t speed;
    uint16_t course;
    uint8_t trailer[2];
};

// The record of one unstuffed frame; nothing unless it is 24 bytes long.
std::optional<GatewayRecord> decode_gateway_record(const std::vector<uint8_t>& payload);

// The payloads of the complete 0x7E-delimited frames in `stream`, escapes undone.
std::vector<std::vector<uint8_t>> unstuff_frames(const std::string& stream);

// "login ok", a blank, YYYYMMDD, HHMMSS, a blank and the address's 4 bytes.
std::string accepting_login_reply(const std::string& date, const std::string& time,
                                  const std::string& dottedAddress);

class GprsGateway {
  public:
    struct Behaviour {
        std::string reply;
        bool readAfterLogin = true;
        size_t floodBytes = 0;  // sent after the reply
        uint16_t port = 0;      // 0: any free port
    };

    explicit GprsGateway(Behaviour behaviour);
    ~GprsGateway();
    GprsGateway(const GprsGateway&) = delete;
    GprsGateway& operator=(const GprsGateway&) = delete;

    uint16_t port() const { return port_; }
    // The login line, once it came (empty after `timeout`).
    std::string login(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The bytes after the login, once there are at least `frames` complete frames or `timeout`.
    std::string stream(size_t frames, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void serve();
    int acceptOne();

    Behaviour behaviour_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string login_;
    std::string stream_;
    std::thread thread_;
};
