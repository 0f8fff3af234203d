// The tests' own NMEA sentence writer: '$', body, '*', the XOR checksum in hex, CR LF.
#pragma once

#include <cstdio>
#include <string>

// Frames a body as a sentence, with the checksum taken over the body alone; rmc() and gga() use it
// with the same time and default position, so they pair up.
inline std::string nmea_sentence(const std::string& body) {
    unsigned sum = 0;
    for (const unsigned char c : body)
        sum ^= c;
    char tail[8];
    // An XOR of bytes stays below 256, so two digits suffice and the tail takes six bytes with its
    // NUL.
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

inline std::string rmc(const std::string& latitude = "4722.6164", const std::string& ns = "N",
                       const std::string& longitude = "00833.9150", const std::string& ew = "E") {
    return nmea_sentence("GPRMC,123519,A," + latitude + "," + ns + "," + longitude + "," + ew +
                         ",022.4,084.4,230394,003.1,W");
}

inline std::string gga(const std::string& quality = "1") {
    return nmea_sentence("GPGGA,123519,4722.6164,N,00833.9150,E," + quality +
                         ",08,0.9,545.4,M,46.9,M,,");
}
