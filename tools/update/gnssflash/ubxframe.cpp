/*
 * Builds UBX frames for sending and finds them in received bytes. The scanner copies nothing: a
 * returned payload points into the scanned bytes and holds only while they stay in place. With no
 * frame, a resume equal to frameStart means that more input is needed, while a larger one means
 * that scanning can go on at once.
 */
#include "ubxframe.h"

#include "flasherlog.h"

namespace {

// A receiver that corrupts its output would flood the log with one line per bad frame; the
// first ones say enough.
constexpr unsigned kMaxFrameWarnings = 20;
// Shared by length and checksum warnings and not reset between runs.
unsigned frameWarnings = 0;

bool frameWarningAllowed() {
    if (frameWarnings >= kMaxFrameWarnings)
        return false;
    if (++frameWarnings == kMaxFrameWarnings)
        logMessage(kLogWarning, "Further corrupt packets are not shown");
    return true;
}

bool syncAt(const uint8_t* bytes) {
    return bytes[0] == kUbxSync1 && bytes[1] == kUbxSync2;
}

}  // namespace

// Both sums wrap at 256. The bytes 0A 04 00 00 give a = 0E and b = 34.
std::array<uint8_t, 2> ubxChecksum(const uint8_t* bytes, size_t count) {
    uint8_t a = 0;
    uint8_t b = 0;
    for (size_t i = 0; i < count; ++i) {
        a = static_cast<uint8_t>(a + bytes[i]);
        b = static_cast<uint8_t>(b + a);
    }
    return {a, b};
}

Bytes buildUbxFrame(uint8_t messageClass, uint8_t id, const uint8_t* payload, uint16_t length) {
    Bytes frame{kUbxSync1, kUbxSync2, messageClass, id};
    frame.reserve(kUbxFrameOverhead + length);
    appendLe16(frame, length);
    frame.insert(frame.end(), payload, payload + length);
    // Covers class to payload end without the two sync bytes, and must be taken before the
    // checksum is appended.
    const auto sum = ubxChecksum(frame.data() + 2, frame.size() - 2);
    frame.insert(frame.end(), sum.begin(), sum.end());
    return frame;
}

UbxScan findUbxFrame(const uint8_t* bytes, size_t count) {
    size_t at = 0;
    for (;;) {
        // Leaves the last two bytes unskipped, so a sync pair split between two reads is still
        // found.
        while (count - at >= 3 && !syncAt(bytes + at))
            ++at;
        if (count - at < 2 || !syncAt(bytes + at))
            return {std::nullopt, at, at};
        if (count - at < kUbxFrameOverhead)
            return {std::nullopt, at, at};
        const uint8_t messageClass = bytes[at + 2];
        const uint8_t id = bytes[at + 3];
        const uint16_t length = readLe16(bytes + at + 4);
        if (length + kUbxFrameOverhead > kUbxMaxFrameBytes) {
            if (frameWarningAllowed())
                logMessage(kLogWarning, "Corrupt Packet (0x%02X-0x%02X): msg-length %u > 2*8192",
                           messageClass, id, length);
            return {std::nullopt, at, at + 1};
        }
        // The frame is incomplete; the caller keeps it from its sync on and scans again when more
        // has arrived.
        if (count - at < length + kUbxFrameOverhead)
            return {std::nullopt, at, at};
        const auto sum = ubxChecksum(bytes + at + 2, kUbxHeaderBytes - 2 + length);
        const uint8_t* check = bytes + at + kUbxHeaderBytes + length;
        if (check[0] == sum[0] && check[1] == sum[1])
            return {UbxFrame{messageClass, id, bytes + at + kUbxHeaderBytes, length}, at,
                    at + kUbxFrameOverhead + length};
        if (frameWarningAllowed())
            logMessage(kLogWarning, "Packet (CLSID %02X-%02X): CRC-error", messageClass, id);
        // Steps over the sync pair alone, because a damaged length could otherwise jump past a
        // good frame.
        at += 2;
    }
}
