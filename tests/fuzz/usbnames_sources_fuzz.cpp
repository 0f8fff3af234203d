// The three name sources of usbnames: lsusb output, usb.ids and the kernel's debug listing, given
// as one input cut at NUL bytes.
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "usb_device_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t first = text.find('\0');
    const size_t second = first == std::string::npos ? first : text.find('\0', first + 1);
    std::string lsusb = text.substr(0, first);
    const std::string ids =
        first == std::string::npos ? "" : text.substr(first + 1, second - first - 1);
    const std::string listing = second == std::string::npos ? "" : text.substr(second + 1);

    usb_device_list devices;
    if (FILE* in = fmemopen(lsusb.data(), lsusb.size(), "r")) {
        devices.read_lsusb(in);
        fclose(in);
    }
    std::istringstream ids_in(ids), listing_in(listing);
    devices.read_usb_ids(ids_in);
    devices.read_debug_listing(listing_in);
    std::ostringstream out;
    devices.print(out);
    return 0;
}
