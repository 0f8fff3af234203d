/*
 * Builds the messages the update session sends. Each sender lays out its payload in little-endian
 * order and passes it to writeFrame, which wraps it and writes it to the port. True means that the
 * whole frame was written, not that the receiver accepted it. The erase and write senders also
 * count what they send.
 */
#include <algorithm>

#include "flasherlog.h"
#include "updatesession.h"

namespace {

constexpr uint8_t kClassConfig = 0x06;
constexpr uint8_t kClassUpdater = 0x09;
constexpr uint8_t kClassMonitor = 0x0A;
constexpr uint8_t kIdPort = 0x00;
constexpr uint8_t kIdVersion = 0x04;
constexpr uint8_t kIdMemoryRead = 0x02;
constexpr uint8_t kIdIdentify = 0x06;
constexpr uint8_t kIdSafeboot = 0x07;
constexpr uint8_t kIdFlashDetect = 0x08;
constexpr uint8_t kIdErase = 0x0B;
constexpr uint8_t kIdWrite = 0x0C;
constexpr uint8_t kIdVerify = 0x0D;
constexpr uint8_t kIdReboot = 0x0E;

constexpr uint8_t kPortUart1 = 1;
constexpr uint32_t kPortMode8N1 = 0x000008C0;
constexpr uint16_t kProtocolUbx = 1;
constexpr uint32_t kRateSettleMs = 200;
constexpr uint32_t kPacketBytes = 512;
constexpr uint32_t kMagicBytes = 4;

// The payload size is cut to 16 bits; the largest payload built here is 8 + 512 = 520 bytes. A
// partial write counts as failure.
bool writeFrame(CommPort& port, uint8_t messageClass, uint8_t id, const Bytes& payload) {
    const Bytes frame =
        buildUbxFrame(messageClass, id, payload.data(), static_cast<uint16_t>(payload.size()));
    return writeCommPort(port, frame.data(), frame.size()) == frame.size();
}

}  // namespace

// UART1 at `rate`, 8 data bits, no parity, 1 stop bit, UBX in and out; the receiver needs a
// moment to switch before the line follows.
bool sendPortConfigurationFrame(CommPort& port, uint32_t rate) {
    // The field order is the wire format, 20 bytes in all.
    Bytes payload{kPortUart1, 0};
    appendLe16(payload, 0);
    appendLe32(payload, kPortMode8N1);
    appendLe32(payload, rate);
    appendLe16(payload, kProtocolUbx);
    appendLe16(payload, kProtocolUbx);
    appendLe16(payload, 0);
    appendLe16(payload, 0);
    const bool written = writeFrame(port, kClassConfig, kIdPort, payload);
    // Waits even after a failed write, so each call blocks for at least the settle time.
    sleepMilliseconds(kRateSettleMs);
    return written;
}

bool UpdateSession::sendFrame(uint8_t messageClass, uint8_t id, const Bytes& payload) {
    return writeFrame(port_, messageClass, id, payload);
}

bool UpdateSession::sendPortConfiguration(uint32_t rate) {
    return sendPortConfigurationFrame(port_, rate);
}

// The same class and id as the setting message; the empty payload makes it a query.
bool UpdateSession::pollPortConfiguration() {
    return sendFrame(kClassConfig, kIdPort, {});
}

bool UpdateSession::pollVersion() {
    return sendFrame(kClassMonitor, kIdVersion, {});
}

bool UpdateSession::sendMemoryRead(uint32_t address, uint32_t length) {
    Bytes payload;
    appendLe32(payload, address);
    appendLe32(payload, length);
    appendLe32(payload, 0);
    return sendFrame(kClassUpdater, kIdMemoryRead, payload);
}

bool UpdateSession::sendIdentify() {
    return sendFrame(kClassUpdater, kIdIdentify, {});
}

bool UpdateSession::sendSafeboot() {
    return sendFrame(kClassUpdater, kIdSafeboot, {});
}

// Shares its id with sendSafeboot and differs by the single payload byte, so that byte must stay.
bool UpdateSession::sendLoaderTaskStart() {
    return sendFrame(kClassUpdater, kIdSafeboot, {1});
}

bool UpdateSession::sendFlashDetect(uint32_t address) {
    Bytes payload;
    appendLe32(payload, address);
    return sendFrame(kClassUpdater, kIdFlashDetect, payload);
}

// The sector's own start address, also when the image base lies inside it.
bool UpdateSession::sendEraseSector(int32_t sector) {
    const auto start = sectorStart(imageOffset_, sector, layout_);
    // A sector outside the layout sends nothing and is not counted.
    if (!start)
        return false;
    Bytes payload;
    // sectorStart gives an offset from the start of flash, so the flash start is added here and
    // not the image base.
    appendLe32(payload, kFlashStartAddress + *start);
    ++erasesSent_;
    return sendFrame(kClassUpdater, kIdErase, payload);
}

// Packet 0 leaves out the magic word, which goes last once the image is verified.
bool UpdateSession::sendWritePacket(uint32_t packet) {
    // Packet 0 covers image bytes 4 to 511, which is 508 bytes written at base + 4; packet 3
    // starts at 1536.
    const uint32_t from = packet == 0 ? kMagicBytes : packet * kPacketBytes;
    // The last packet is cut at the image end: with 1300 bytes, packet 2 runs from 1024 to 1300
    // and carries 276. The packet must start inside the image, or the length would wrap.
    const uint32_t end = std::min(packet * kPacketBytes + kPacketBytes, imageSize_);
    Bytes payload;
    appendLe32(payload, baseAddress_ + from);
    appendLe32(payload, end - from);
    payload.insert(payload.end(), image_->begin() + from, image_->begin() + end);
    ++writesSent_;
    return sendFrame(kClassUpdater, kIdWrite, payload);
}

// An ordinary write of the bytes packet 0 left out. Both use kMagicBytes, so together they cover
// the image without a gap. The image must hold at least that many bytes.
bool UpdateSession::sendMagicWord() {
    Bytes payload;
    appendLe32(payload, baseAddress_);
    appendLe32(payload, kMagicBytes);
    payload.insert(payload.end(), image_->begin(), image_->begin() + kMagicBytes);
    ++writesSent_;
    return sendFrame(kClassUpdater, kIdWrite, payload);
}

// The start is sent as given, so callers pass a full address rather than an image offset.
bool UpdateSession::sendVerify(uint32_t start, uint32_t length) {
    Bytes payload;
    appendLe32(payload, start);
    appendLe32(payload, length);
    return sendFrame(kClassUpdater, kIdVerify, payload);
}

bool UpdateSession::sendReboot() {
    return sendFrame(kClassUpdater, kIdReboot, {});
}
