/*
 * Runs a receiver's firmware update as a numbered state machine. run() alternates step(), which
 * sends commands and watches deadlines, with receiveAndDispatch(), whose handlers move state_ on
 * when a reply fits. The path leads through version queries, an optional comparison with the
 * installed image, port setup, loader start, flash detection, interleaved erasing and writing, a
 * checksum and finally the magic word. Without an image or header, the session only erases and
 * checks the flash. Failures pass through kStateFailed, which attempts a reboot and ends run().
 */
#include "updatesession.h"

#include <algorithm>
#include <new>

#include "flasherlog.h"

namespace {

constexpr uint32_t kAutoBaudRates[] = {57600, 115200, 9600, 19200, 38400, 230400};
constexpr uint32_t kAutoBaudPollMs = 300;
constexpr uint32_t kReplyMs = 1000;
constexpr uint32_t kMemoryReplyMs = 2000;
constexpr uint32_t kFlushWaitMs = 22;
constexpr uint32_t kEraseMs = 3000;
constexpr uint32_t kWriteMs = 3000;
constexpr uint32_t kMagicMs = 3000;
constexpr uint32_t kSafebootPauseMs = 500;
constexpr uint32_t kRateSettleMs = 200;
constexpr uint32_t kFlashDetectPauseMs = 50;
constexpr size_t kFillBytes = 30;
constexpr size_t kFlushFillBytes = 1024;
// The reply to this read is 12 header bytes longer, 71 in all, and its handler accepts exactly
// that length. Change both together.
constexpr uint32_t kVersionReadBytes = 59;
constexpr int kStepRetries = 3;
// Five retries after the first poll make six polls of 300 ms, about 1.8 seconds for each rate.
constexpr int kAutoBaudRetries = 5;
constexpr unsigned kMaxErasesInFlight = 2;
// The two limits are compared differently: a sector fails when its count exceeds 2, a packet when
// its count reaches 4. That allows three erases per sector and four writes per packet.
constexpr unsigned kMaxEraseRetries = 2;
constexpr unsigned kMaxWriteRetries = 4;
// Erased flash reads as all one bits; state 31 uses this to prove an erase.
constexpr uint32_t kErasedWord = 0xFFFFFFFF;

}  // namespace

// A missing image or header alone is enough to select erasing only. The session stores the two
// pointers without copying what they point to, so both objects must outlive run().
UpdateSession::UpdateSession(CommPort& port, const Bytes* image, const ImageHeader* header,
                             const UpdateSettings& settings)
    : port_(port),
      image_(image),
      header_(header),
      settings_(settings),
      eraseOnly_(image == nullptr || header == nullptr) {}

bool UpdateSession::due() const {
    return deadlineReached(nowMilliseconds(), deadline_);
}

// Sets the deadline and the waiting state together, right after a command is sent. Reply handlers
// test state_, so an answer would be ignored if the state were not changed before the next
// receive.
void UpdateSession::waitFor(uint32_t milliseconds, int next) {
    deadline_ = nowMilliseconds() + milliseconds;
    state_ = next;
}

// There are two ways out: finished_ gives true, a negative state_ gives false. Both are tested
// before the next receive, so no input is handled after the end.
bool UpdateSession::run() {
    for (;;) {
        step();
        if (finished_)
            break;
        if (state_ < 0)
            return false;
        receiveAndDispatch();
    }
    flushCommPortInput(port_);
    receive_.clear();
    // The milliseconds are padded to three digits: 5007 ms is logged as 5.007 sec.
    const uint32_t elapsed = nowMilliseconds() - startTime_;
    logMessage(kLogStep, "Update Time: %u.%03u sec.", elapsed / 1000, elapsed % 1000);
    logMessage(kLogDetail,
               "Statistics:\n\tErases sent:    %d\n\tWrites sent:    %d\n\tErase timeouts: "
               "%d\n\tWrite timeouts: %d\n",
               erasesSent_, writesSent_, eraseTimeouts_, writeTimeouts_);
    return true;
}

// Runs through states that need no input until one returns false, which lets run() receive.
void UpdateSession::step() {
    while (runState()) {
    }
}

// Prepares the packet bookkeeping only. The sector arrays have to wait for collectReceiverInfo(),
// since the flash layout is not known yet.
bool UpdateSession::startSession() {
    startTime_ = nowMilliseconds();
    lastProgressTime_ = 0;
    if (!eraseOnly_) {
        baseAddress_ = header_->baseAddress;
        imageSize_ = static_cast<uint32_t>(image_->size());
    }
    // Offset of the image within the flash. A base address below the flash start wraps to a huge
    // value, which the size check in collectReceiverInfo() then rejects.
    imageOffset_ = baseAddress_ - kFlashStartAddress;
    // Rounds up, so an image one byte longer than three packets gets a fourth, short one.
    packetCount_ = (imageSize_ + kPacketSize - 1) / kPacketSize;
    erasesInFlight_ = 0;
    erasesSent_ = writesSent_ = eraseTimeouts_ = writeTimeouts_ = 0;
    receive_.clear();
    try {
        // Packet letters: '.' not ready, 'e' sector being erased, 'E' ready to write, 'w' sent,
        // 'W' confirmed, 'M' magic word confirmed. Sectors use the first three.
        packetState_.assign(packetCount_, '.');
        writeDeadline_.assign(packetCount_, 0);
        writeRetries_.assign(packetCount_, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Gives the next rate that differs from the current one, and false once the table is used up. The
// index survives between calls: with 57600 current, the first call returns 115200 and leaves the
// index at 9600.
bool UpdateSession::nextAutoBaudRate(uint32_t current, uint32_t& rate) {
    for (; autoBaudIndex_ < std::size(kAutoBaudRates); ++autoBaudIndex_) {
        if (kAutoBaudRates[autoBaudIndex_] != current) {
            rate = kAutoBaudRates[autoBaudIndex_++];
            return true;
        }
    }
    return false;
}

// One state's step. True: go on with the new state in the same pass.
bool UpdateSession::runState() {
    // Cases that send a command return false, so that the reply can be received. Waiting states
    // also return false until a handler in updatereplies.cpp changes state_ or the deadline
    // passes.
    switch (state_) {
        case 0:
            logMessage(kLogStep, "Initializing State Machine.");
            if (!startSession()) {
                logMessage(kLogError,
                           "Memory alloc of WriteState/WriteTimeout/WriteRetry array failed.");
                fail();
                return false;
            }
            if (settings_.autoBaud) {
                logMessage(kLogStep, "Detecting Baudrate");
                autoBaudIndex_ = 0;
                state_ = 1;
            } else {
                state_ = 5;
            }
            return false;
        case 1:
            // Entered again for each new rate, so every rate gets its full count of polls.
            retries_ = kAutoBaudRetries;
            state_ = 2;
            return true;
        case 2:
            if (pollVersion()) {
                waitFor(kAutoBaudPollMs, 3);
            } else {
                logMessage(kLogError, "autobaud failed.");
                fail();
            }
            return false;
        case 3: {
            if (!due())
                return false;
            if (retries_ > 0) {
                --retries_;
                logMessage(kLogDebug, "...retrying autobaud");
                state_ = 2;
                return false;
            }
            uint32_t rate = 0;
            if (!nextAutoBaudRate(port_.rates[kRateStart], rate)) {
                logMessage(kLogError, "Unable to Communicate on any Baudrate");
                fail();
                return false;
            }
            logMessage(kLogDebug, "Retrying with baudrate %u", rate);
            // This message still goes out at the old rate, so it has to precede the change of the
            // local port. The pause gives the new rate time to settle.
            sendPortConfiguration(rate);
            configureCommPort(port_, rate);
            sleepMilliseconds(kRateSettleMs);
            // Stored so that the next search skips this rate and state 4 reports the right one.
            port_.rates[kRateStart] = rate;
            state_ = 1;
            return false;
        }
        case 4:
            logMessage(kLogDebug, "Detected Baudrate is %u", port_.rates[kRateStart]);
            state_ = 8;
            return false;
        case 5:
            retries_ = kStepRetries;
            state_ = 6;
            return true;
        case 6:
            logMessage(kLogStep, "Getting Firmware version");
            if (pollVersion()) {
                waitFor(kReplyMs, 7);
            } else {
                logMessage(kLogError, "get firmware version failed.");
                fail();
            }
            return false;
        case 8:
            retries_ = kStepRetries;
            logMessage(kLogStep, "Getting ROM version from receiver");
            state_ = 9;
            return true;
        case 9:
            if (retries_ != kStepRetries)
                logMessage(kLogDebug, "...retrying ROM version get");
            if (sendMemoryRead(kRomWordAddress, 4)) {
                waitFor(kMemoryReplyMs, 10);
            } else {
                logMessage(kLogError, "Could not send Identify.");
                fail();
            }
            return false;
        // Each of these waiting states is numbered one above the state that sends its command, and
        // stepping back by 1 relies on that. Three retries allow four sends: state 7 polls at
        // about 0, 1, 2 and 3 seconds and fails at 4.
        case 7:
        case 10:
        case 17:
        case 25:
        case 39:
            // Counted retries: resend until the counter is spent.
            if (!due())
                return false;
            if (retries_ == 0) {
                fail();
                return false;
            }
            --retries_;
            state_ = state_ - 1;
            return false;
        case 11:
            // Has to come before the ROM check, because header_ may be null when only erasing.
            if (eraseOnly_) {
                state_ = 15;
                return false;
            }
            if (!checkRomVersion(header_->romVersion, header_->multiRomMask, receiverRomVersion_)) {
                fail();
                return false;
            }
            if (!settings_.checkUpdate) {
                state_ = 15;
            } else if (sendMemoryRead(baseAddress_, 4)) {
                // This check can only save work. If it fails or times out, the session goes on to
                // a full update.
                waitFor(kMemoryReplyMs, 30);
            } else {
                logMessage(kLogWarning, "Could not read magic, but still continuing");
                state_ = 15;
            }
            return false;
        case 15:
            retries_ = kStepRetries;
            logMessage(kLogStep, "Getting Port connection to receiver");
            state_ = 16;
            return true;
        case 16:
            if (retries_ != kStepRetries)
                logMessage(kLogDebug, "...retrying Port get");
            if (pollPortConfiguration()) {
                waitFor(kReplyMs, 17);
            } else {
                logMessage(kLogError, "Could not send Port config poll.");
                fail();
            }
            return false;
        case 18:
            // Changes the session's own copy of the settings. With autoBaud off, state 29 fails
            // after its retries and does not try other rates.
            if (usbConnected_ && settings_.autoBaud) {
                logMessage(kLogWarning, "Autobauding disabled as connected via USB");
                settings_.autoBaud = false;
            }
            // Two ways lead to the loader in state 26: a safeboot through state 19, or the loader
            // task, which must be acknowledged in state 25.
            if (!settings_.enterSafeboot) {
                state_ = 23;
                return false;
            }
            logMessage(kLogStep, "Commanding Safeboot");
            if (sendSafeboot()) {
                sleepMilliseconds(kSafebootPauseMs);
                state_ = 19;
            } else {
                logMessage(kLogError, "safeboot failed.");
                fail();
            }
            return false;
        case 19:
            // Only a USB connection is opened again after the safeboot; a serial port goes
            // straight on.
            if (!usbConnected_ || reopenCommPort(port_)) {
                state_ = 26;
            } else {
                logMessage(kLogError, "safeboot failed.");
                fail();
            }
            return false;
        case 20:
            retries_ = kStepRetries;
            logMessage(kLogStep, "Detecting Flash manufacturer and device IDs");
            writeFillBytes(port_, kFillBytes);
            flushCommPortInput(port_);
            // The port's input and the session's own buffer are cleared together, so that no older
            // reply is taken for the answer to a new command.
            receive_.clear();
            state_ = 21;
            return true;
        case 21:
            if (retries_ != kStepRetries) {
                logMessage(kLogDebug, "...retry");
                // The attempt before may have left the local port at the update rate, so a retry
                // first returns to the safeboot rate.
                selectCommPortRate(port_, kRateSafeboot);
                writeFillBytes(port_, kFillBytes);
                flushCommPortInput(port_);
                receive_.clear();
            }
            if (!usbConnected_) {
                // Announced at the present rate, then the local port follows. Reversed, the
                // message would already go out at the new rate.
                sendPortConfiguration(settings_.updateRate);
                selectCommPortRate(port_, kRateUpdate);
                sleepMilliseconds(kFlashDetectPauseMs);
            }
            if (sendFlashDetect(baseAddress_))
                waitFor(kReplyMs, 22);
            else
                fail();
            return false;
        case 22:
            if (!due())
                return false;
            // The first time-out does not use up a retry: it sends 1024 fill bytes and waits 22 ms
            // more for a late reply. Once flushSent_ is set, time-outs go straight to the retry
            // count.
            if (!flushSent_) {
                logMessage(kLogDebug, "Flushing receiver buffer");
                writeFillBytes(port_, kFlushFillBytes);
                deadline_ = nowMilliseconds() + kFlushWaitMs;
                flushSent_ = true;
                return false;
            }
            // Decrementing before the test gives three attempts in all, one fewer than in the
            // states that test for zero first.
            if (--retries_ == 0) {
                logMessage(kLogError, "Flash Detection timed out.");
                fail();
            } else {
                state_ = 21;
            }
            return false;
        case 23:
            retries_ = kStepRetries;
            state_ = 24;
            return true;
        case 24:
            logMessage(kLogStep, "Starting LDR TSK");
            if (sendLoaderTaskStart()) {
                waitFor(kReplyMs, 25);
            } else {
                logMessage(kLogError, "start LDR TSK failed.");
                fail();
            }
            return false;
        case 26:
            if (!usbConnected_) {
                sendPortConfiguration(port_.rates[kRateSafeboot]);
                selectCommPortRate(port_, kRateSafeboot);
            }
            // Restarts the rate table, which the detection in states 1 to 3 may have used up, for
            // the identify step.
            autoBaudIndex_ = 0;
            state_ = 27;
            return true;
        case 27:
            flushCommPortInput(port_);
            receive_.clear();
            retries_ = kStepRetries;
            logMessage(kLogStep, "Identifying Updater on receiver");
            state_ = 28;
            return true;
        case 28:
            if (retries_ != kStepRetries)
                logMessage(kLogDebug, "...retrying Identify");
            if (sendIdentify()) {
                waitFor(kReplyMs, 29);
            } else {
                logMessage(kLogError, "Could not send Identify.");
                fail();
            }
            return false;
        case 29: {
            if (!due())
                return false;
            // An identify command is sent up to four times at one rate before another rate is
            // considered.
            if (retries_ > 0) {
                --retries_;
                state_ = 28;
                return false;
            }
            uint32_t rate = 0;
            if (!settings_.autoBaud || !nextAutoBaudRate(port_.rates[kRateSafeboot], rate)) {
                fail();
                return false;
            }
            logMessage(kLogStep, "Retrying identifying on baudrate %u", rate);
            sendPortConfiguration(rate);
            configureCommPort(port_, rate);
            sleepMilliseconds(kRateSettleMs);
            state_ = 27;
            return false;
        }
        case 30:
            if (!due())
                return false;
            // Two paths wait here. For an erase-only run this read is the final proof, so silence
            // is a failure; before an update it only means that the comparison is skipped.
            if (eraseOnly_) {
                logMessage(kLogWarning, "Reading magic timed out");
                fail();
            } else {
                logMessage(kLogWarning, "Reading magic timed out, but still continuing");
                state_ = 15;
            }
            return false;
        case 31:
            // Tested first because the other branches read header_, which may be null when only
            // erasing.
            if (eraseOnly_) {
                if (magicWordRead_ == kErasedWord) {
                    logMessage(kLogStep, "Flash memory erasure verified, magic word = %08X",
                               magicWordRead_);
                    state_ = 43;
                } else {
                    logMessage(kLogStep, "Flash memory erasure failed, magic word = %08X",
                               magicWordRead_);
                    fail();
                }
            } else if (magicWordRead_ == header_->magic) {
                logMessage(kLogDebug, "Magic words match");
                if (sendMemoryRead(header_->versionAddress, kVersionReadBytes)) {
                    waitFor(kMemoryReplyMs, 32);
                } else {
                    // Back to a full update from its start, not to the flash detection.
                    logMessage(kLogWarning, "Could not read version, but still continuing");
                    state_ = 15;
                }
            } else {
                logMessage(kLogStep, "Magic words don't match (%08x != %08x), update needed",
                           magicWordRead_, header_->magic);
                state_ = 15;
            }
            return false;
        case 32:
            if (!due())
                return false;
            logMessage(kLogWarning, "Reading version timed out, but still continuing");
            state_ = 15;
            return false;
        case 33:
            if (targetVersion_ == header_->versionText) {
                logMessage(kLogStep, "Versions identical, no update needed");
                // Goes directly to the end and bypasses state 43, so an up-to-date receiver is not
                // rebooted.
                state_ = kStateFinished;
            } else {
                logMessage(kLogStep, "Versions not identical, update needed");
                state_ = 15;
            }
            return false;
        case 34:
            collectReceiverInfo();
            return false;
        // States 35 and 36 hand over to each other. Both return false, so replies are received
        // between an erase pass and a write pass.
        case 35:
            erasePass();
            return false;
        case 36:
            writePass();
            return false;
        case 37:
            retries_ = kStepRetries;
            logMessage(kLogStep, "Verifying Image on hardware");
            state_ = 38;
            return true;
        case 38: {
            if (retries_ != kStepRetries)
                logMessage(kLogDebug, "...retry");
            // Erasing only, the check covers every byte that was erased.
            const uint32_t start = baseAddress_ + 4;
            const uint32_t end =
                eraseOnly_ ? kFlashStartAddress + flashSize_ : header_->checksumAddress & ~3u;
            // Guards the unsigned subtraction: with start 0x1004 and end 0x1000 the length is 0,
            // not 0xFFFFFFFC.
            const uint32_t length = end > start ? end - start : 0;
            if (sendVerify(start, length)) {
                waitFor(kReplyMs, 39);
            } else {
                logMessage(kLogError, "Could not send verify command");
                fail();
            }
            return false;
        }
        case 40:
            // An erase-only run writes no magic word. It reads the first flash word back through
            // states 30 and 31 and then joins the normal end in state 43.
            if (eraseOnly_) {
                logMessage(kLogStep, "Verifying Flash memory is erased on hardware");
                if (sendMemoryRead(kFlashStartAddress, 4)) {
                    waitFor(kMemoryReplyMs, 30);
                } else {
                    logMessage(kLogError, "Could not read magic");
                    fail();
                }
                return false;
            }
            retries_ = kStepRetries;
            logMessage(kLogStep, "CRC OK, writing magic word");
            state_ = 41;
            return true;
        case 41:
            if (retries_ != kStepRetries)
                logMessage(kLogDebug, "...retry");
            if (sendMagicWord())
                waitFor(kMagicMs, 42);
            else
                fail();
            return false;
        case 42:
            if (!due())
                return false;
            // Three sends with 3 seconds each, so the step fails after about 9 seconds without a
            // confirmed write at the base address.
            if (--retries_ == 0)
                fail();
            else
                state_ = 41;
            return false;
        case 43:
            if (settings_.resetAfter) {
                logMessage(kLogStep, "Rebooting receiver");
                // The flash is complete at this point, so a failed reboot is only a warning and
                // the session still succeeds.
                if (!sendReboot())
                    logMessage(kLogWarning, "reboot failed");
            }
            state_ = kStateFinished;
            return false;
        case kStateFinished:
            logMessage(kLogResult, "Update core finished.");
            finished_ = true;
            return false;
        case kStateFailed:
            finishFailed();
            return false;
        default:
            logMessage(kLogDebug, "SM: Unknown state encountered.");
            // A negative state ends run() with false, without the reboot attempt of
            // finishFailed().
            state_ = -1;
            return false;
    }
}

// The reboot is only an attempt, and its result does not matter to the outcome. Setting state_ to
// -1 is what ends run().
void UpdateSession::finishFailed() {
    logMessage(kLogError, "If you are using USB to power the receiver, use a USB hub.");
    logMessage(kLogError, "Update core aborted.");
    logMessage(kLogStep, "Try rebooting receiver");
    if (!sendReboot())
        logMessage(kLogStep, "reboot failed");
    state_ = -1;
}

// Turns the two flash ids into a sector layout, checks that the image fits and sets up the erase
// bookkeeping. State 35 must not start before this, as erasePass() indexes these arrays.
void UpdateSession::collectReceiverInfo() {
    if (!readFlashDefinition(flashManufacturerId_, flashDeviceId_, layout_, flashSize_,
                             settings_.flashDefinitionFile)) {
        logMessage(kLogError, "No flash organisation information available.");
        fail();
        return;
    }
    logFlashLayout(layout_, flashSize_);
    // Added in 64 bits because the sum can wrap: 0xFFFFF000 plus 0x2000 would be 0x1000 in 32 bits
    // and seem to fit.
    if (static_cast<uint64_t>(flashSize_) < static_cast<uint64_t>(imageOffset_) + imageSize_) {
        logMessage(kLogError, "Flash too small for image.");
        fail();
        return;
    }
    // Erase all: from the image start to the end of the flash.
    const bool wholeFlash = settings_.eraseAll || eraseOnly_;
    // The size check above guarantees that flashSize_ - imageOffset_ does not go below zero.
    sectorCount_ = sectorCountForRange(
        imageOffset_, wholeFlash ? flashSize_ - imageOffset_ : imageSize_, layout_);
    if (sectorCount_ <= 0) {
        fail();
        return;
    }
    try {
        sectorState_.assign(sectorCount_, '.');
        eraseDeadline_.assign(sectorCount_, 0);
        eraseSent_.assign(sectorCount_, false);
        eraseRetries_.assign(sectorCount_, 0);
    } catch (const std::bad_alloc&) {
        logMessage(kLogError, "Memory allocation for erase status failed.");
        fail();
        return;
    }
    logMessage(kLogStep, eraseOnly_ ? "Receiver info collected, erasing flash..."
                                    : "Receiver info collected, downloading...");
    state_ = 35;
}

bool UpdateSession::allSectorsErased() const {
    return std::all_of(sectorState_.begin(), sectorState_.end(), [](char c) { return c == 'E'; });
}

bool UpdateSession::allPacketsWritten() const {
    return std::all_of(packetState_.begin(), packetState_.end(), [](char c) { return c == 'W'; });
}

// Handles expired erases and starts new ones in sector order, with at most two in flight. Sectors
// that are already erased are skipped, so the pass can be repeated safely between write passes.
void UpdateSession::erasePass() {
    const uint32_t now = nowMilliseconds();
    for (int32_t s = 0; s < sectorCount_; ++s) {
        const int32_t p = firstPacketOfSector(imageOffset_, s, layout_, kPacketSize);
        if (p < 0) {
            logMessage(kLogError, "ERASE: Invalid PacketNr determined for Sector.");
            fail();
            return;
        }
        // When the whole flash is erased, sectors beyond the image have no packet, and
        // packetState_ must not be indexed for them.
        const bool hasPacket = static_cast<uint32_t>(p) < packetCount_;
        if (sectorState_[s] == 'E')
            continue;
        if (sectorState_[s] == 'e' && deadlineReached(now, eraseDeadline_[s])) {
            // Timed out: no longer in flight, so a late reply cannot count twice.
            --erasesInFlight_;
            sectorState_[s] = '.';
            if (hasPacket && packetState_[p] == 'e')
                packetState_[p] = '.';
            // The deadline has passed, so the sector can be sent again further down in this same
            // pass. Without replies it is erased at about 0, 3 and 6 seconds and fails at 9.
            if (++eraseRetries_[s] > kMaxEraseRetries) {
                logMessage(kLogError, "Erase retries for sector %d exceeded.", s);
                showProgress(true);
                fail();
                return;
            }
        }
        // A sector whose erase was reported as failed is '.' again but keeps its old deadline, so
        // it waits out the remaining time here.
        if (sectorState_[s] == '.' && erasesInFlight_ < kMaxErasesInFlight &&
            (!eraseSent_[s] || deadlineReached(now, eraseDeadline_[s]))) {
            showProgress(false);
            if (eraseSent_[s])
                ++eraseTimeouts_;
            if (sendEraseSector(s)) {
                ++erasesInFlight_;
                eraseDeadline_[s] = now + kEraseMs;
                eraseSent_[s] = true;
                sectorState_[s] = 'e';
                if (hasPacket)
                    packetState_[p] = 'e';
            } else {
                logMessage(kLogError, "SendErase failed.");
                fail();
            }
        }
    }
    showProgress(false);
    // Without this return, the state chosen below would overwrite the failure.
    if (state_ == kStateFailed)
        return;
    // Erase all writes nothing before the whole range is erased.
    const bool eraseFirst = eraseOnly_ || settings_.eraseAll;
    // A normal update moves on after every pass, so finished sectors are written while others are
    // still being erased.
    if (!eraseFirst)
        state_ = 36;
    else if (allSectorsErased())
        state_ = eraseOnly_ ? 37 : 36;
}

// Sends at most one packet per pass. New packets come first; a timed-out one is sent again only
// when no packet is ready, and replies are read before the next pass.
void UpdateSession::writePass() {
    const uint32_t now = nowMilliseconds();
    bool sent = false;
    for (uint32_t i = 0; i < packetCount_ && !sent; ++i) {
        if (packetState_[i] != 'E')
            continue;
        packetState_[i] = 'w';
        sent = true;
        if (sendWritePacket(i)) {
            writeDeadline_[i] = now + kWriteMs;
        } else {
            logMessage(kLogError, "SendWrite failed.");
            fail();
        }
    }
    // Rounds favour packets with fewer retries: round 0 takes only packets never resent, round 1
    // also those resent once. One stubborn packet cannot hold up the others.
    for (unsigned round = 0; round < kMaxWriteRetries && !sent; ++round) {
        for (uint32_t i = 0; i < packetCount_ && !sent; ++i) {
            if (packetState_[i] != 'w' || !deadlineReached(now, writeDeadline_[i]) ||
                round < writeRetries_[i])
                continue;
            sent = true;
            ++writeTimeouts_;
            // Time-outs 1 to 3 send the packet again, the fourth ends the session. The letter
            // stays 'w' throughout, so a late reply to an earlier send still counts.
            if (++writeRetries_[i] >= kMaxWriteRetries) {
                logMessage(kLogError, "Write retries for packet %u exceeded.", i);
                fail();
            } else if (sendWritePacket(i)) {
                writeDeadline_[i] = now + kWriteMs;
            } else {
                logMessage(kLogError, "SendWrite failed.");
                fail();
            }
        }
    }
    // Returns to erasing until every packet is confirmed, even if all have been sent, because open
    // replies and time-outs still need further passes.
    if (state_ != kStateFailed)
        state_ = allPacketsWritten() ? 37 : 35;
    showProgress(false);
}

// Runs one complete session on the caller's port. Passing null for the image or header erases the
// flash; the result is also true when the installed version already matched.
bool runUpdateStateMachine(CommPort& port, const Bytes* image, const ImageHeader* header,
                           const UpdateSettings& settings) {
    UpdateSession session(port, image, header, settings);
    return session.run();
}
