// The UBX frame scanner over what a receiver may send, driven as the receive loop drives it.
#include <cstdint>
#include <cstdlib>

#include "quiet_log.h"
#include "ubxframe.h"

// Scans the input frame by frame, moving on by the scanner's resume count, and aborts if a
// reported frame disagrees with the bytes it was found in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenceFlasherLog();
    size_t at = 0;
    for (;;) {
        const UbxScan scan = findUbxFrame(data + at, size - at);
        if (scan.resume > size - at)
            std::abort();
        if (scan.frame) {
            const UbxFrame& frame = *scan.frame;
            const size_t end = scan.frameStart + kUbxFrameOverhead + frame.length;
            if (end != scan.resume || frame.payload != data + at + scan.frameStart + 6 ||
                kUbxFrameOverhead + frame.length > kUbxMaxFrameBytes)
                std::abort();
            // The sum skips the two sync bytes and covers four header bytes plus the payload; the
            // frame's last two bytes must match it.
            const auto sum = ubxChecksum(data + at + scan.frameStart + 2, 4 + frame.length);
            if (sum[0] != data[at + end - 2] || sum[1] != data[at + end - 1])
                std::abort();
        } else if (scan.resume == 0) {
            // No frame and nothing to skip means more bytes are needed, and none will come.
            break;
        }
        at += scan.resume;
    }
    return 0;
}
