// One frame of the vehicle-interface protocol: STX, hexadecimal bytes (command, data, check byte
// that makes their XOR zero), ETX; decoded into one vehicle attribute.
#pragma once

#include "message.h"

namespace vxg {

class vexgate : public message {
  public:
    static constexpr char kStx = 0x02;
    static constexpr char kEtx = 0x03;
    // A first byte of this value moves the command to the second byte.
    static constexpr unsigned char kRequestMarker = 0x01;

    attribute value() override { return latest; }
    void parse() override;

    attribute latest;
};

}  // namespace vxg
