// A GNSS receiver on a pseudo terminal, as the flasher meets it: the running firmware answers
// version, port and memory polls and follows port configurations; after safeboot or a loader
// start its updater erases, writes and verifies a flash array. Bytes that arrive while the line
// rate the flasher set (read from the master side's termios) differs from the receiver's own
// rate are lost, as on a real UART. Faults can be switched on to drop, delay or refuse replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ubxcodec.h"

namespace gnsssim {

constexpr uint32_t kFlashBase = 0x800000;

// Message keys: class in the high byte, id in the low byte.
constexpr uint16_t messageKey(uint8_t messageClass, uint8_t id) {
    return static_cast<uint16_t>(messageClass << 8 | id);
}
constexpr uint16_t kEraseKey = messageKey(0x09, 0x0B);
constexpr uint16_t kWriteKey = messageKey(0x09, 0x0C);
constexpr uint16_t kIdentifyKey = messageKey(0x09, 0x06);
constexpr uint16_t kPortKey = messageKey(0x06, 0x00);
constexpr uint16_t kVersionKey = messageKey(0x0A, 0x04);

struct SimConfig {
    uint32_t uartRate = 9600;
    bool usb = false;
    std::vector<std::pair<uint32_t, uint32_t>> layout = {{16, 4096}, {1, 65536}, {7, 65536}};
    uint16_t manufacturerId = 0x00BF;
    uint16_t deviceId = 0x2541;
    uint32_t romWord = 0x3CB3E4FF;  // ROM version 4
    uint8_t oldContent = 0x5A;      // what the flash holds before the update
    uint32_t eraseMs = 15;          // time one sector erase takes

    bool silent = false;                // answers nothing
    bool nakLoaderStart = false;        // refuses the loader start
    bool unterminatedVersion = false;   // version text fills its payload without a zero byte
    std::map<uint16_t, int> dropFirst;  // the first N replies of a message are lost
    uint32_t refuseEraseAddress = 0;    // erases of this sector fail ...
    int refuseEraseTimes = 0;           // ... this many times
    uint32_t refuseWriteAddress = 0;    // writes at this address fail
    uint32_t lateEraseReplyMs = 0;      // the first erase reply comes this late, and again on time
    bool garbage = false;               // noise and corrupt frames before every reply
    bool foreignReplies = false;        // replies to messages never sent, before every reply
    unsigned repeatReplies = 1;         // every reply sent this many times
    bool flood = false;                 // an endless stream of unrelated frames
    unsigned stopReadingAfterWrites = 0;  // reads nothing more after this many writes
};

struct Received {
    uint16_t key = 0;
    uint32_t address = 0;  // first payload word, when there is one
    uint32_t second = 0;   // second payload word, when there is one
    uint32_t length = 0;   // payload bytes
    uint32_t lineRate = 0;
};

struct SimReport {
    Bytes flash;
    std::vector<Received> received;
    unsigned badChecksums = 0;
    uint64_t wrongRateBytes = 0;
    unsigned maxErasesPending = 0;
    unsigned writesToUnerased = 0;  // writes whose data came out wrong
    unsigned misalignedErases = 0;
    unsigned reboots = 0;
    std::vector<uint32_t> uartRates;  // every rate the receiver switched to
};

class ReceiverSim {
  public:
    explicit ReceiverSim(SimConfig config);
    ~ReceiverSim();
    ReceiverSim(const ReceiverSim&) = delete;
    ReceiverSim& operator=(const ReceiverSim&) = delete;

    const std::string& devicePath() const { return slavePath_; }
    // Puts bytes into the flash as if a firmware were there.
    void preload(uint32_t address, const Bytes& bytes);
    // Stops the receiver and returns what it saw.
    SimReport finish();

  private:
    struct Pending {
        uint64_t dueMs;
        Bytes bytes;
        bool eraseReply;
    };

    void run();
    void handle(const Frame& frame, uint64_t now);
    void handleUpdater(const Frame& frame, uint64_t now);
    void reply(uint64_t now, uint16_t key, const Bytes& frame, uint32_t delayMs = 0,
               bool eraseReply = false);
    void sendDue(uint64_t now);
    void writeOut();
    uint32_t lineRate() const;
    bool lineMatches() const;
    int sectorAt(uint32_t offset, uint32_t& start, uint32_t& size) const;
    bool checksumPairMatches(uint32_t start, uint32_t length) const;
    Bytes noise();

    SimConfig config_;
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;

    Decoder decoder_;
    uint32_t uartRate_;
    bool loader_ = false;
    Bytes flash_;
    std::vector<Pending> pending_;
    Bytes out_;
    SimReport report_;
    uint32_t noiseState_ = 0x2545F491;
    bool lateReplySent_ = false;
    unsigned writesSeen_ = 0;
};

}  // namespace gnsssim
