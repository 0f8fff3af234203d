/*
 * Turns a byte stream into events, finishing at most one frame per read(). The header is decoded
 * once, the payload is gathered over as many calls as it takes, and completeFrame() then unmasks
 * it and acts on the opcode. payload_ holds the current frame, message_ the fragments joined so
 * far, and content_ the last result, which a later event replaces. After a violation nothing is
 * taken until reset().
 */
#include "web/websocketreceiver.h"

#include <algorithm>

#include "fmt/format.h"

size_t WebSocketReceiver::read(const char* data, size_t length, Event& event) {
    event = Event::kNone;
    if (failed_)
        return 0;
    size_t taken = 0;
    if (!inPayload_) {
        taken = decode_websocket_header(reinterpret_cast<const uint8_t*>(data), length, header_);
        if (taken == 0)
            return 0;
        if (header_.payloadLength > kMaxPayloadBytes) {
            event = fail(fmt::format("frame payload of {} bytes over the limit of {}",
                                     header_.payloadLength, kMaxPayloadBytes));
            return taken;
        }
        // The header's bytes are consumed now, so later calls must skip decoding and go straight
        // to the payload.
        inPayload_ = true;
        payload_.clear();
    }
    // An empty frame has nothing missing and completes in the same call as its header.
    const size_t missing = header_.payloadLength - payload_.size();
    const size_t chunk = std::min(missing, length - taken);
    payload_.append(data + taken, chunk);
    taken += chunk;
    if (payload_.size() == header_.payloadLength) {
        inPayload_ = false;
        event = completeFrame();
    }
    return taken;
}

WebSocketReceiver::Event WebSocketReceiver::completeFrame() {
    // Unmasking waits for the whole payload, so i counts from the frame's start and the mask stays
    // aligned however the bytes were split.
    if (header_.masked)
        for (size_t i = 0; i < payload_.size(); ++i)
            payload_[i] = static_cast<char>(payload_[i] ^ header_.mask[i % 4]);
    switch (header_.opcode) {
        case kWsContinuation:
            if (!fragmented_)
                return fail("continuation frame outside a fragmented message");
            if (message_.size() + payload_.size() > kMaxMessageBytes) {
                message_.clear();
                return fail(
                    fmt::format("fragmented message over the limit of {} bytes", kMaxMessageBytes));
            }
            message_ += payload_;
            if (!header_.fin)
                return Event::kNone;
            fragmented_ = false;
            content_.swap(message_);
            message_.clear();
            return Event::kMessage;
        case kWsText:
        case kWsBinary:
            if (fragmented_)
                return fail("new message inside a fragmented one");
            if (!header_.fin) {
                // The swap leaves old text in payload_, which the next header clears.
                message_.swap(payload_);
                fragmented_ = true;
                return Event::kNone;
            }
            content_.swap(payload_);
            return Event::kMessage;
        case kWsClose:
            content_.swap(payload_);
            return Event::kClose;
        case kWsPing:
            content_.swap(payload_);
            return Event::kPing;
        case kWsPong:
            return Event::kNone;
        default:
            return fail(fmt::format("unknown opcode {}", header_.opcode));
    }
}

WebSocketReceiver::Event WebSocketReceiver::fail(std::string reason) {
    failed_ = true;
    violation_ = std::move(reason);
    return Event::kViolation;
}

void WebSocketReceiver::reset() {
    *this = WebSocketReceiver();
}
