/*
 * Runs one firmware update or whole-flash erase from start to result line. The image is read and
 * checked before the port is opened, so a bad file stops the run before anything reaches the
 * receiver. Then the port is set up and the state machine does the work.
 */
#include <cstdio>

#include "flasherlog.h"
#include "updatesession.h"

namespace {

bool updateWithPort(const std::string& imageFile, const std::string& portName,
                    const std::array<uint32_t, 3>& rates, const UpdateSettings& settings) {
    // Both stay alive until the state machine returns, since it gets pointers to them. For an
    // erase they stay empty and the pointers are null.
    std::optional<Bytes> image;
    std::optional<ImageHeader> header;
    if (!imageFile.empty()) {
        logMessage(kLogResult, "Updating Firmware '%s' of receiver at port '%s'", imageFile.c_str(),
                   portName.c_str());
        logMessage(kLogDebug, "Opening and buffering image file");
        image = readImageFile(imageFile);
        if (!image)
            return false;
        logMessage(kLogDebug, "Verifying image");
        header = checkImage(image->data(), image->size());
        if (!header) {
            logMessage(kLogError, "Image not valid.");
            return false;
        }
    } else {
        logMessage(kLogResult, "Erasing Whole Flash Memory at port '%s'", portName.c_str());
    }
    logMessage(kLogDebug, "Opening communication port");
    auto port = openCommPort(portName);
    if (!port) {
        logMessage(kLogError, "Could not open communications port.");
        return false;
    }
    logMessage(kLogDebug, "Setting baudrate");
    // Told at whatever speed the line has: a receiver that already listens there follows.
    sendPortConfigurationFrame(*port, rates[kRateStart]);
    // The state machine gets the rates through the port; the settings carry just the update rate.
    port->rates = rates;
    if (!configureCommPort(*port, rates[kRateStart])) {
        logMessage(kLogError, "Could not configure communications port.");
        return false;
    }
    logMessage(kLogDebug, "Running update state machine");
    if (!runUpdateStateMachine(*port, image ? &*image : nullptr, header ? &*header : nullptr,
                               settings)) {
        logMessage(kLogError, "Update Core failed.");
        return false;
    }
    return true;
}

}  // namespace

bool updateReceiver(const std::string& imageFile, const std::string& flashDefinitionFile,
                    const std::string& portName, uint32_t rate1, uint32_t rate2, uint32_t rate3,
                    bool enterSafeboot, bool resetAfter, bool autoBaud, bool checkUpdate,
                    bool eraseAll, int verbosity) {
    // Set first so that it applies to the log lines of this run.
    setLogVerbosity(verbosity);
    UpdateSettings settings;
    settings.flashDefinitionFile = flashDefinitionFile;
    settings.updateRate = rate3;
    settings.enterSafeboot = enterSafeboot;
    settings.resetAfter = resetAfter;
    settings.autoBaud = autoBaud;
    settings.checkUpdate = checkUpdate;
    settings.eraseAll = eraseAll;
    const bool ok = updateWithPort(imageFile, portName, {rate1, rate2, rate3}, settings);
    // An empty image name selects the erase wording, the same test that chose the mode above.
    std::printf("%s%s\n", imageFile.empty() ? "Flash Memory Erase " : "Firmware Update ",
                ok ? "SUCCESS" : "FAILED");
    std::fflush(stdout);
    return ok;
}
