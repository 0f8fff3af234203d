// The position-server protocol over one server connection: registration, salted login,
// periodic position reports (record in an air frame in a message frame), keep-alives, and the
// server's downlink messages (position request, set interval).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "tesmor/log_limiter.h"
#include "tesmor/message.h"
#include "tesmor/observer.h"

class tcp_connection;

class brimo : public observer {
  public:
    static constexpr char STX = 0x02;
    static constexpr char ETX = 0x03;
    static constexpr char EOT = 0x04;
    static const std::string frame_prefix;

    enum protocol_state { NEW = 0, INIT_SENT = 1, LOGIN_SENT = 2, LOGGED_IN = 3 };

    // Reports kept for retransmission; beyond it the oldest is dropped.
    static constexpr size_t kMaxPending = 256;
    // Received bytes waiting for the end of a frame.
    static constexpr size_t kMaxReplyBytes = 64 * 1024;
    static constexpr int kLoggedInitResends = 3;
    static constexpr int kSetInterval = 10;
    static constexpr unsigned kPositionRequest = 0x8001;
    static constexpr unsigned kCommand = 0x8301;

    // Throws std::runtime_error without a connection.
    explicit brimo(tcp_connection* connection);
    ~brimo() override;
    brimo(const brimo&) = delete;
    brimo& operator=(const brimo&) = delete;

    void start(const std::string& ident);
    void login();
    void keep_alive();
    void notify(const message* msg) override;
    void tick(void*);

    // Frame builders and readers, public for tests.
    std::string position_record(const message& position, bool periodic) const;
    std::string air_frame(const std::string& record);
    static std::string message_frame(const std::string& air, const std::string& id);
    void read_reply();
    int check_downlink(const std::string& length_text, const std::string& data);
    int read_air_frame(const std::string& bytes);
    int read_request(const std::string& record);
    int run_command(const std::string& text);

    int state() const { return state_; }
    size_t pending() const { return pending_.size(); }

  private:
    static void on_connection_state(int state, const char* name, void* user);
    void take_bytes(const std::string& bytes);
    // The length of the first complete frame in the buffer, or 0 while it is incomplete.
    size_t next_frame_length() const;
    void read_downlink(const std::vector<std::string>& items);
    void send_pending();

    int sequence_ = 1;
    int tick_count_ = 0;
    bool position_request_ = false;
    std::string ident_;
    std::unique_ptr<message> last_position_;
    // Reports in the order they were built, with their message ids.
    std::deque<std::pair<std::string, std::string>> pending_;
    tcp_connection* connection_;
    std::string reply_;
    std::string received_;
    protocol_state state_ = NEW;
    std::string init_frame_;
    int init_resends_ = 0;
    int timer_ = 0;
    log_limiter log_;
};

std::string hex_encode(const std::string& bytes);
// False for an odd length or a character that is not a hex digit.
bool hex_decode(const std::string& hex, std::string& bytes);
// A random version-4 UUID, upper case.
std::string message_id();
// 32 random bytes as 64 lower-case hex digits.
std::string random_hex32();
