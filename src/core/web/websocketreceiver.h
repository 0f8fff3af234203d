// Cuts received WebSocket bytes into frames and joins fragments into messages. It keeps the
// payload of a frame that spans several reads, so the caller's buffer only ever holds the bytes
// of headers not yet complete. Control frames may come between fragments; masked and unmasked
// frames are both taken, FIN on control frames, their size and the RSV bits are not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "web/websocketframe.h"

class WebSocketReceiver {
  public:
    static constexpr uint64_t kMaxPayloadBytes = 1048576;
    static constexpr size_t kMaxMessageBytes = 1048576;

    enum class Event {
        kNone,
        kMessage,    // content(): a whole text or binary message
        kClose,      // content(): the close frame's payload
        kPing,       // content(): the ping's payload
        kViolation,  // violation(): what was wrong; the receiver takes nothing more
    };

    // Takes bytes from [data, data + length) up to the end of one frame and returns how many;
    // `event` tells what that frame completed. Nothing is taken while a header is incomplete:
    // the caller keeps those bytes and offers them again with more.
    size_t read(const char* data, size_t length, Event& event);
    void reset();

    const std::string& content() const { return content_; }
    const std::string& violation() const { return violation_; }

  private:
    Event completeFrame();
    Event fail(std::string reason);

    bool inPayload_ = false;
    bool fragmented_ = false;
    bool failed_ = false;
    WebSocketFrameHeader header_;
    std::string payload_;
    std::string message_;
    std::string content_;
    std::string violation_;
};
