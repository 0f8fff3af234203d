/*
 * Plays the device end of a serial link from a worker thread on the master side of a pseudo
 * terminal. Each turn of run() reads bytes, decodes them into frames and passes these to handle()
 * and handleUpdater(), which change the state and queue answers in pending_; answers that are due
 * then move to out_ and on to the terminal. A turn holds mutex_, which preload() and finish() take
 * as well. The switches in config_ lose, delay, repeat or falsify answers on the way. finish() has
 * to join the thread before the report is complete.
 */
#include "receiversim.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace gnsssim {

namespace {

// Lies below kFlashBase, so the memory poll answers it from config_.romWord in a branch of its
// own.
constexpr uint32_t kRomWordAddress = 0x0025FFFC;
constexpr uint32_t kMaxMemoryRead = 256;
constexpr uint8_t kUpdaterVersion = 0x21;
// Flood frames are added only while fewer bytes than this wait in out_, so a slow reader does not
// make the backlog grow without end.
constexpr size_t kFloodBacklog = 2048;
// Bounds the wait in each turn, and with it how late a due reply leaves and how soon stop_ is
// noticed.
constexpr int kPollMs = 1;

// The steady clock never steps back, so due times hold even when the system time is changed.
uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Turns a termios speed code into bits per second. A speed not listed gives 0, which matches no
// real uartRate_, so bytes at that speed count as lost.
uint32_t rateOf(speed_t speed) {
    switch (speed) {
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        default:
            return 0;
    }
}

// The payload names the message being answered: ackFor(0x06, 0x00) gives class 0x05, id 0x01 and
// payload 06 00, and a refusal differs only in its id, 0x00.
Bytes ackFor(uint8_t messageClass, uint8_t id, bool positive = true) {
    return encodeFrame(0x05, positive ? 0x01 : 0x00, {messageClass, id});
}

}  // namespace

// Starts the thread last, because run() uses the descriptors, the flash and the report at once.
// uartRate_ is set from config_, not from the parameter, which has been moved from by then.
ReceiverSim::ReceiverSim(SimConfig config)
    : config_(std::move(config)), uartRate_(config_.uartRate) {
    // Non-blocking, so that read() and write() in run() return at once instead of stalling the
    // thread while it holds mutex_.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot create a pseudo terminal");
    slavePath_ = ptsname(master_);
    // Held open so the line keeps its settings while the flasher closes and reopens it; raw,
    // so nothing the receiver sends is echoed before the flasher sets the line up.
    slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0)
        throw std::runtime_error("cannot open " + slavePath_);
    termios settings{};
    tcgetattr(slave_, &settings);
    cfmakeraw(&settings);
    // Differs from the default uartRate of 9600, so without the usb switch such a receiver
    // understands nothing until the other side has set the line.
    cfsetspeed(&settings, B38400);
    tcsetattr(slave_, TCSANOW, &settings);
    // The default layout gives 16 * 4096 + 65536 + 7 * 65536 = 589824 bytes, so the flash ends at
    // 0x890000.
    uint32_t size = 0;
    for (const auto& [count, bytes] : config_.layout)
        size += count * bytes;
    flash_.assign(size, config_.oldContent);
    // The starting rate is the first entry; port configurations append theirs after it.
    report_.uartRates.push_back(uartRate_);
    thread_ = std::thread([this] { run(); });
}

// The thread has to be joined before the descriptors are closed, since run() still reads and
// writes master_ until then.
ReceiverSim::~ReceiverSim() {
    finish();
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
}

// Overwrites directly, without the bit-clearing rule of a write message. The caller keeps the
// range inside the flash: address 0x801000 becomes offset 4096.
void ReceiverSim::preload(uint32_t address, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    std::copy(bytes.begin(), bytes.end(), flash_.begin() + (address - kFlashBase));
}

// May be called again, as the destructor does: the joinable() test skips a thread already joined.
// Flash content and the checksum count enter the report only here, after the last turn.
SimReport ReceiverSim::finish() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    report_.flash = flash_;
    report_.badChecksums = decoder_.badChecksums();
    return report_;
}

// Asks the master side for the settings made on the slave side. A failed call gives 0, which
// lineMatches() treats as a wrong rate.
uint32_t ReceiverSim::lineRate() const {
    termios settings{};
    if (tcgetattr(master_, &settings) != 0)
        return 0;
    return rateOf(cfgetospeed(&settings));
}

bool ReceiverSim::lineMatches() const {
    return config_.usb || lineRate() == uartRate_;
}

void ReceiverSim::run() {
    std::vector<Frame> frames;
    uint8_t buffer[4096];
    while (!stop_) {
        // Only this thread changes writesSeen_, so it can be read here before the lock is taken. A
        // deaf receiver still sends replies that are queued.
        const bool deaf =
            config_.stopReadingAfterWrites != 0 && writesSeen_ >= config_.stopReadingAfterWrites;
        pollfd entry{master_, POLLIN, 0};
        // Unread input would make poll() return at once and the loop spin, so a deaf receiver
        // sleeps instead.
        if (deaf)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        else
            poll(&entry, 1, kPollMs);
        // One time serves the whole turn: a reply queued without delay has dueMs equal to now and
        // leaves in the same turn.
        const uint64_t now = nowMs();
        std::lock_guard lock(mutex_);
        const ssize_t count = deaf ? 0 : read(master_, buffer, sizeof(buffer));
        if (count > 0) {
            if (!lineMatches()) {
                // Wrong rate: the UART sees framing errors, not bytes.
                report_.wrongRateBytes += static_cast<uint64_t>(count);
                // Gives up a half-read frame, so that bytes arriving after the rate is right again
                // are not taken for its rest.
                decoder_.reset();
            } else {
                frames.clear();
                decoder_.feed(buffer, static_cast<size_t>(count), frames);
                for (const Frame& frame : frames)
                    handle(frame, now);
            }
        }
        // Each frame is 92 payload bytes plus 8 of framing, 100 in all, and at most one is added
        // per turn.
        if (config_.flood && out_.size() < kFloodBacklog) {
            const Bytes nav = encodeFrame(0x01, 0x07, Bytes(92, 0x33));
            out_.insert(out_.end(), nav.begin(), nav.end());
        }
        sendDue(now);
        writeOut();
    }
}

// Queues an answer under the key of the request, not of the answer. A silent receiver returns
// before dropFirst is touched, so its counts are not used up.
void ReceiverSim::reply(uint64_t now, uint16_t key, const Bytes& frame, uint32_t delayMs,
                        bool eraseReply) {
    if (config_.silent)
        return;
    auto drop = config_.dropFirst.find(key);
    if (drop != config_.dropFirst.end() && drop->second > 0) {
        // With a count of 2 the first two replies are lost and the third goes out. The request
        // itself has been carried out: a sector whose reply is dropped is still erased.
        --drop->second;
        return;
    }
    // Only the first copy is marked as an erase reply, so repeats do not raise maxErasesPending.
    for (unsigned i = 0; i < config_.repeatReplies; ++i)
        pending_.push_back({now + delayMs, frame, eraseReply && i == 0});
}

// Moves the due replies behind the waiting ones and takes them out. The partition is stable, so
// replies that fall due together leave in the order they were queued.
void ReceiverSim::sendDue(uint64_t now) {
    auto due = std::stable_partition(pending_.begin(), pending_.end(),
                                     [now](const Pending& p) { return p.dueMs > now; });
    std::vector<Pending> ready(std::make_move_iterator(due),
                               std::make_move_iterator(pending_.end()));
    pending_.erase(due, pending_.end());
    for (const Pending& p : ready) {
        // Sent at the receiver's rate: lost when the line is set to another.
        if (!lineMatches())
            continue;
        if (config_.garbage) {
            const Bytes junk = noise();
            out_.insert(out_.end(), junk.begin(), junk.end());
        }
        if (config_.foreignReplies) {
            // An address 0x1000 past the end of the flash, 0x891000 with the default layout, so
            // these answers fit no sector or block of the array.
            const uint32_t outside = kFlashBase + static_cast<uint32_t>(flash_.size()) + 0x1000;
            Bytes address;
            putLe32(address, outside);
            address.push_back(1);
            for (uint8_t id : {0x0B, 0x0C, 0x0D, 0x02, 0x06}) {
                const Bytes frame = encodeFrame(0x09, id, address);
                out_.insert(out_.end(), frame.begin(), frame.end());
            }
            const Bytes nav = encodeFrame(0x01, 0x07, Bytes(92, 0x11));
            out_.insert(out_.end(), nav.begin(), nav.end());
        }
        out_.insert(out_.end(), p.bytes.begin(), p.bytes.end());
    }
}

// The terminal may take only part of the bytes, or none when it is full; the rest stays at the
// front of out_ for the next turn.
void ReceiverSim::writeOut() {
    if (out_.empty())
        return;
    const ssize_t written = write(master_, out_.data(), out_.size());
    if (written > 0)
        out_.erase(out_.begin(), out_.begin() + written);
}

// A xorshift generator with a fixed seed, so every run sees the same noise. Its state must not be
// zero, or it would yield zeros for good.
Bytes ReceiverSim::noise() {
    Bytes junk;
    auto next = [this] {
        noiseState_ ^= noiseState_ << 13;
        noiseState_ ^= noiseState_ >> 17;
        noiseState_ ^= noiseState_ << 5;
        return noiseState_;
    };
    // Between 0 and 23 random bytes come first.
    const uint32_t length = next() % 24;
    for (uint32_t i = 0; i < length; ++i)
        junk.push_back(static_cast<uint8_t>(next()));
    // A stray sync, a header with an impossible length and a frame whose checksum is wrong.
    junk.push_back(0xB5);
    junk.insert(junk.end(), {0xB5, 0x62, 0x09, 0x02, 0xFF, 0xFF});
    Bytes corrupt = encodeFrame(0x09, 0x0C, {1, 2, 3, 4, 1});
    // The last byte belongs to the checksum, and flipping some of its bits is certain to break the
    // match.
    corrupt.back() ^= 0x55;
    junk.insert(junk.end(), corrupt.begin(), corrupt.end());
    return junk;
}

// Records each frame before acting on it, so the report also shows messages that get no answer.
// Shorter payloads leave address and second at 0.
void ReceiverSim::handle(const Frame& frame, uint64_t now) {
    const uint16_t key = messageKey(frame.messageClass, frame.id);
    Received seen;
    seen.key = key;
    seen.length = static_cast<uint32_t>(frame.payload.size());
    seen.lineRate = lineRate();
    if (frame.payload.size() >= 4)
        seen.address = le32(frame.payload, 0);
    if (frame.payload.size() >= 8)
        seen.second = le32(frame.payload, 4);
    report_.received.push_back(seen);
    if (key == kWriteKey)
        ++writesSeen_;

    if (key == kVersionKey && frame.payload.empty()) {
        Bytes text(40, 0);
        const std::string software = "ROM CORE 7.03 (45969) Mar 17 2011";
        std::copy(software.begin(), software.end(), text.begin());
        std::copy_n("00040007", 8, text.begin() + 30);
        if (config_.unterminatedVersion)
            std::fill(text.begin(), text.end(), 'A');
        reply(now, key, encodeFrame(0x0A, 0x04, text));
    } else if (key == kPortKey && frame.payload.empty()) {
        // The answer is 20 bytes long: 1 + 1 + 2 + 4 * 4. The rate lands at offset 8, where the
        // configuration branch below reads the new one.
        Bytes port{static_cast<uint8_t>(config_.usb ? 3 : 1), 0};
        putLe16(port, 0);
        putLe32(port, 0x8C0);
        putLe32(port, uartRate_);
        putLe32(port, 0x00010001);
        putLe32(port, 0);
        reply(now, key, encodeFrame(0x06, 0x00, port));
    } else if (key == kPortKey && frame.payload.size() == 20 && frame.payload[0] == 1) {
        reply(now, key, ackFor(0x06, 0x00));
        // The acknowledgement has to leave before uartRate_ changes. The line is still at the old
        // rate, so after the change lineMatches() would fail and the answer would be lost.
        sendDue(now);
        writeOut();
        if (!config_.usb) {
            uartRate_ = le32(frame.payload, 8);
            report_.uartRates.push_back(uartRate_);
        }
    } else if (frame.messageClass == 0x09) {
        handleUpdater(frame, now);
    }
}

// Memory polls, loader start and reboot work at any time; the messages of the second switch are
// ignored until loader_ is set.
void ReceiverSim::handleUpdater(const Frame& frame, uint64_t now) {
    const uint16_t key = messageKey(frame.messageClass, frame.id);
    const Bytes& p = frame.payload;
    const uint32_t flashEnd = kFlashBase + static_cast<uint32_t>(flash_.size());
    switch (frame.id) {
        case 0x02: {
            if (p.size() != 12)
                return;
            const uint32_t address = le32(p, 0);
            const uint32_t length = le32(p, 4);
            if (length > kMaxMemoryRead)
                return;
            // The answer repeats the 12 request bytes and puts the data behind them, so a 4-byte
            // read gives 16 bytes.
            Bytes out(p.begin(), p.end());
            if (address == kRomWordAddress && length == 4) {
                putLe32(out, config_.romWord);
            } else if (address >= kFlashBase && address + length <= flashEnd) {
                const auto from = flash_.begin() + (address - kFlashBase);
                out.insert(out.end(), from, from + length);
            } else {
                return;
            }
            reply(now, key, encodeFrame(0x09, 0x02, out));
            return;
        }
        case 0x07:
            // An empty payload starts the loader without an answer. A single byte 1 asks for one,
            // and a refusal leaves loader_ false even if it was set before.
            if (p.empty()) {
                loader_ = true;
            } else if (p.size() == 1 && p[0] == 1) {
                reply(now, key, ackFor(0x09, 0x07, !config_.nakLoaderStart));
                loader_ = !config_.nakLoaderStart;
            }
            return;
        case 0x0E:
            // Gets no answer. The flash keeps its content, but the loader has to be started again.
            ++report_.reboots;
            loader_ = false;
            return;
        default:
            break;
    }
    if (!loader_)
        return;
    switch (frame.id) {
        case 0x06:
            if (p.empty())
                reply(now, key, encodeFrame(0x09, 0x06, {kUpdaterVersion}));
            return;
        case 0x08: {
            if (p.size() != 4)
                return;
            Bytes out;
            // Eight bytes: a zero word, then the two ids of 16 bits each.
            putLe32(out, 0);
            putLe16(out, config_.manufacturerId);
            putLe16(out, config_.deviceId);
            reply(now, key, encodeFrame(0x09, 0x08, out));
            return;
        }
        case 0x0B: {
            if (p.size() != 4)
                return;
            const uint32_t address = le32(p, 0);
            uint32_t start = 0;
            uint32_t size = 0;
            // The address must be the first byte of a sector. By default 0x810000 starts the first
            // 64 KiB sector, while 0x811000 lies inside it and is refused. The comparison with
            // kFlashBase comes first so that the subtraction cannot wrap.
            bool ok = address >= kFlashBase && sectorAt(address - kFlashBase, start, size) >= 0 &&
                      start == address - kFlashBase;
            if (!ok)
                ++report_.misalignedErases;
            // Counts down per refused attempt, so with refuseEraseTimes at 2 the third erase of
            // this sector succeeds.
            if (ok && address == config_.refuseEraseAddress && config_.refuseEraseTimes > 0) {
                --config_.refuseEraseTimes;
                ok = false;
            }
            // The sector is blank as soon as the request is handled; only the reply waits for
            // eraseMs.
            if (ok)
                std::fill_n(flash_.begin() + start, size, 0xFF);
            Bytes out;
            putLe32(out, address);
            out.push_back(ok ? 1 : 0);
            // The 1 stands for this erase, whose reply is not queued yet: with two erase replies
            // waiting, the count is 3.
            const unsigned pendingErases = 1 + static_cast<unsigned>(std::count_if(
                                                   pending_.begin(), pending_.end(),
                                                   [](const Pending& q) { return q.eraseReply; }));
            report_.maxErasesPending = std::max(report_.maxErasesPending, pendingErases);
            const Bytes frameOut = encodeFrame(0x09, 0x0B, out);
            // The late copy skips reply(), so neither silent, dropFirst nor repeatReplies touches
            // it, and its false flag keeps it out of the pending count. Later erases take the
            // normal way.
            if (config_.lateEraseReplyMs != 0 && !lateReplySent_) {
                // Lost on the way and delivered late, after the flasher has sent it again.
                lateReplySent_ = true;
                pending_.push_back({now + config_.lateEraseReplyMs, frameOut, false});
                return;
            }
            reply(now, key, frameOut, config_.eraseMs, true);
            return;
        }
        case 0x0C: {
            // The length word must equal the data bytes behind the 8-byte head: a payload of 264
            // bytes has to announce 256. A mismatch gets no answer.
            if (p.size() < 8 || le32(p, 4) != p.size() - 8)
                return;
            const uint32_t address = le32(p, 0);
            const uint32_t length = le32(p, 4);
            bool ok = address >= kFlashBase && address + length <= flashEnd &&
                      address != config_.refuseWriteAddress;
            if (ok) {
                // NOR flash: a write can only clear bits, so data written over bits that are
                // not erased comes out wrong (a repeated write of the same data does not).
                auto at = flash_.begin() + (address - kFlashBase);
                bool corrupted = false;
                for (uint32_t i = 0; i < length; ++i) {
                    // Writing 0x0F over 0x5A leaves 0x0A and counts as corrupted; over an erased
                    // 0xFF it gives 0x0F.
                    at[i] &= p[8 + i];
                    corrupted |= at[i] != p[8 + i];
                }
                // The reply still reports success. The damage shows only in the flash, in this
                // counter and in a later checksum check.
                if (corrupted)
                    ++report_.writesToUnerased;
            }
            Bytes out;
            putLe32(out, address);
            out.push_back(ok ? 1 : 0);
            reply(now, key, encodeFrame(0x09, 0x0C, out));
            return;
        }
        case 0x0D: {
            if (p.size() != 8)
                return;
            const uint32_t start = le32(p, 0);
            Bytes out;
            putLe32(out, start);
            out.push_back(checksumPairMatches(start, le32(p, 4)) ? 1 : 0);
            reply(now, key, encodeFrame(0x09, 0x0D, out));
            return;
        }
        default:
            return;
    }
}

// Walks the sectors in address order, with the index running on across the groups of the layout.
// By default offset 70000 gives index 16, start 65536 and size 65536. When it returns -1, start
// and size are left as they were.
int ReceiverSim::sectorAt(uint32_t offset, uint32_t& start, uint32_t& size) const {
    uint32_t at = 0;
    int index = 0;
    for (const auto& [count, bytes] : config_.layout) {
        for (uint32_t i = 0; i < count; ++i, ++index) {
            if (offset >= at && offset < at + bytes) {
                start = at;
                size = bytes;
                return index;
            }
            at += bytes;
        }
    }
    return -1;
}

// The updater's check: the two running word sums over the range equal the pair stored after it.
bool ReceiverSim::checksumPairMatches(uint32_t start, uint32_t length) const {
    // Summed in 64 bits, because start + length may exceed 32 bits and would wrap to a small end.
    const uint64_t end = uint64_t{start} + length;
    // The range must consist of whole words, and the 8 bytes of the stored pair after it must fit
    // in the flash too.
    if (start < kFlashBase || length % 4 != 0 || end + 8 > kFlashBase + flash_.size())
        return false;
    uint64_t first = 0;
    uint64_t second = 0;
    // For the words 1 and 2, first runs 1, 3 and second runs 1, 4, so the pair stored behind them
    // must be 3 and 4.
    for (uint64_t a = start; a < end; a += 4) {
        first = (first + le32(flash_, a - kFlashBase)) % 0x100000000ull;
        second = (second + first) % 0x100000000ull;
    }
    return le32(flash_, end - kFlashBase) == first && le32(flash_, end + 4 - kFlashBase) == second;
}

}  // namespace gnsssim
