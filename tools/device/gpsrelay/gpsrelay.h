// Sends the positions of "$GPRMC" lines to the GPRS gateway: login line, then one byte-stuffed
// record frame per sentence, read from standard input or, at an interval, from a FIFO or file.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

struct GpsRelaySettings {
    struct in_addr gateway;
    uint16_t port;
    std::string telephone;
    std::string user;
    std::string password;
    int interval = 0;  // seconds; above 0: read `source` once per pass, then sleep
    std::string source;
};

class GpsRelay {
  public:
    explicit GpsRelay(const GpsRelaySettings& settings);
    ~GpsRelay();
    GpsRelay(const GpsRelay&) = delete;
    GpsRelay& operator=(const GpsRelay&) = delete;

    // The process's exit status: 1 when setting up or the login fails, else 0 when the loop ends.
    int run();

  private:
    static constexpr size_t kLineBytes = 200;  // a line of at most 199 characters
    static constexpr size_t kReplyBytes = 200;

    bool connectAndLogin();
    // False ends the loop; `status` gets the exit status.
    bool onSocketReadable(int& status);
    // False when no line came: end of input.
    bool onInputReadable();
    bool readSourceLine(std::string& line);
    bool readStandardInputLines(std::vector<std::string>& lines);
    void relay(const std::string& line);
    void sendFrame(const std::vector<uint8_t>& frame);

    GpsRelaySettings settings_;
    int socket_ = -1;
    int source_ = -1;  // with an interval: held open for select()
    bool loggedIn_ = false;
    std::string pending_;      // standard input not yet ended by a line feed
    bool discarding_ = false;  // inside an over-long standard input line
};
