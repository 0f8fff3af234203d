// The test position server's side of the protocol, written apart from the daemon's code: it
// splits the client's stream into frames, checks registration and the salted login digest
// (SHA-256 by OpenSSL), decodes reports down to their record fields checking every length and
// CRC, answers as a server does, and builds downlink messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct BrimoReport {
    std::string id;
    int sequence = -1;
    std::string ident;
    std::vector<std::string> fields;  // the record's fields 1..11 as text
    std::chrono::steady_clock::time_point arrived;
};

class BrimoPeer {
  public:
    static const std::string kPrefix;

    BrimoPeer(std::string ident, std::string user, std::string password)
        : ident_(std::move(ident)), user_(std::move(user)), password_(std::move(password)) {}

    // Bytes from the client; returns the answers.
    std::string on_bytes(const std::string& bytes);

    void set_acknowledge(bool on);
    // Downlink message frames; crc_error spoils the outer CRC.
    std::string position_request(bool crc_error = false) const;
    std::string command(int code, int value) const;

    std::vector<BrimoReport> reports() const;
    std::vector<std::string> frames() const;   // every frame received, in order
    std::vector<std::string> answers() const;  // the client's MA / MN frames
    std::vector<std::string> salts() const;
    int logins() const;
    int registrations() const;
    int bad_frames() const;

    static uint16_t crc16_arc(const std::string& bytes);
    static std::string hex(const std::string& bytes);
    static std::string sha256_hex(const std::string& bytes);
    // A downlink message frame around an air frame around this record.
    static std::string downlink(const std::string& record, bool crc_error = false);

  private:
    // Length of the first complete frame in buffer_, or 0.
    size_t frame_length() const;
    std::string answer(const std::string& frame);
    bool decode_report(const std::string& frame, BrimoReport& report);

    const std::string ident_, user_, password_;
    mutable std::mutex mutex_;
    std::string buffer_;
    bool acknowledge_ = true;
    std::vector<BrimoReport> reports_;
    std::vector<std::string> frames_, answers_, salts_;
    int logins_ = 0, registrations_ = 0, bad_ = 0;
};
