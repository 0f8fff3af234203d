// The alarm protocol over one connection to an alarm receiver: at most one pending alarm, sent
// as a length-prefixed frame with the latest position until the receiver confirms it with the
// right net and criticality, or until it is too old.
#pragma once

#include <sys/time.h>

#include <map>
#include <memory>
#include <string>

#include "tesmor/log_limiter.h"
#include "tesmor/message.h"
#include "tesmor/observer.h"

class tcp_connection;

class vask : public observer {
  public:
    static constexpr char kItemSeparator = 0x12;
    static constexpr char kFrameEnd = 0x14;
    static constexpr size_t kLengthDigits = 4;
    // Groups nested deeper in a reply are refused.
    static constexpr int kMaxDepth = 16;

    // Throws std::runtime_error without a connection.
    explicit vask(tcp_connection* connection);
    ~vask() override;
    vask(const vask&) = delete;
    vask& operator=(const vask&) = delete;

    void notify(const message* msg) override;
    void tick(void*);

    // The frame for an alarm; feed text cannot carry the separator bytes into it.
    std::string alarm_frame(const std::string& type, const std::string& inf,
                            const std::string& crit) const;
    void take_position(const message& position);
    void read_reply(const std::string& reply);
    // Fills map with path -> value; false for a text that is not a well-formed group list.
    static bool parse_group(const std::string& text, const std::string& path,
                            std::map<std::string, std::string>& map, int depth = 0);
    // The three criticality digits the frame carries for this alarm crit.
    static std::string criticality(const std::string& crit);

    bool pending() const { return pending_ != nullptr; }
    const std::string& north() const { return north_; }
    const std::string& east() const { return east_; }

  private:
    void take_bytes(const std::string& bytes);
    void test_reply(const std::map<std::string, std::string>& map, const std::string& reply);

    std::unique_ptr<message> pending_;
    tcp_connection* connection_;
    std::string north_;
    std::string east_;
    timeval accepted_{};
    timeval last_send_{};
    std::string received_;
    int timer_ = 0;
    log_limiter log_;
};
