// The NMEA feed: a listener and, one per accepted peer, a connection that splits the stream into
// sentences and publishes positions (RMC with GGA) and alarms (TXT "ALARM") to its observers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tesmor/log_limiter.h"
#include "tesmor/observer.h"
#include "tesmor/sockets.h"

class gprmc : public subject, public sockets {
  public:
    // A sentence is at most 82 bytes; longer lines are noise and are dropped.
    static constexpr size_t kMaxSentenceBytes = 256;
    // Feed peers served at once; further ones are closed at accept.
    static constexpr size_t kMaxConnections = 8;

    static constexpr unsigned kHaveRmc = 1;
    static constexpr unsigned kHaveGga = 2;

    // The listener.
    gprmc(const std::string& host, int port) : sockets(host, port) {}
    // One accepted feed connection.
    explicit gprmc(int fd);

    void add_observer(observer* o);
    void accept_client() override;
    void handle_input() override;

    // Appends bytes as if read from the peer and splits them.
    void feed(const char* data, size_t size);
    size_t buffered() const { return input_.size(); }

  private:
    void take_line(const std::string& line);
    bool take_rmc(const std::vector<std::string>& fields);
    bool take_gga(const std::vector<std::string>& fields);
    void take_alarm(const std::vector<std::string>& fields);
    void publish_position();
    void reap_closed();

    std::map<std::string, std::string> position_;
    unsigned flags_ = 0;
    std::vector<observer*> observers_;
    std::vector<std::unique_ptr<gprmc>> connections_;
    bool warned_overlong_ = false;
    log_limiter log_;
};

// Compares the first 6 characters; '?' in either matches anything, letters without case.
bool sentence_matches(const std::string& text, const std::string& pattern);
// False for a sentence with a '*' whose two hex digits are not the XOR of the bytes between '$'
// and '*'.
bool checksum_valid(const std::string& line);
