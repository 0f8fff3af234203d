// gnssflash: updates the firmware of the GNSS receiver on a serial port, or erases its flash.
#include "flasherlog.h"
#include "flasheroptions.h"
#include "updatesession.h"

// Runs one update, then a second if another image is named; the exit code is 0 only when each run
// succeeds.
int main(int argc, char** argv) {
    setFlasherProgramName(argc > 0 ? argv[0] : "gnssflash");
    FlasherOptions options;
    if (!parseFlasherOptions(argc, argv, options))
        return 1;
    printFlasherSettings(options);
    // Without an image the whole flash is erased, even with "-e 0".
    const bool eraseOnly = options.imageFile.empty();
    if (!updateReceiver(options.imageFile, options.flashDefinitionFile, options.portName,
                        options.baudRate, options.safebootBaudRate, options.updateBaudRate,
                        options.enterSafeboot, options.resetAfterUpdate, options.autoBaud,
                        options.checkUpdate, options.eraseAll || eraseOnly, options.verbosity))
        return 1;
    if (options.secondImageFile.empty())
        return 0;
    // The second run uses the update rate throughout and skips safeboot. It also turns off the
    // whole-flash erase, which would take the first image with it.
    const uint32_t rate = options.updateBaudRate;
    return updateReceiver(options.secondImageFile, options.flashDefinitionFile, options.portName,
                          rate, rate, rate, false, options.resetAfterUpdate, options.autoBaud,
                          options.checkUpdate, false, options.verbosity)
               ? 0
               : 1;
}
