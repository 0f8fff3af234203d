// The test alarm receiver's side of the protocol, written apart from the daemon's code: it
// splits the stream into length-prefixed frames, checks each length and the closing bytes,
// reads the items of the alarm and answers with a reply the test chooses.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct AlarmFrame {
    std::map<std::string, std::string> items;  // NET, TIME, NORTH, EAST, ATYP, AINF, SDEF, ...
    std::string body;
    std::chrono::steady_clock::time_point arrived;
};

class AlarmPeer {
  public:
    static constexpr char kSep = 0x12;
    static constexpr char kEnd = 0x14;

    std::string on_bytes(const std::string& bytes);
    // Reply to every later frame; empty for none.
    void set_reply(const std::string& reply);

    std::vector<AlarmFrame> frames() const;
    int bad_frames() const;

    // "%04x" length and the body.
    static std::string with_length(const std::string& body);
    // HEAD(NET=net, [CRIT=crit,] IFB(FB=fb)) as a reply.
    static std::string reply(const std::string& net, const std::string& crit = "",
                             const std::string& fb = "0");

  private:
    mutable std::mutex mutex_;
    std::string buffer_;
    std::string reply_;
    std::vector<AlarmFrame> frames_;
    int bad_ = 0;
};
