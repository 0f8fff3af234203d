// What the writer learns of the board from "/proc": its root device and its machine number.
#pragma once

#include <cstdint>
#include <string>

// The device after "root=" on the kernel command line, read once per run.
const std::string& GetRootDevice();
int32_t get_platform_id();
// Boards whose NAND spare area is written together with the page: no separate clean markers.
bool is_nand_oob_atomic();
