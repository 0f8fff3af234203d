// NMEA "$GPRMC" lines as gpsrelay reads them, through the fix parser and the frame encoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gprmcfix.h"
#include "positionframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (const std::optional<GprmcFix> fix = parse_gprmc(line))
        frame_record(encode_position_record(*fix));
    return 0;
}
