// What the gateway's sources deliver: one received unit (a frame or a record) and the vehicle
// attribute decoded from it.
#pragma once

#include <string>
#include <utility>

namespace vxg {

using attribute = std::pair<std::string, std::string>;

class message {
  public:
    virtual ~message() = default;
    // The decoded (name, value); two empty texts when the message carries none.
    virtual attribute value() = 0;
    // Decodes text; throws std::runtime_error with a short reason when it is not valid.
    virtual void parse() = 0;
    // Stores text, then parses it; a parse error passes to the caller.
    void set(const std::string& unit);

    std::string text;
};

// A message that carries only a text.
class plain : public message {
  public:
    explicit plain(const std::string& unit) { text = unit; }
    attribute value() override { return {}; }
    void parse() override {}
};

// The text with bytes outside printable ASCII shown as \xNN, for log lines about bad input.
std::string printable(const std::string& bytes);

}  // namespace vxg
