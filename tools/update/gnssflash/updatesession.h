// The update of one image (or the erasing of the whole flash) on the receiver: the state machine
// with its deadlines, retries and per-sector and per-packet bookkeeping.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commport.h"
#include "firmwareimage.h"
#include "flashlayout.h"
#include "receivebuffer.h"
#include "ubxframe.h"

struct UpdateSettings {
    std::string flashDefinitionFile;
    uint32_t updateRate = 0;
    bool enterSafeboot = true;
    bool resetAfter = true;
    bool autoBaud = false;
    bool checkUpdate = false;
    bool eraseAll = true;
};

class UpdateSession {
  public:
    // `image` and `header` are null when the whole flash is to be erased.
    UpdateSession(CommPort& port, const Bytes* image, const ImageHeader* header,
                  const UpdateSettings& settings);
    bool run();

  private:
    static constexpr uint32_t kPacketSize = 512;
    static constexpr int kStateFailed = 45;
    static constexpr int kStateFinished = 44;

    // updatesession.cpp: the steps.
    void step();
    bool runState();
    bool due() const;
    void waitFor(uint32_t milliseconds, int next);
    void fail() { state_ = kStateFailed; }
    bool startSession();
    bool nextAutoBaudRate(uint32_t current, uint32_t& rate);
    void collectReceiverInfo();
    void erasePass();
    void writePass();
    void finishFailed();
    bool allSectorsErased() const;
    bool allPacketsWritten() const;

    // updatereplies.cpp: what the receiver says.
    void receiveAndDispatch();
    void onUpdaterReply(const UbxFrame& frame);
    void onEraseReply(uint32_t address, uint8_t result);
    void onWriteReply(uint32_t address, uint8_t result);
    void onAcknowledge(const UbxFrame& frame);
    void onPortOrVersionReply(const UbxFrame& frame);
    void markErasedPackets(int32_t sector);

    // updatemessages.cpp: what the flasher says.
    bool sendFrame(uint8_t messageClass, uint8_t id, const Bytes& payload);
    bool sendPortConfiguration(uint32_t rate);
    bool pollPortConfiguration();
    bool pollVersion();
    bool sendMemoryRead(uint32_t address, uint32_t length);
    bool sendIdentify();
    bool sendSafeboot();
    bool sendLoaderTaskStart();
    bool sendFlashDetect(uint32_t address);
    bool sendEraseSector(int32_t sector);
    bool sendWritePacket(uint32_t packet);
    bool sendMagicWord();
    bool sendVerify(uint32_t start, uint32_t length);
    bool sendReboot();

    // updateprogress.cpp
    void showProgress(bool force);

    CommPort& port_;
    const Bytes* image_;
    const ImageHeader* header_;
    UpdateSettings settings_;
    bool eraseOnly_;

    int state_ = 0;
    uint32_t deadline_ = 0;
    int retries_ = 0;
    bool finished_ = false;

    uint32_t baseAddress_ = kFlashStartAddress;
    uint32_t imageOffset_ = 0;
    uint32_t imageSize_ = 0;
    uint32_t packetCount_ = 0;
    std::vector<char> packetState_;
    std::vector<uint32_t> writeDeadline_;
    std::vector<uint8_t> writeRetries_;
    int32_t sectorCount_ = 0;
    std::vector<char> sectorState_;
    std::vector<uint32_t> eraseDeadline_;
    std::vector<bool> eraseSent_;
    std::vector<uint8_t> eraseRetries_;
    uint32_t erasesInFlight_ = 0;

    int receiverRomVersion_ = 0;
    uint16_t flashManufacturerId_ = 0;
    uint16_t flashDeviceId_ = 0;
    FlashLayout layout_;
    uint32_t flashSize_ = 0;
    uint32_t magicWordRead_ = 0;
    std::string targetVersion_;

    bool usbConnected_ = false;
    size_t autoBaudIndex_ = 0;
    bool flushSent_ = false;

    int erasesSent_ = 0;
    int writesSent_ = 0;
    int eraseTimeouts_ = 0;
    int writeTimeouts_ = 0;

    uint32_t startTime_ = 0;
    uint32_t lastProgressTime_ = 0;
    ReceiveBuffer receive_;
};

// Configures the receiver's UART1 to `rate`, then waits for it to switch.
bool sendPortConfigurationFrame(CommPort& port, uint32_t rate);
bool runUpdateStateMachine(CommPort& port, const Bytes* image, const ImageHeader* header,
                           const UpdateSettings& settings);
// Opens the port, runs the update and prints "SUCCESS" or "FAILED"; an empty image file erases
// the whole flash.
bool updateReceiver(const std::string& imageFile, const std::string& flashDefinitionFile,
                    const std::string& portName, uint32_t rate1, uint32_t rate2, uint32_t rate3,
                    bool enterSafeboot, bool resetAfter, bool autoBaud, bool checkUpdate,
                    bool eraseAll, int verbosity);
