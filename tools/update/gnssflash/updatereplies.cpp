/*
 * Reads bytes from the port, cuts them into UBX frames and turns fitting replies into steps of the
 * session's state machine. receiveAndDispatch() sorts frames by message class, and the handlers
 * check the message id, the payload length and state_ before they store a result and set the next
 * state. Replies that drive a step count only while state_ shows that step waiting. Erase and
 * write replies also update the per-sector and per-packet letters from which erasePass() and
 * writePass() choose their next command.
 */
#include <algorithm>
#include <cstring>

#include "flasherlog.h"
#include "updatesession.h"

namespace {

constexpr uint8_t kClassAck = 0x05;
constexpr uint8_t kClassConfig = 0x06;
constexpr uint8_t kClassUpdater = 0x09;
constexpr uint8_t kClassMonitor = 0x0A;
constexpr uint8_t kIdAckNak = 0x00;
constexpr uint8_t kIdAckAck = 0x01;
constexpr uint8_t kIdPort = 0x00;
constexpr uint8_t kIdVersion = 0x04;
constexpr uint8_t kIdMemoryRead = 0x02;
constexpr uint8_t kIdIdentify = 0x06;
constexpr uint8_t kIdSafeboot = 0x07;
constexpr uint8_t kIdFlashDetect = 0x08;
constexpr uint8_t kIdErase = 0x0B;
constexpr uint8_t kIdWrite = 0x0C;
constexpr uint8_t kIdVerify = 0x0D;

// A memory read is answered with a 12-byte header plus the bytes asked for: 4 bytes give 16, the
// 59 of a version text give 71.
constexpr uint16_t kMemoryWordReplyBytes = 16;
constexpr uint16_t kMemoryVersionReplyBytes = 71;
constexpr size_t kMemoryReplyHeaderBytes = 12;
constexpr size_t kTargetVersionChars = 59;
constexpr uint16_t kPortReplyBytes = 20;
constexpr uint16_t kVersionReplyMinBytes = 40;
constexpr uint8_t kPortUsb = 3;
constexpr int kInputWaitMs = 2;

// The bound check comes before the lookup: 3 gives USB, while 4 and above fall back to SPI.
const char* portName(uint8_t port) {
    static const char* const kNames[] = {"I2C", "UART1", "UART2", "USB"};
    return port < std::size(kNames) ? kNames[port] : "SPI";
}

// Text at the start of a payload, never beyond it.
std::string payloadText(const uint8_t* bytes, size_t length) {
    // The search stops at length, so a text that fills its field needs no terminator. The bytes
    // 'A', 'B', 0, 'C' give "AB".
    const void* zero = std::memchr(bytes, 0, length);
    const size_t end = zero ? static_cast<const uint8_t*>(zero) - bytes : length;
    return std::string(reinterpret_cast<const char*>(bytes), end);
}

}  // namespace

// One read can bring several frames. They are handled in order, each seeing the state_ that the
// one before it left.
void UpdateSession::receiveAndDispatch() {
    waitCommPortInput(port_, kInputWaitMs);
    const size_t count =
        readCommPort(port_, receive_.bytes.data() + receive_.end, receive_.freeSpace());
    // Without new bytes there is nothing to scan again; a partial frame from an earlier pass stays
    // buffered until more arrive.
    if (count == 0)
        return;
    receive_.end += count;
    for (;;) {
        const UbxScan scan =
            findUbxFrame(receive_.bytes.data() + receive_.start, receive_.end - receive_.start);
        // The bytes the scan is done with are taken off before dispatch. No frame and a resume of
        // 0 means that more input is needed, so the loop ends.
        receive_.start += scan.resume;
        // A dropped corrupt header leaves bytes that may hold the next frame: scan them now.
        if (!scan.frame && scan.resume == 0)
            break;
        if (!scan.frame)
            continue;
        const UbxFrame& frame = *scan.frame;
        if (frame.messageClass == kClassUpdater)
            onUpdaterReply(frame);
        else if (frame.messageClass == kClassAck)
            onAcknowledge(frame);
        else
            onPortOrVersionReply(frame);
    }
    // Compacting waits for the end of the loop, because start and end index the bytes still being
    // scanned.
    receive_.compact();
}

// The cases test the waiting state and the exact payload length before they read, which keeps the
// fixed offsets inside the payload.
void UpdateSession::onUpdaterReply(const UbxFrame& frame) {
    const uint8_t* payload = frame.payload;
    switch (frame.id) {
        case kIdMemoryRead:
            // Three reads share this reply id and are told apart by state_: 10 is the ROM word, 30
            // the magic word, 32 the version text.
            if (state_ == 10 && frame.length == kMemoryWordReplyBytes) {
                receiverRomVersion_ = romVersionFromWord(readLe32(payload + 12));
                state_ = 11;
            } else if (state_ == 30 && frame.length == kMemoryWordReplyBytes) {
                magicWordRead_ = readLe32(payload + 12);
                state_ = 31;
            } else if (state_ == 32 && frame.length == kMemoryVersionReplyBytes) {
                targetVersion_ =
                    payloadText(payload + kMemoryReplyHeaderBytes, kTargetVersionChars);
                logMessage(kLogDebug, "Present Version on Target: %s", targetVersion_.c_str());
                state_ = 33;
            }
            break;
        case kIdIdentify:
            logMessage(kLogDebug, "Received identification response");
            if (state_ == 29 && frame.length == 1) {
                // The version is packed as two nibbles: 0x12 is logged as 1.2.
                logMessage(kLogDebug, "Uploader version %d.%d detected", payload[0] >> 4,
                           payload[0] & 0x0F);
                state_ = 20;
            }
            break;
        case kIdFlashDetect:
            logMessage(kLogDebug, "Received Flashdetect response");
            if (state_ == 22 && frame.length == 8) {
                // Both ids are needed by collectReceiverInfo(), which looks up the flash layout
                // with them in state 34.
                flashManufacturerId_ = readLe16(payload + 4);
                flashDeviceId_ = readLe16(payload + 6);
                logMessage(kLogDebug, "Flash ManId: 0x%04X DevId: 0x%04X", flashManufacturerId_,
                           flashDeviceId_);
                state_ = 34;
            }
            break;
        case kIdErase:
            if ((state_ == 35 || state_ == 36) && frame.length == 5)
                onEraseReply(readLe32(payload), payload[4]);
            break;
        case kIdWrite:
            // State 42 is accepted too, because the magic word is confirmed by an ordinary write
            // reply.
            if ((state_ == 35 || state_ == 36 || state_ == 42) && frame.length == 5)
                onWriteReply(readLe32(payload), payload[4]);
            break;
        case kIdVerify:
            if (state_ == 39 && frame.length == 5) {
                // Erasing only, a failed checksum is what an erased flash gives.
                const bool good = (payload[4] != 0) != eraseOnly_;
                logMessage(kLogDebug, "CRC check %s", good ? "SUCCESS" : "ERROR");
                // A failed check is final. The retries of state 39 cover only replies that never
                // came.
                state_ = good ? 40 : kStateFailed;
            }
            break;
        default:
            logMessage(kLogDebug, "Unknown message: UPD-??? 0x%02X", frame.id);
            break;
    }
}

// A nonzero result means erased. The address is mapped to a sector index first, and one outside
// the erase range is dropped.
void UpdateSession::onEraseReply(uint32_t address, uint8_t result) {
    const int32_t s = sectorOfAddress(address, baseAddress_, imageOffset_, layout_);
    if (s < 0 || s >= sectorCount_)
        return;
    // Only an erase in flight is answered; a late or repeated reply is ignored.
    if (sectorState_[s] != 'e') {
        logMessage(kLogDebug, "Erase reply for sector %02d not awaited", s);
        return;
    }
    // Success and failure both end the erase, so both free a place for erasePass() to start
    // another.
    --erasesInFlight_;
    const int32_t p = firstPacketOfSector(imageOffset_, s, layout_, kPacketSize);
    if (result != 0) {
        sectorState_[s] = 'E';
        markErasedPackets(s);
        showProgress(false);
        return;
    }
    logMessage(kLogWarning, "Possibly defect flash (erase failed), sector %02d at 0x%08X", s,
               address);
    // Not erased: sent again after its deadline, within the same retry limit as a time-out.
    sectorState_[s] = '.';
    if (p >= 0 && static_cast<uint32_t>(p) < packetCount_ && packetState_[p] == 'e')
        packetState_[p] = '.';
    // Counts 1 and 2 allow another try, 3 ends the session. Time-outs in erasePass() raise the
    // same counter, so the literal has to agree with kMaxEraseRetries.
    if (++eraseRetries_[s] > 2) {
        logMessage(kLogError, "Erase retries for sector %d exceeded.", s);
        showProgress(true);
        fail();
    }
}

// Packets become writable once every sector they touch is erased; a packet that straddles a
// sector boundary waits for both.
void UpdateSession::markErasedPackets(int32_t sector) {
    const int32_t first = firstPacketOfSector(imageOffset_, sector, layout_, kPacketSize);
    const int32_t next = firstPacketOfSector(imageOffset_, sector + 1, layout_, kPacketSize);
    // Starts one packet early, since the packet before the sector's first may reach into this
    // sector.
    const uint32_t from = first > 0 ? static_cast<uint32_t>(first) - 1 : 0;
    const uint32_t to = next < 0 ? packetCount_ : std::min<uint32_t>(next, packetCount_);
    for (uint32_t i = from; i < to; ++i) {
        // An 'e' can stand on a sector's first packet during its erase. Setting a 'w' or 'W' back
        // to 'E' would send that packet again.
        if (packetState_[i] != '.' && packetState_[i] != 'e')
            continue;
        const uint32_t begin = baseAddress_ + i * kPacketSize;
        // The final packet may be short, so its end is clipped to the image. Subtracting 1 gives
        // the last byte inside; without it, a packet ending exactly on a boundary would also wait
        // for the next sector.
        const uint32_t last = std::min(begin + kPacketSize, baseAddress_ + imageSize_) - 1;
        const int32_t a = sectorOfAddress(begin, baseAddress_, imageOffset_, layout_);
        const int32_t b = sectorOfAddress(last, baseAddress_, imageOffset_, layout_);
        if (a >= 0 && b >= 0 && sectorState_[a] == 'E' && sectorState_[b] == 'E')
            packetState_[i] = 'E';
    }
}

void UpdateSession::onWriteReply(uint32_t address, uint8_t result) {
    if (address < baseAddress_)
        return;
    const uint32_t i = packetOfAddress(address, baseAddress_, kPacketSize);
    if (i >= packetCount_)
        return;
    // Zero means the write failed. Unlike a failed erase, this is not tried again.
    if (result == 0) {
        logMessage(kLogError, "Defect flash (write failed) in range 0x%08X:0x%08X", address,
                   address + kPacketSize);
        fail();
        return;
    }
    // A second reply after a resend finds 'W' and changes nothing. Any other letter means no write
    // was awaited, which is only logged.
    if (packetState_[i] == 'w' || packetState_[i] == 'W')
        packetState_[i] = 'W';
    else
        logMessage(kLogWarning, "Packet %03u (0x%08X) W rec but '%c'", i, address, packetState_[i]);
    showProgress(i == 0);
    // In state 42 a reply for the base address confirms the magic word; in states 35 and 36 the
    // same address is just packet 0.
    if (address == baseAddress_ && state_ == 42) {
        state_ = 43;
        packetState_[0] = 'M';
        showProgress(true);
    }
}

// The payload names the class and id being acknowledged, so its length is tested before those two
// bytes are read.
void UpdateSession::onAcknowledge(const UbxFrame& frame) {
    if (frame.id != kIdAckAck && frame.id != kIdAckNak) {
        logMessage(kLogDebug, " ACK-??? 0x%02X ", frame.id);
        return;
    }
    // Only a positive acknowledgement starts the loader; a refusal lets the step time out.
    if (frame.id == kIdAckAck && frame.length >= 2 && frame.payload[0] == kClassUpdater &&
        frame.payload[1] == kIdSafeboot && state_ == 25)
        state_ = 26;
}

void UpdateSession::onPortOrVersionReply(const UbxFrame& frame) {
    if (frame.messageClass == kClassConfig && frame.id == kIdPort) {
        if (state_ == 17 && frame.length == kPortReplyBytes) {
            logMessage(kLogDebug, "Connected port is: %s", portName(frame.payload[0]));
            // Later states depend on this flag: over USB they skip baud rate changes and reopen
            // the port after a safeboot.
            usbConnected_ = frame.payload[0] == kPortUsb;
            state_ = 18;
        }
    } else if (frame.messageClass == kClassMonitor && frame.id == kIdVersion) {
        logMessage(kLogDebug, "Received Version information");
        // The text is only logged, so even a reply too short to hold it proves that the receiver
        // answers. State 3 awaits the same reply during baud rate detection.
        if (state_ == 7) {
            if (frame.length >= kVersionReplyMinBytes)
                logMessage(kLogDebug, "Receiver currently running SW '%s'",
                           payloadText(frame.payload, frame.length).c_str());
            state_ = 8;
        } else if (state_ == 3) {
            state_ = 4;
        }
    }
}
