/*
 * Drives the receiver that turns a client's byte stream into messages, pings, closes and
 * violations. The feed helper plays the server's read loop: it offers bytes, drops what was taken
 * and records each event with its content. Comparing these records shows that the result depends
 * on the bytes alone, not on how reads cut them, and that size limits and protocol rules end the
 * stream.
 */
#include "web/websocketreceiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket_peer.h"

namespace {

using Event = WebSocketReceiver::Event;

struct Seen {
    Event event;
    std::string text;  // content, or the violation
    bool operator==(const Seen&) const = default;
};

// Found by GoogleTest when an expectation fails; cut to 40 characters because some payloads here
// run to tens of thousands of bytes.
void PrintTo(const Seen& seen, std::ostream* out) {
    *out << static_cast<int>(seen.event) << ":" << seen.text.substr(0, 40);
}

// Feeds `bytes` in pieces of `piece` bytes the way the server does: what the receiver leaves of
// an incomplete header is offered again with the next piece.
std::vector<Seen> feed(WebSocketReceiver& receiver, const std::string& bytes, size_t piece) {
    std::vector<Seen> seen;
    std::string held;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        held += bytes.substr(at, piece);
        size_t offset = 0;
        for (;;) {
            Event event;
            // One call reports at most one event, so a buffer holding several frames needs several
            // calls. Bytes may be taken without an event, as for a fragment, hence the loop ends
            // on taken == 0 and not on kNone.
            const size_t taken = receiver.read(held.data() + offset, held.size() - offset, event);
            offset += taken;
            if (event == Event::kViolation)
                return seen.push_back({event, receiver.violation()}), seen;
            if (event != Event::kNone)
                seen.push_back({event, receiver.content()});
            if (taken == 0)
                break;
        }
        // Only the bytes taken go; an unfinished header stays at the front for the next piece to
        // complete.
        held.erase(0, offset);
    }
    return seen;
}

// With the default piece the first step carries the index past the end, so everything is offered
// in one round.
std::vector<Seen> feed(const std::string& bytes, size_t piece = SIZE_MAX) {
    WebSocketReceiver receiver;
    return feed(receiver, bytes, piece);
}

TEST(WebSocketReceiver, FragmentsWithAPingBetweenMakeOneMessage) {
    const std::string bytes = client_frame(kWsText, "Hel", false) + client_frame(kWsPing, "p!") +
                              client_frame(kWsContinuation, "lo ", false) +
                              client_frame(kWsPong, "ignored") +
                              client_frame(kWsContinuation, "world", true, false);
    // The ping comes out first, as it is complete before the message is; the pong yields no event,
    // and neither disturbs the text gathered so far.
    const std::vector<Seen> expected = {{Event::kPing, "p!"}, {Event::kMessage, "Hello world"}};
    EXPECT_EQ(feed(bytes), expected);
}

TEST(WebSocketReceiver, EveryFrameOfOneReadAndAnySplitGiveTheSameEvents) {
    // Payloads of 126 and 70000 bytes bring in the 16-bit and 64-bit length forms. The close
    // literal is split because the b of bye is a hex digit and would be read into the escape
    // before it.
    const std::string bytes =
        client_frame(kWsText, "one") + client_frame(kWsBinary, "two", true, false) +
        client_frame(kWsText, std::string(126, 'x')) +
        client_frame(kWsText, std::string(70000, 'y')) + client_frame(kWsText, "") +
        client_frame(kWsClose,
                     "\x03\xe8"
                     "bye");
    const std::vector<Seen> whole = feed(bytes);
    ASSERT_EQ(whole.size(), 6u);
    EXPECT_EQ(whole[0], (Seen{Event::kMessage, "one"}));
    EXPECT_EQ(whole[1], (Seen{Event::kMessage, "two"}));
    EXPECT_EQ(whole[2].text, std::string(126, 'x'));
    EXPECT_EQ(whole[3].text, std::string(70000, 'y'));
    EXPECT_EQ(whole[4], (Seen{Event::kMessage, ""}));
    EXPECT_EQ(whole[5], (Seen{Event::kClose,
                              "\x03\xe8"
                              "bye"}));
    // Pieces of one byte cut each header at every position; 65536 splits the 70000-byte payload.
    for (size_t piece : {1, 2, 3, 7, 1000, 65536})
        EXPECT_EQ(feed(bytes, piece), whole) << piece;
}

TEST(WebSocketReceiver, FramesAndMessagesUpToTheLimit) {
    const std::string limit(WebSocketReceiver::kMaxPayloadBytes, 'm');
    std::vector<Seen> seen = feed(client_frame(kWsText, limit), 65536);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, limit);

    // One byte more is refused from the header alone.
    WebSocketReceiver receiver;
    const std::string over = client_frame(kWsText, limit + "m");
    Event event;
    // 14 bytes are the longest client header, 2 + 8 of length + 4 of mask, so no payload byte has
    // been offered yet.
    EXPECT_EQ(receiver.read(over.data(), 14, event), 14u);
    EXPECT_EQ(event, Event::kViolation);

    const std::string half(WebSocketReceiver::kMaxMessageBytes / 2, 'h');
    seen = feed(client_frame(kWsText, half, false) + client_frame(kWsContinuation, half, true));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text.size(), WebSocketReceiver::kMaxMessageBytes);
    // Two halves fill the message limit exactly, so the single byte of a third frame breaks it
    // although each frame is acceptable by itself. The fragments before it give no event.
    seen = feed(client_frame(kWsText, half, false) + client_frame(kWsContinuation, half, false) +
                client_frame(kWsContinuation, "z", true));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, Event::kViolation);
}

TEST(WebSocketReceiver, ProtocolViolationsEndTheStream) {
    // A continuation with nothing to continue, a new text or binary frame inside an unfinished
    // message, and reserved opcodes from the data range (3) and the control range (11).
    const std::string cases[] = {
        client_frame(kWsContinuation, "no message begun"),
        client_frame(kWsText, "a", false) + client_frame(kWsText, "b"),
        client_frame(kWsText, "a", false) + client_frame(kWsBinary, "b", false),
        client_frame(3, "reserved"),
        client_frame(11, "reserved control"),
    };
    for (const std::string& bytes : cases) {
        WebSocketReceiver receiver;
        const std::vector<Seen> seen = feed(receiver, bytes + client_frame(kWsText, "after"), 1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].event, Event::kViolation);
        Event event;
        // The receiver is kept outside feed for this: after a violation it takes no more bytes.
        EXPECT_EQ(receiver.read(bytes.data(), bytes.size(), event), 0u);
    }
}

}  // namespace
