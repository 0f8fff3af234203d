// The commands of the vehicle-interface protocol: code, attribute name and value decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace vxg {

struct selvok_command {
    std::string name;
    // Takes the frame's bytes from byte 0 on; the data starts at byte 1.
    std::function<std::string(const std::string& bytes)> decode;
};

const std::map<int32_t, selvok_command>& selvok_commands();

// The code of the command with that name, -1 when there is none.
int32_t selvok_command_code(const std::string& name);
// The request frame for the low 8 bits of code: STX, 01 CODE CHECK in hexadecimal, ETX.
std::string selvok_request_frame(int32_t code);

}  // namespace vxg
